// The results of the streaming engine. Every entry point returns one of these
// as an int; log lines name a result with StreamingErrorName.
#ifndef KEL_STREAMING_STREAMING_RESULT_H
#define KEL_STREAMING_STREAMING_RESULT_H

#include "network/result_codes.h"

namespace kel_upnp {
namespace streaming {

enum StreamingErrorCode : int {
  // The call did what it was asked.
  STREAMING_SUCCESS = 0,
  // The thread pool did not start, a request head was not built, or a result
  // list could not be allocated.
  STREAMING_FAILURE = 1,
  // No manager could be obtained.
  STREAMING_NOT_INITIALIZED = 1000,
  // The manager could not be initialised.
  STREAMING_INIT_FAILED = 1001,
  // The manager could not be terminated.
  STREAMING_TERMINATE_FAILED = 1002,
  // An argument or record was refused.
  STREAMING_INVALID_PARAMS = 1003,
  // A server's callback table is missing or has an empty slot.
  STREAMING_INVALID_SERVER_CALLBACKS = 1004,
  // No network interface has the given address.
  STREAMING_NO_SUCH_INTERFACE = 1005,
  // A client could not connect.
  STREAMING_CONNECT_FAILED = 1006,
  // A streaming server could not start.
  STREAMING_SERVER_START_FAILED = 1007,
  // A port could not be turned into text.
  STREAMING_BAD_PORT = 1009,
  // No server or profile has the given id.
  STREAMING_NO_SUCH_SERVER = 1010,
  // No client or server session has the given id.
  STREAMING_NO_SUCH_SESSION = 1011,
  // Memory could not be had, a size does not fit, or a client's callback
  // table is invalid.
  STREAMING_ALLOC_FAILURE = 1012,
  // Blocking client: a socket read or write failed (the network layer's 2004).
  STREAMING_SOCKET_FAILED = network_layer::NET_SOCKET_FAILED,
  // Blocking client: the response does not parse (the network layer's 2009).
  STREAMING_BAD_RESPONSE = network_layer::NET_REPLY_UNPARSABLE,
};

// The enumerator's name, or "UNKNOWN" for a value that is none of them.
const char* StreamingErrorName(int code);

}  // namespace streaming
}  // namespace kel_upnp

#endif
