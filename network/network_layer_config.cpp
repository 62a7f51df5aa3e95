// The public functions of the server configuration and the interface list.
#include "log/kel_log.h"
#include "network/detail/client_manager.h"
#include "network/detail/layer_call.h"
#include "network/detail/network_interface.h"
#include "network/detail/server_manager.h"
#include "network/network_layer.h"
#include "network/result_codes.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::NETWORK_LAYER;

// The id is written even when the registration is refused: a negative one is reported as
// NET_NULL_LISTENER. Without an interface object the result is 1 and id keeps its old value.
int RegisterNetworkEventListener(NetworkEventListener* listener, int& id) {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) return 1;
  id = interfaces->AddNetIfListener(listener);
  return id < 0 ? NET_NULL_LISTENER : 0;
}

// Does nothing when there is no interface object, and the caller is not told.
void UnRegisterEventListener(int const& id) {
  const LayerCall call;
  if (NetworkInterface* interfaces = call.Interfaces()) {
    interfaces->DeleteNetIfListener(id);
  }
}

int ConfigureTCPServer(int const& port, bool const& enable) {
  const LayerCall call;
  ServerManager* servers = call.Servers();
  return servers == nullptr ? 1 : servers->ConfigureTcpServer(port, enable);
}

int ConfigureUDPServer(int const& port, bool const& enable) {
  const LayerCall call;
  ServerManager* servers = call.Servers();
  // A missing ServerManager and a refused configuration both end up as a non-zero result, so the
  // log line below covers the two cases with the same text.
  const int result = servers == nullptr ? 1 : servers->ConfigureUdpServer(port, enable);
  if (result != 0) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "ServerManager: ConfigureUdpServer failed");
  return result;
}

int ConfigureUPnPMulticastServer(int const& port, bool const& enable) {
  const LayerCall call;
  ServerManager* servers = call.Servers();
  return servers == nullptr ? 1 : servers->ConfigureUPnPMulticastServer(port, enable);
}

int ConfigureMulticastServer(std::string const& group, int const& port, bool const& enable) {
  const LayerCall call;
  ServerManager* servers = call.Servers();
  return servers == nullptr ? 1 : servers->ConfigureMulticastServer(group, port, enable);
}

// Servers switch first and clients second. If the servers fail, the clients are not touched. If
// only the client step fails, the non-zero result comes back with the servers already switched, so
// a caller can't read it as "nothing changed".
int ConfigureMulticastSupport(bool enable) {
  const LayerCall call;
  ServerManager* servers = call.Servers();
  const int result = servers == nullptr ? 1 : servers->ConfigureMulticastSupport(enable);
  if (result != 0) return result;
  // Outgoing multicast follows the same switch.
  ClientManager* clients = call.Clients();
  return clients == nullptr ? 1 : clients->ConfigureMulticastSupport(enable);
}

int GetConfiguredTcpPorts(std::list<boost::shared_ptr<IpInfo>>& out) {
  const LayerCall call;
  ServerManager* servers = call.Servers();
  return servers == nullptr ? 1 : servers->GetConfiguredTcpPorts(out);
}

// A result of 0 says that an interface object was there and was asked to start scanning. It says
// nothing about what the scan finds.
int InitializeNetworkMonitor() {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) return 1;
  interfaces->StartScanNetworkInterface();
  return 0;
}

// Stops only the scan. The interface object stays and can be asked to scan again through
// InitializeNetworkMonitor.
int TerminateNetworkMonitor() {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) return 1;
  interfaces->StopScanNetworkInterface();
  return 0;
}

// With no interface object the vector is left as it was, and the void result doesn't show it. A
// caller that must tell this from an empty list has to use another function.
void GetNetworkInterfaces(std::vector<NetInfo>* out) {
  const LayerCall call;
  if (NetworkInterface* interfaces = call.Interfaces()) {
    interfaces->ScanNetworkInterface(out);
  }
}

// Leaves the vector as it was when there is no interface object, like GetNetworkInterfaces.
void GetActiveSelectedNetworkInterfaces(std::vector<NetInfo>* out) {
  const LayerCall call;
  if (NetworkInterface* interfaces = call.Interfaces()) {
    interfaces->GetActiveSelectedNetworkInterfaces(out);
  }
}

// The result 1 with a log line means that no interface object exists. Any other outcome is the
// lookup's own result, passed on unchanged.
int GetNetworkInterface(std::string const& name, NetInfo& out) {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Network Instance NULL!");
    return 1;
  }
  return interfaces->GetNetworkInformationMA(name, out);
}

int GetNetworkInterfaceByIP(std::string const& ip, NetInfo& out) {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Network Instance NULL!");
    return 1;
  }
  return interfaces->GetNetworkInformationByIp(ip, out);
}

// The result tells only whether there was an interface object to ask. It is true for either value
// of select, whatever the object makes of the name.
bool ConfigureNetworkInterface(std::string& name, bool const& select) {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) return false;
  if (select) {
    interfaces->SelectNetworkInterface(name);
  } else {
    interfaces->UnselectNetworkInterface(name);
  }
  return true;
}

// As with ConfigureNetworkInterface, true means that the setting was handed over, not that some
// interface changed.
bool ConfigureOnAllNetworkInterfaces(bool const& on) {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) return false;
  interfaces->SetConfigureAllNetworkInterfaces(on);
  return true;
}

// The interface object's result is passed on as it is, so a 1 from here may also stand for a
// missing object.
int NotifyNICAdded(std::string const& name, std::string const& ip, std::string const& netmask) {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) return 1;
  return interfaces->NotifyNICAdded(name, ip, netmask);
}

int NotifyNICRemoved(std::string const& name) {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) return 1;
  return interfaces->NotifyNICRemoved(name);
}

}  // namespace network_layer
}  // namespace kel_upnp
