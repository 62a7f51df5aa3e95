/*
 * Forwards the announcement calls to the network layer through an object that can be swapped at
 * run time. CurrentAnnounceLayer loads a process-wide atomic pointer on each call, so a swap
 * reaches later callers, while a reference obtained earlier still refers to the old object.
 */
#include "discovery/detail/announce_layer.h"

#include <atomic>

#include "network/network_layer.h"

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

namespace {

class NetworkLayerCalls : public AnnounceLayer {
 public:
  int SendMulticastPacket(std::string const& group, std::string const& interface_ip,
                          std::string const& data) override {
    return network_layer::SendMulticastPacket(group, interface_ip, data,
                                              static_cast<int>(data.size()));
  }
  int GetConfiguredTcpPorts(std::list<boost::shared_ptr<network_layer::IpInfo>>& out) override {
    return network_layer::GetConfiguredTcpPorts(out);
  }
  void GetActiveSelectedNetworkInterfaces(std::vector<network_layer::NetInfo>* out) override {
    network_layer::GetActiveSelectedNetworkInterfaces(out);
  }
  int GetNetworkInterface(std::string const& name, network_layer::NetInfo& out) override {
    return network_layer::GetNetworkInterface(name, out);
  }
};

NetworkLayerCalls g_network_layer;
// Never null: it starts at the built-in layer and SetAnnounceLayer replaces nullptr with that
// layer, which lets CurrentAnnounceLayer dereference it untested.
std::atomic<AnnounceLayer*> g_layer(&g_network_layer);

}  // namespace

AnnounceLayer& CurrentAnnounceLayer() { return *g_layer.load(); }

void SetAnnounceLayer(AnnounceLayer* layer) {
  g_layer.store(layer != nullptr ? layer : &g_network_layer);
}

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp
