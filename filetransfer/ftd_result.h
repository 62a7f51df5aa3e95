// The result codes of the file transfer device, as its members and flat
// functions return them. 0 is success; results of other subsystems (network
// layer, device control, discovery, streaming) are passed through unchanged.
#ifndef KEL_FILETRANSFER_FTD_RESULT_H
#define KEL_FILETRANSFER_FTD_RESULT_H

namespace filesharedevice {
namespace ftd {

enum FTDResult : int {
  FTD_OK = 0,
  // Generic failure: a bad argument, nothing to act on, or not initialised.
  FTD_FAILED = 1,
  // The service object could not be allocated.
  FTD_NO_MEMORY = 2001,
  // No such session, or CreateSession arguments that make no session.
  FTD_NO_SESSION = 12001,
  // The device description lacks the FileTransport service or its URLs.
  FTD_BAD_DESCRIPTION = 12002,
  // The control URL or event URL could not be registered with device control.
  FTD_CONTROL_REGISTRATION = 12004,
  // The callback table could not be allocated.
  FTD_NO_CALLBACK_MEMORY = 12005,
  // An action handler's answer that the action is not one of the service's.
  FTD_INVALID_ACTION = 12006,
  // A SOAP body (fault or event) could not be built.
  FTD_BODY_NOT_BUILT = 12007,
  // A source URL the download front end cannot use.
  FTD_BAD_SOURCE_URL = 12010,
};

// The enumerator's name without its prefix ("NO_SESSION"), for log lines;
// "UNKNOWN" for any other value.
const char* FTDResultName(int result);

}  // namespace ftd
}  // namespace filesharedevice

#endif
