// The one logging call of the library: one line per call to the Android log,
// under a process-wide tag, naming the module, the function and the line.
#ifndef KEL_LOG_KEL_LOG_H
#define KEL_LOG_KEL_LOG_H

#include <string>

namespace kel_utils {
namespace log {

// Module ids: one bit per module, named in every line.
enum ModuleLevel {
  UTILS = 1,
  NETWORK_LAYER = 2,
  CP_CONTROL = 4,
  CP_DISCOVERY = 8,
  CD_CONTROL = 16,
  CD_DISCOVERY = 32,
  FRAMEWORK_CONTROLLER = 64,
  PROFILE_UTILS = 128,
  MRCP = 256,
  MSCP = 512,
  VORT_CP = 1024,
  DMS = 2048,
  DMC = 4096,
  STREAMING = 8192,
  FTCP = 0x4000,
  FTD = 0x8000,
  ACL = 0x10000,
  DMR = 0x20000,
  ADAPTATION = 0x40000,
  CP_UTILS = 0x80000,
  JNI = 0x100000,
  GCP = 0x200000,
  CECONTROL = 0x400000,
  PC = 0x800000,
  TV = 0x1000000,
  ALL = 0x0FFFFFFF,
};

// The levels, each named after the Android priority its lines are written
// at; 2 and 255 are named but silent. The letter is GetDebugLevel's.
enum DebugLevel {
  LEVEL_VERBOSE = 1,  // "I", ANDROID_LOG_VERBOSE: detail
  LEVEL_PRINT = 2,    // "P", not written
  LEVEL_ERROR = 4,    // "E", ANDROID_LOG_ERROR: failures
  LEVEL_INFO = 8,     // "D", ANDROID_LOG_INFO: progress
  LEVEL_DEBUG = 16,   // "S", ANDROID_LOG_DEBUG: progress in detail
  LEVEL_ALL = 255,    // "A", not written
};

// Size of the message buffer, terminator included.
constexpr int kMessageBufferSize = 512;
constexpr int kShortMessageBufferSize = 1024;
constexpr const char* kDefaultTag = "Brindlex(KEL_CORE)";

int KELPrintLog(const char* function, int line, int module, int level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
int KELPrintLog(const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

int SetDebugAndModuleLevel(const int& moduleMask, const int& debugLevel);
int SetTagLevel(std::string tag);
const char* GetModuleLevel(int module);
const char* GetDebugLevel(int level);

}  // namespace log
}  // namespace kel_utils

// Fills in the calling function and line.
#define KEL_LOG(module, level, ...) \
  ::kel_utils::log::KELPrintLog(__func__, __LINE__, (module), (level), __VA_ARGS__)

#endif
