// The result codes of device control, as its free functions return them.
#ifndef KEL_CONTROL_CONTROL_RESULT_H
#define KEL_CONTROL_CONTROL_RESULT_H

namespace kel_upnp {
namespace cd_control {

enum ControlResult : int {
  // Done: the reply or event was handed to the network layer.
  CONTROL_OK = 0,
  // Generic failure; for the event senders, the date could not be produced.
  CONTROL_FAILED = 1,
  // No subscriber holds that SID.
  CONTROL_NO_SUBSCRIBER = 7000,
  // No service is registered for that event URL.
  CONTROL_NO_SERVICE = 7001,
  // A NOTIFY to every subscriber could not be handed to the network layer.
  CONTROL_EVENT_NOT_SENT = 7002,
  // The action id is not pending: never issued, already answered or timed out.
  // Shares its number with the network layer's code for a missing peer.
  CONTROL_ACTION_NOT_PENDING = 2007,
};

// The enumerator's name without its prefix ("NO_SERVICE"), for log lines; any
// other value is the network layer's own result passed through, named as the
// network layer names it.
const char* ControlResultName(int result);

}  // namespace cd_control
}  // namespace kel_upnp

#endif
