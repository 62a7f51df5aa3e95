/*
 * Maps the device's result codes to the names of their enumerators, as string literals that the
 * caller must not free.
 */
#include "filetransfer/ftd_error.h"

namespace filesharedevice {
namespace ftd {

const char* FTDErrorName(int code) {
  // Takes a plain int because codes of other layers arrive here too. One without a case, such as
  // 12003, drops out of the switch to the fallback name.
  switch (code) {
    case FTD_SUCCESS: return "FTD_SUCCESS";
    case FTD_FAILURE: return "FTD_FAILURE";
    case FTD_ALLOCATION_FAILED: return "FTD_ALLOCATION_FAILED";
    case FTD_SESSION_NOT_FOUND: return "FTD_SESSION_NOT_FOUND";
    case FTD_INVALID_DESCRIPTION: return "FTD_INVALID_DESCRIPTION";
    case FTD_CONTROL_REGISTRATION_FAILED: return "FTD_CONTROL_REGISTRATION_FAILED";
    case FTD_CALLBACK_ALLOCATION_FAILED: return "FTD_CALLBACK_ALLOCATION_FAILED";
    case FTD_INVALID_ACTION: return "FTD_INVALID_ACTION";
    case FTD_SOAP_BODY_FAILED: return "FTD_SOAP_BODY_FAILED";
    case FTD_INVALID_SOURCE_URL: return "FTD_INVALID_SOURCE_URL";
  }
  return "FTD_UNKNOWN";
}

}  // namespace ftd
}  // namespace filesharedevice
