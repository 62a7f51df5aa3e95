// How the clients resolve their host.
#ifndef KEL_STREAMING_DETAIL_RESOLVE_FLAGS_H
#define KEL_STREAMING_DETAIL_RESOLVE_FLAGS_H

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace kel_upnp {
namespace streaming {
namespace detail {

// Numeric service always; a dotted IPv4 host is taken as it is, any other
// name is looked up among the addresses this machine has configured. The
// address-configured flag would hide 127.0.0.1 where only loopback is up.
boost::asio::ip::tcp::resolver::flags ClientResolveFlags(const std::string& host);

}  // namespace detail
}  // namespace streaming
}  // namespace kel_upnp

#endif
