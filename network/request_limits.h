// The bounds an incoming TCP request is held to. A peer on a shared network
// must not hold a connection, or the memory behind it, for as long as it
// likes; the streaming server's sessions keep the same head deadline.
#ifndef KEL_NETWORK_REQUEST_LIMITS_H
#define KEL_NETWORK_REQUEST_LIMITS_H

#include <chrono>
#include <cstdint>

namespace kel_upnp {
namespace network_layer {

// From the accept to a complete request:
constexpr std::chrono::milliseconds kRequestDeadline = std::chrono::seconds(30);
// From handing in a reply to its last byte written:
constexpr std::chrono::milliseconds kWriteDeadline = std::chrono::seconds(60);
// Body of a request, framing of a chunked one included; descriptions, SOAP
// actions and subscriptions are far smaller.
constexpr std::uint64_t kMaxRequestBody = 4 * 1024 * 1024;

}  // namespace network_layer
}  // namespace kel_upnp

#endif
