// The transport of an outgoing exchange, fixed when its session is made.
#ifndef KEL_UTILS_PROTOCOL_H
#define KEL_UTILS_PROTOCOL_H

namespace kel_upnp {
namespace utils {

enum Protocol {
  PROTOCOL_TCP = 1,
  PROTOCOL_UDP = 2,
};

}  // namespace utils
}  // namespace kel_upnp

#endif
