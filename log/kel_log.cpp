/*
 * Formats a message into a stack buffer and writes it to the Android log under the shared tag. The
 * longer KELPrintLog overload adds a module name and picks the Android priority from the level;
 * the shorter one writes at debug priority without a module. The setters change the process-wide
 * state without a lock, so they belong to start-up.
 */
#include "log/kel_log.h"

#include <android/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kel_utils {
namespace log {

namespace {

// Written only during start-up, before the threads that log exist.
std::string g_tag = kDefaultTag;
int g_moduleMask = ALL;
int g_debugLevel = LEVEL_VERBOSE;

struct ModuleName {
  int id;
  const char* name;
};

// Looked up by equality, not by bit test, so a mask combining several modules has no name.
constexpr ModuleName kModuleNames[] = {
    {UTILS, "UTILS"},
    {NETWORK_LAYER, "NETWORK_LAYER"},
    {CP_CONTROL, "CP_CONTROL"},
    {CP_DISCOVERY, "CP_DISCOVERY"},
    {CD_CONTROL, "CD_CONTROL"},
    {CD_DISCOVERY, "CD_DISCOVERY"},
    {FRAMEWORK_CONTROLLER, "FRAMEWORK_CONTROLLER"},
    {PROFILE_UTILS, "PROFILE_UTILS"},
    {MRCP, "MRCP"},
    {MSCP, "MSCP"},
    {VORT_CP, "VORT_CP"},
    {DMS, "DMS"},
    {DMC, "DMC"},
    {STREAMING, "STREAMING"},
    {FTCP, "FTCP"},
    {FTD, "FTD"},
    {ACL, "ACL"},
    {DMR, "DMR"},
    {ADAPTATION, "ADAPTATION"},
    {CP_UTILS, "CP_UTILS"},
    {JNI, "JNI"},
    {GCP, "GCP"},
    {CECONTROL, "CECONTROL"},
    {PC, "PC"},
    {TV, "TV"},
    {ALL, "ALL"},
};

}  // namespace

// 0x100000 gives "JNI", while 3 (UTILS and NETWORK_LAYER together) matches no row and gives an
// empty name.
const char* GetModuleLevel(int module) {
  for (const ModuleName& entry : kModuleNames) {
    if (entry.id == module) return entry.name;
  }
  return "";
}

const char* GetDebugLevel(int level) {
  switch (level) {
    case LEVEL_VERBOSE: return "I";
    case LEVEL_PRINT: return "P";
    case LEVEL_ERROR: return "E";
    case LEVEL_INFO: return "D";
    case LEVEL_DEBUG: return "S";
    case LEVEL_ALL: return "A";
    default: return "";
  }
}

int KELPrintLog(const char* function, int line, int module, int level, const char* format, ...) {
  const char* moduleName = GetModuleLevel(module);

  char message[kMessageBufferSize];
  std::memset(message, 0, sizeof message);
  va_list args;
  va_start(args, format);
  // Output is cut to fit: at most 511 characters and the terminator. The finished text is later
  // passed as a %s argument, so a percent sign in it is not read as a format again.
  vsnprintf(message, sizeof message, format, args);
  va_end(args);

  const char* kLine = "[%s] %s: %d: %s\n";
  switch (level) {
    case LEVEL_VERBOSE:
      __android_log_switchable_print(ANDROID_LOG_VERBOSE, g_tag.c_str(), kLine, moduleName, function,
                                     line, message);
      break;
    case LEVEL_ERROR:
      __android_log_print(ANDROID_LOG_ERROR, g_tag.c_str(), kLine, moduleName, function, line, message);
      break;
    case LEVEL_INFO:
      __android_log_print(ANDROID_LOG_INFO, g_tag.c_str(), kLine, moduleName, function, line, message);
      break;
    case LEVEL_DEBUG:
      __android_log_switchable_print(ANDROID_LOG_DEBUG, g_tag.c_str(), kLine, moduleName, function,
                                     line, message);
      break;
    // LEVEL_PRINT, LEVEL_ALL and unknown levels end here: the message has been formatted but is
    // not written, and the call still returns 0.
    default:
      break;
  }
  return 0;
}

// Chosen when the third argument is the format string rather than a module number. Its buffer
// holds up to 1023 characters and the terminator.
int KELPrintLog(const char* function, int line, const char* format, ...) {
  char message[kShortMessageBufferSize];
  std::memset(message, 0, sizeof message);
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  __android_log_print(ANDROID_LOG_DEBUG, g_tag.c_str(), "%s: %d: %s", function, line, message);
  return 0;
}

// Returns 1 and changes neither setting when one value is out of range. The mask must lie in 1 to
// 0x0FFFFFFF and the level in 1 to 255; only the range is checked, so a level of 3 is accepted.
int SetDebugAndModuleLevel(const int& moduleMask, const int& debugLevel) {
  if (moduleMask < 1 || moduleMask > ALL || debugLevel < 1 || debugLevel > LEVEL_ALL) return 1;
  g_moduleMask = moduleMask;
  g_debugLevel = debugLevel;
  return 0;
}

// An empty tag keeps the current one and still returns 0. Replacing the string while another
// thread logs would pull the buffer from under its c_str().
int SetTagLevel(std::string tag) {
  if (!tag.empty()) g_tag = std::move(tag);
  return 0;
}

}  // namespace log
}  // namespace kel_utils
