#include <boost/make_shared.hpp>

#include "network/detail/network_interface.h"
#include "network/detail/outgoing_session.h"
#include "network/detail/server_manager.h"
#include "network/detail/udp_server.h"

namespace kel_upnp {
namespace network_layer {

namespace {

// Looks the singletons up without making them: a datagram sent while the
// layer is being taken down finds nothing rather than a fresh half.
class SingletonRoutes : public OutgoingRoutes {
 public:
  int GetConfiguredUdpPorts(std::list<boost::shared_ptr<IpInfo>>& out) override {
    ServerManager* servers = ServerManager::FindInstance();
    return servers == nullptr ? 1 : servers->GetConfiguredUdpPorts(out);
  }
  bool GetActiveSelectedNetworkInterfaces(std::vector<NetInfo>* out) override {
    NetworkInterface* interfaces = NetworkInterface::FindInstance();
    if (interfaces == nullptr) return false;
    interfaces->GetActiveSelectedNetworkInterfaces(out);
    return true;
  }
  boost::shared_ptr<UDPServer> FindUdpServer(std::string const& ip, int port) override {
    ServerManager* servers = ServerManager::FindInstance();
    return servers == nullptr ? boost::shared_ptr<UDPServer>() : servers->FindUdpServer(ip, port);
  }
};

}  // namespace

boost::shared_ptr<OutgoingRoutes> LayerRoutes() {
  static const boost::shared_ptr<OutgoingRoutes> routes = boost::make_shared<SingletonRoutes>();
  return routes;
}

}  // namespace network_layer
}  // namespace kel_upnp
