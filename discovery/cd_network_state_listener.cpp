#include "discovery/cd_network_state_listener.h"

#include "discovery/cd_discovery_manager.h"
#include "discovery/detail/announce_layer.h"
#include "log/kel_log.h"

namespace kel_upnp {
namespace cd_discovery {

utils::InstanceSlot<CDNetworkStateListener> CDNetworkStateListener::instance_;

CDNetworkStateListener* CDNetworkStateListener::GetInstance() {
  return instance_.Get([] { return new CDNetworkStateListener(); });
}

void CDNetworkStateListener::Terminate() { delete instance_.Take(); }

void CDNetworkStateListener::OnNetworkChanged(std::string& interface_name,
                                              network_layer::NicEvent event) {
  if (event != network_layer::NIC_ADDED && event != network_layer::NIC_IPCHANGED) return;
  network_layer::NetInfo info;
  // Only the return code matters here: info is not read afterwards, because ByeByeALiveAll takes
  // no interface and covers every registered device.
  if (detail::CurrentAnnounceLayer().GetNetworkInterface(interface_name, info) != 0) {
    KEL_LOG(kel_utils::log::CD_DISCOVERY, kel_utils::log::LEVEL_INFO,
            "interface %s is not known", interface_name.c_str());
    return;
  }
  CDDiscoveryManager::ByeByeALiveAll();
}

}  // namespace cd_discovery
}  // namespace kel_upnp
