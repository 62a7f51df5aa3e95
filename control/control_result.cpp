/*
 * Turns a result code into a constant name through one switch, passing unlisted codes to the
 * network layer's naming.
 */
#include "control/control_result.h"

#include "network/result_codes.h"

namespace kel_upnp {
namespace cd_control {

const char* ControlResultName(int result) {
  switch (result) {
    case CONTROL_OK: return "OK";
    case CONTROL_FAILED: return "FAILED";
    case CONTROL_NO_SUBSCRIBER: return "NO_SUBSCRIBER";
    case CONTROL_NO_SERVICE: return "NO_SERVICE";
    case CONTROL_EVENT_NOT_SENT: return "EVENT_NOT_SENT";
    // Wins over the network layer's name for the shared number 2007.
    case CONTROL_ACTION_NOT_PENDING: return "ACTION_NOT_PENDING";
    default: return network_layer::NetworkResultName(result);
  }
}

}  // namespace cd_control
}  // namespace kel_upnp
