// Hears interface changes from the network layer and re-announces every
// registered device: byebye at once, alive 200 ms later for the started
// ones. Called on the interface list's notification threads with no lock of
// the caller held. A process-wide singleton: discovery's Initialize
// registers it, Terminate unregisters and then destroys it; the network
// layer holds it without owning it.
#ifndef KEL_DISCOVERY_CD_NETWORK_STATE_LISTENER_H
#define KEL_DISCOVERY_CD_NETWORK_STATE_LISTENER_H

#include <string>

#include "network/network_layer.h"
#include "utils/instance_slot.h"

namespace kel_upnp {
namespace cd_discovery {

class CDNetworkStateListener : public network_layer::NetworkEventListener {
 public:
  static CDNetworkStateListener* GetInstance();
  // Destroys the listener; it must no longer be registered.
  static void Terminate();

  CDNetworkStateListener(const CDNetworkStateListener&) = delete;
  CDNetworkStateListener& operator=(const CDNetworkStateListener&) = delete;
  ~CDNetworkStateListener() override = default;

  // NIC_ADDED and NIC_IPCHANGED of an interface the layer knows re-announce;
  // NIC_REMOVED and anything else do nothing.
  void OnNetworkChanged(std::string& interface_name, network_layer::NicEvent event) override;

 private:
  CDNetworkStateListener() = default;

  static utils::InstanceSlot<CDNetworkStateListener> instance_;
};

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
