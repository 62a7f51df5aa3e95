// One IPv4 network interface as the network layer knows it.
#ifndef KEL_NETWORK_NET_INFO_H
#define KEL_NETWORK_NET_INFO_H

#include <string>

namespace kel_upnp {
namespace network_layer {

// Plain record, copied by value. The loopback fallback of a scan has an empty
// netmask.
struct NetInfo {
  std::string interface_name;
  std::string ip_address;   // dotted IPv4
  std::string subnet_mask;  // dotted IPv4
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
