// One configured server endpoint of the server manager.
#ifndef KEL_NETWORK_IP_INFO_H
#define KEL_NETWORK_IP_INFO_H

#include <string>

namespace kel_upnp {
namespace network_layer {

enum ServerType {
  SERVER_TYPE_TCP = 1,
  SERVER_TYPE_UDP = 2,
  SERVER_TYPE_MULTICAST = 3,
};

// A template entry remembers a configured port (ip_address "INADDR_ANY" for
// TCP and UDP, the group for multicast; interface_name "empty"); a
// per-interface entry names one TCP or UDP server and the port it bound.
struct IpInfo {
  std::string ip_address;
  int port = 0;             // bound; the configured one in a template
  int configured_port = 0;  // as the application asked
  int server_type = 0;      // ServerType
  std::string interface_name;
};

// The address and interface name of template entries.
constexpr const char* kAnyAddress = "INADDR_ANY";
constexpr const char* kTemplateInterface = "empty";

}  // namespace network_layer
}  // namespace kel_upnp

#endif
