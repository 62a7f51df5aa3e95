/*
 * Maps result codes to fixed strings that the caller must not free.
 */
#include "filetransfer/ftd_result.h"

namespace filesharedevice {
namespace ftd {

const char* FTDResultName(int result) {
  switch (result) {
    case FTD_OK: return "OK";
    case FTD_FAILED: return "FAILED";
    case FTD_NO_MEMORY: return "NO_MEMORY";
    case FTD_NO_SESSION: return "NO_SESSION";
    case FTD_BAD_DESCRIPTION: return "BAD_DESCRIPTION";
    case FTD_CONTROL_REGISTRATION: return "CONTROL_REGISTRATION";
    case FTD_NO_CALLBACK_MEMORY: return "NO_CALLBACK_MEMORY";
    case FTD_INVALID_ACTION: return "INVALID_ACTION";
    case FTD_BODY_NOT_BUILT: return "BODY_NOT_BUILT";
    case FTD_BAD_SOURCE_URL: return "BAD_SOURCE_URL";
    // Codes passed through from other subsystems end here, unless their number equals one of the
    // cases: a foreign 1 reads as FAILED.
    default: return "UNKNOWN";
  }
}

}  // namespace ftd
}  // namespace filesharedevice
