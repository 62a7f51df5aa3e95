// Which interface of the device a searcher stands on: a search is answered
// only on the subnet it came from, with that interface's HTTP server.
#ifndef KEL_DISCOVERY_DETAIL_SEARCH_SCOPE_H
#define KEL_DISCOVERY_DETAIL_SEARCH_SCOPE_H

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

#include "network/ip_info.h"

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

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
