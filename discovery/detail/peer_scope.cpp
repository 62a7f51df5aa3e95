/*
 * Judges a request by its IPv4 addresses: whether the device sent it to itself, and which HTTP
 * server endpoint a searcher can be pointed to.
 */
#include "discovery/detail/peer_scope.h"

#include <arpa/inet.h>

#include <vector>

#include "network/net_info.h"
#include "network/network_layer.h"

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

namespace {

constexpr const char* kLoopbackMark = "127.0.0.";

bool ParseAddress(const std::string& text, in_addr& out) {
  // inet_pton returns 1 just for a complete dotted address, so empty or malformed text fails and
  // InSubnet answers false.
  return !text.empty() && inet_pton(AF_INET, text.c_str(), &out) == 1;
}

}  // namespace

bool IsFromDeviceItself(utils::HTTPInfo const& request) {
  std::string client_ip, my_ip;
  request.GetClientIpAddress(client_ip);
  request.GetMyIpAddress(my_ip);
  return client_ip == my_ip || client_ip.find(kLoopbackMark) != std::string::npos;
}

bool InSubnet(std::string const& address, std::string const& interface_ip,
              std::string const& mask) {
  in_addr a, b, m;
  if (!ParseAddress(address, a) || !ParseAddress(interface_ip, b) || !ParseAddress(mask, m)) {
    return false;
  }
  // All three values are in network byte order, so they can be masked and compared without
  // conversion. An all-zero mask matches every address.
  return (a.s_addr & m.s_addr) == (b.s_addr & m.s_addr);
}

bool FindSearcherEndpoint(std::string const& client_ip,
                          std::list<boost::shared_ptr<network_layer::IpInfo>> const& endpoints,
                          std::string& ip, int& port) {
  std::vector<network_layer::NetInfo> interfaces;
  network_layer::GetActiveSelectedNetworkInterfaces(&interfaces);
  for (const network_layer::NetInfo& info : interfaces) {
    // An interface that matches but has no endpoint does not end the search; a later one on the
    // same subnet may still supply it. ip and port stay untouched when false is returned.
    if (!InSubnet(client_ip, info.ip_address, info.subnet_mask)) continue;
    for (const boost::shared_ptr<network_layer::IpInfo>& endpoint : endpoints) {
      if (endpoint->ip_address == info.ip_address) {
        ip = endpoint->ip_address;
        port = endpoint->port;
        return true;
      }
    }
  }
  return false;
}

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp
