/*
 * Chooses resolver flags for a client's host by testing whether it parses as an IPv4 address.
 */
#include "streaming/detail/client_common.h"

#include <boost/asio/ip/address_v4.hpp>

namespace kel_upnp {
namespace streaming {
namespace detail {

boost::asio::ip::tcp::resolver::flags ClientResolveFlags(const std::string& host) {
  using boost::asio::ip::tcp;
  // Set when the host is not a numeric address; no failure.
  boost::system::error_code numeric;
  boost::asio::ip::make_address_v4(host, numeric);
  return (numeric ? tcp::resolver::address_configured : tcp::resolver::numeric_host) |
         tcp::resolver::numeric_service;
}

}  // namespace detail
}  // namespace streaming
}  // namespace kel_upnp
