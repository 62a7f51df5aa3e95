// The addresses and ports the system is known by, and the range check every
// port passes before it reaches a socket. The one place these are written.
#ifndef KEL_NETWORK_NET_CONSTANTS_H
#define KEL_NETWORK_NET_CONSTANTS_H

namespace kel_upnp {
namespace network_layer {

constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";
// The UPnP group, and the second group FileTransferServer devices are also
// announced to.
constexpr const char* SSDP_MULTICAST_GROUP = "239.255.255.250";
constexpr const char* ALT_MULTICAST_GROUP = "239.255.255.177";
// Both groups' port.
constexpr int SSDP_PORT = 1900;
// The ports the application configures: the unicast UDP server's and the
// HTTP server's (each server moves up from it when it is taken).
constexpr int UNICAST_UDP_PORT = 4842;
constexpr int HTTP_SERVER_PORT = 8387;

constexpr int kMaxPort = 65535;

// A port a socket can be bound or sent to; 0 lets the kernel choose.
constexpr bool IsValidPort(int port) { return port >= 0 && port <= kMaxPort; }

}  // namespace network_layer
}  // namespace kel_upnp

#endif
