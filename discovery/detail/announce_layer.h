// The network-layer calls of the announcements, behind one seam so that a
// test can record every datagram and script the interfaces.
#ifndef KEL_DISCOVERY_DETAIL_ANNOUNCE_LAYER_H
#define KEL_DISCOVERY_DETAIL_ANNOUNCE_LAYER_H

#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "network/ip_info.h"
#include "network/net_info.h"

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

// The calls have the network layer's meanings (network/network_layer.h).
// An implementation is called from several threads at once.
class AnnounceLayer {
 public:
  virtual ~AnnounceLayer() = default;
  virtual int SendMulticastPacket(std::string const& group, std::string const& interface_ip,
                                  std::string const& data) = 0;
  virtual int GetConfiguredTcpPorts(std::list<boost::shared_ptr<network_layer::IpInfo>>& out) = 0;
  virtual void GetActiveSelectedNetworkInterfaces(std::vector<network_layer::NetInfo>* out) = 0;
  virtual int GetNetworkInterface(std::string const& name, network_layer::NetInfo& out) = 0;
};

// The layer in use: the network layer unless a test set another.
AnnounceLayer& CurrentAnnounceLayer();
// nullptr restores the network layer. The caller keeps the object alive
// until it is replaced and no announcement is running.
void SetAnnounceLayer(AnnounceLayer* layer);

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
