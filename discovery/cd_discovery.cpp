/*
 * Forwards each discovery call to the single CDDiscoveryManager and returns its result unchanged;
 * only Terminate takes two steps, whose order matters.
 */
#include "discovery/cd_discovery.h"

#include "discovery/cd_discovery_manager.h"

namespace kel_upnp {
namespace cd_discovery {

int Initialize() { return CDDiscoveryManager::GetInstance()->Initialize(); }

void Terminate() {
  // Byebyes and unregistering need the manager's stored listener ids, so they come before the
  // manager is deleted. The other way round, GetInstance would hand out a new manager that holds
  // no ids.
  CDDiscoveryManager::GetInstance()->DestroyDiscoveryManager();
  CDDiscoveryManager::Terminate();
}

int RegisterDevice(std::string const& description_dir, std::string const& description_url,
                   RegisteredDeviceInfo& out) {
  return CDDiscoveryManager::GetInstance()->RegisterDevice(description_dir, description_url, out);
}

int UnRegisterDevice(int const& handler_id) {
  return CDDiscoveryManager::GetInstance()->UnRegisterDevice(handler_id);
}

int StartDevice(std::string const& udn) {
  return CDDiscoveryManager::GetInstance()->StartDevice(udn);
}

int StopDevice(std::string const& udn) {
  return CDDiscoveryManager::GetInstance()->StopDevice(udn);
}

// Despite the name of the method it calls, this announces just the device with that handler id.
int SendAlive(int const& handler_id) {
  return CDDiscoveryManager::GetInstance()->AliveAll(handler_id);
}

int SetFriendlyName(int const& handler_id, std::string const& friendly_name,
                    std::string const& description_dir) {
  return CDDiscoveryManager::GetInstance()->SetFriendlyName(handler_id, friendly_name,
                                                            description_dir);
}

int GetFriendlyName(int const& handler_id, std::string& out) {
  return CDDiscoveryManager::GetInstance()->GetFriendlyName(handler_id, out);
}

}  // namespace cd_discovery
}  // namespace kel_upnp
