// The public functions of the server configuration and the interface list.
#include "log/kel_log.h"
#include "network/network_interface.h"
#include "network/network_layer.h"
#include "network/server_manager.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::NETWORK_LAYER;

int RegisterNetworkEventListener(NetworkEventListener* listener, int& id) {
  NetworkInterface* interfaces = NetworkInterface::GetInstance();
  if (interfaces == nullptr) return 1;
  id = interfaces->AddNetIfListener(listener);
  return id < 0 ? 2007 : 0;
}

void UnRegisterEventListener(int const& id) {
  if (NetworkInterface* interfaces = NetworkInterface::GetInstance()) {
    interfaces->DeleteNetIfListener(id);
  }
}

int ConfigureTCPServer(int const& port, bool const& enable) {
  return ServerManager::GetInstance()->ConfigureTcpServer(port, enable);
}

int ConfigureUDPServer(int const& port, bool const& enable) {
  const int result = ServerManager::GetInstance()->ConfigureUdpServer(port, enable);
  if (result != 0) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "ServerManager: ConfigureUdpServer failed");
  return result;
}

int ConfigureUPnPMulticastServer(int const& port, bool const& enable) {
  return ServerManager::GetInstance()->ConfigureUPnPMulticastServer(port, enable);
}

int ConfigureMulticastServer(std::string const& group, int const& port, bool const& enable) {
  return ServerManager::GetInstance()->ConfigureMulticastServer(group, port, enable);
}

int ConfigureMulticastSupport(bool enable) {
  return ServerManager::GetInstance()->ConfigureMulticastSupport(enable);
}

int GetConfiguredTcpPorts(std::list<boost::shared_ptr<IpInfo>>& out) {
  return ServerManager::GetInstance()->GetConfiguredTcpPorts(out);
}

int InitializeNetworkMonitor() {
  NetworkInterface* interfaces = NetworkInterface::GetInstance();
  if (interfaces == nullptr) return 1;
  interfaces->StartScanNetworkInterface();
  return 0;
}

int TerminateNetworkMonitor() {
  NetworkInterface* interfaces = NetworkInterface::GetInstance();
  if (interfaces == nullptr) return 1;
  interfaces->StopScanNetworkInterface();
  return 0;
}

void GetNetworkInterfaces(std::vector<NetInfo>* out) {
  if (NetworkInterface* interfaces = NetworkInterface::GetInstance()) {
    interfaces->ScanNetworkInterface(out);
  }
}

void GetActiveSelectedNetworkInterfaces(std::vector<NetInfo>* out) {
  if (NetworkInterface* interfaces = NetworkInterface::GetInstance()) {
    interfaces->GetActiveSelectedNetworkInterfaces(out);
  }
}

int GetNetworkInterface(std::string const& name, NetInfo& out) {
  NetworkInterface* interfaces = NetworkInterface::GetInstance();
  if (interfaces == nullptr) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Network Instance NULL!");
    return 1;
  }
  return interfaces->GetNetworkInformationMA(name, out);
}

int GetNetworkInterfaceByIP(std::string const& ip, NetInfo& out) {
  NetworkInterface* interfaces = NetworkInterface::GetInstance();
  if (interfaces == nullptr) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Network Instance NULL!");
    return 1;
  }
  return interfaces->GetNetworkInformationByIp(ip, out);
}

bool ConfigureNetworkInterface(std::string& name, bool const& select) {
  NetworkInterface* interfaces = NetworkInterface::GetInstance();
  if (interfaces == nullptr) return false;
  if (select) {
    interfaces->SelectNetworkInterface(name);
  } else {
    interfaces->UnselectNetworkInterface(name);
  }
  return true;
}

bool ConfigureOnAllNetworkInterfaces(bool const& on) {
  NetworkInterface* interfaces = NetworkInterface::GetInstance();
  if (interfaces == nullptr) return false;
  interfaces->SetConfigureAllNetworkInterfaces(on);
  return true;
}

int NotifyNICAdded(std::string const& name, std::string const& ip, std::string const& netmask) {
  NetworkInterface* interfaces = NetworkInterface::GetInstance();
  if (interfaces == nullptr) return 1;
  return interfaces->NotifyNICAdded(name, ip, netmask);
}

int NotifyNICRemoved(std::string const& name) {
  NetworkInterface* interfaces = NetworkInterface::GetInstance();
  if (interfaces == nullptr) return 1;
  return interfaces->NotifyNICRemoved(name);
}

}  // namespace network_layer
}  // namespace kel_upnp
