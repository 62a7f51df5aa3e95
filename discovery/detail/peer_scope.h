// Where a request comes from: the device itself, which it neither finds nor
// serves, or one of its subnets, where a search is answered with that
// interface's HTTP server.
#ifndef KEL_DISCOVERY_DETAIL_PEER_SCOPE_H
#define KEL_DISCOVERY_DETAIL_PEER_SCOPE_H

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "network/ip_info.h"
#include "utils/http_info.h"

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

// A request from the local address it arrived on, or from any address
// holding "127.0.0.".
bool IsFromDeviceItself(utils::HTTPInfo const& request);

// Whether the dotted IPv4 address lies in the subnet of address/mask.
bool InSubnet(std::string const& address, std::string const& interface_ip,
              std::string const& mask);

// Of the HTTP server endpoints, the one on the first active selected
// interface whose subnet holds client_ip. False when the searcher is on no
// such subnet or no HTTP server runs there.
bool FindSearcherEndpoint(std::string const& client_ip,
                          std::list<boost::shared_ptr<network_layer::IpInfo>> const& endpoints,
                          std::string& ip, int& port);

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
