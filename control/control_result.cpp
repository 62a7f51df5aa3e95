#include "control/control_result.h"

namespace kel_upnp {
namespace cd_control {

const char* ControlResultName(int result) {
  switch (result) {
    case CONTROL_OK: return "CONTROL_OK";
    case CONTROL_FAILED: return "CONTROL_FAILED";
    case CONTROL_NO_SUBSCRIBER: return "CONTROL_NO_SUBSCRIBER";
    case CONTROL_NO_SERVICE: return "CONTROL_NO_SERVICE";
    case CONTROL_EVENT_NOT_SENT: return "CONTROL_EVENT_NOT_SENT";
    case CONTROL_ACTION_NOT_PENDING: return "CONTROL_ACTION_NOT_PENDING";
    default: return "NETWORK_RESULT";
  }
}

}  // namespace cd_control
}  // namespace kel_upnp
