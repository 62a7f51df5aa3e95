#include <boost/make_shared.hpp>

#include "network/outgoing_session.h"

namespace kel_upnp {
namespace network_layer {

namespace {

class NoRoutes : public OutgoingRoutes {
 public:
  int GetUdpServerPorts(std::vector<UdpServerPort>&) override { return 1; }
  bool GetActiveSelectedInterfaces(std::vector<NetInfo>&) override { return false; }
};

}  // namespace

boost::shared_ptr<OutgoingRoutes> LayerRoutes() { return boost::make_shared<NoRoutes>(); }

}  // namespace network_layer
}  // namespace kel_upnp
