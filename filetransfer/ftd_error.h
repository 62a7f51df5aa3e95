// The results of the file transfer device. Its functions return them as int
// and pass the codes of discovery, control and streaming through unchanged.
#ifndef KEL_FILETRANSFER_FTD_ERROR_H
#define KEL_FILETRANSFER_FTD_ERROR_H

namespace filesharedevice {
namespace ftd {

enum FTDError : int {
  FTD_SUCCESS = 0,
  // A bad or missing argument, a device in the wrong state, a generic failure.
  FTD_FAILURE = 1,
  // The service object cannot be allocated (the network layer's code for it).
  FTD_ALLOCATION_FAILED = 2001,
  // No session with that id.
  FTD_SESSION_NOT_FOUND = 12001,
  // The description cannot be read or names no complete FileTransport service.
  FTD_INVALID_DESCRIPTION = 12002,
  // Control refused the control or event URL.
  FTD_CONTROL_REGISTRATION_FAILED = 12004,
  // The copy of the host's callback table cannot be allocated.
  FTD_CALLBACK_ALLOCATION_FAILED = 12005,
  // An action name the service does not have.
  FTD_INVALID_ACTION = 12006,
  // A SOAP body cannot be built.
  FTD_SOAP_BODY_FAILED = 12007,
  // A source URL that cannot be parsed into host, port and path.
  FTD_INVALID_SOURCE_URL = 12010,
};

// The enumerator's name, else "FTD_UNKNOWN". Never null.
const char* FTDErrorName(int code);

}  // namespace ftd
}  // namespace filesharedevice

#endif
