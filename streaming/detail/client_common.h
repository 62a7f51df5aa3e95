// What the asynchronous and the blocking clients share.
#ifndef KEL_STREAMING_DETAIL_CLIENT_COMMON_H
#define KEL_STREAMING_DETAIL_CLIENT_COMMON_H

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

namespace kel_upnp {
namespace streaming {
namespace detail {

constexpr int kHighestPort = 65535;

// Final responses that never carry a body, whatever their head says.
inline bool HasNoBody(std::uint32_t status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Numeric service always; a dotted IPv4 host is taken as it is, any other
// name is looked up among the addresses this machine has configured. The
// address-configured flag would hide 127.0.0.1 where only loopback is up.
boost::asio::ip::tcp::resolver::flags ClientResolveFlags(const std::string& host);

}  // namespace detail
}  // namespace streaming
}  // namespace kel_upnp

#endif
