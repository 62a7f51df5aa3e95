#include "network/detail/server_manager.h"

#include <exception>
#include <utility>

#include <boost/make_shared.hpp>

#include "log/kel_log.h"
#include "network/detail/io_worker.h"
#include "network/detail/multicast_server.h"
#include "network/detail/network_interface.h"
#include "network/detail/tcp_server.h"
#include "network/detail/udp_server.h"
#include "network/net_constants.h"
#include "network/result_codes.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::NETWORK_LAYER;

typedef boost::lock_guard<boost::recursive_mutex> RecursiveLock;

namespace {

bool IsTemplate(const IpInfo& entry) {
  return entry.server_type == SERVER_TYPE_MULTICAST || entry.ip_address == kAnyAddress;
}

boost::shared_ptr<IpInfo> MakeEntry(std::string const& ip, int bound_port, int configured_port,
                                    int type, std::string const& interface_name) {
  auto entry = boost::make_shared<IpInfo>();
  entry->ip_address = ip;
  entry->port = bound_port;
  entry->configured_port = configured_port;
  entry->server_type = type;
  entry->interface_name = interface_name;
  return entry;
}

bool IsOfType(ServerNotify& server, int type) {
  switch (type) {
    case SERVER_TYPE_TCP:
      return dynamic_cast<TCPServer*>(&server) != nullptr;
    case SERVER_TYPE_UDP:
      return dynamic_cast<UDPServer*>(&server) != nullptr;
    case SERVER_TYPE_MULTICAST:
      return dynamic_cast<MulticastServer*>(&server) != nullptr;
  }
  return false;
}

}  // namespace

// A stopped server lets go of itself once its aborted operation completes.
template <typename Pick>
void ServerManager::RemoveServersWhere(Pick pick) {
  removed_.remove_if([](const boost::weak_ptr<ServerNotify>& server) { return server.expired(); });
  for (auto server = servers_.begin(); server != servers_.end();) {
    if (!pick(**server)) {
      ++server;
      continue;
    }
    (*server)->Stop();
    removed_.push_back(*server);
    server = servers_.erase(server);
  }
}

void ServerManager::ResetRemovedServers() {
  for (const boost::weak_ptr<ServerNotify>& removed : removed_) {
    if (boost::shared_ptr<ServerNotify> server = removed.lock()) server->Reset();
  }
  removed_.clear();
}

utils::InstanceSlot<ServerManager> ServerManager::instance_;

ServerManager* ServerManager::GetInstance() {
  return instance_.Get([] { return new ServerManager(); });
}

ServerManager* ServerManager::FindInstance() { return instance_.Find(); }

void ServerManager::DestroyInstance() { delete instance_.Take(); }

ServerManager::ServerManager()
    : tcp_work_(tcp_io_service_),
      udp_work_(udp_io_service_),
      multicast_work_(multicast_io_service_),
      udp_configured_(false),
      multicast_configured_(false),
      multicast_enabled_(true) {
  // An interface list made later is wired to the manager where it is made.
  if (NetworkInterface* interfaces = NetworkInterface::FindInstance()) {
    interfaces->SetFirstListener(this);
  }
}

ServerManager::~ServerManager() {
  // First, with nothing held: waits out an event being handled.
  if (NetworkInterface* interfaces = NetworkInterface::FindInstance()) {
    interfaces->SetFirstListener(nullptr);
  }
  // Nothing may run on the io_services once their servers are gone, so the
  // threads end first when the layer was not stopped.
  EndThreads();
  RecursiveLock lock(mutex_);
  for (const boost::shared_ptr<ServerNotify>& server : servers_) {
    server->Stop();
    server->Reset();
  }
  servers_.clear();
  ResetRemovedServers();
}

void ServerManager::EndThreads() {
  tcp_io_service_.stop();
  udp_io_service_.stop();
  multicast_io_service_.stop();
  if (threads_.is_this_thread_in()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "boost thread: trying joining itself");
  } else {
    threads_.join_all();
  }
}

void ServerManager::StartServerThreads(int const& tcp_threads, int const& udp_threads,
                                       int const& multicast_threads) {
  for (int i = 0; i < tcp_threads; ++i) {
    threads_.create_thread([this] { RunIoWorker(&tcp_io_service_, "TCP server thread"); });
  }
  for (int i = 0; i < udp_threads; ++i) {
    threads_.create_thread([this] { RunIoWorker(&udp_io_service_, "UDP server thread"); });
  }
  for (int i = 0; i < multicast_threads; ++i) {
    threads_.create_thread(
        [this] { RunIoWorker(&multicast_io_service_, "multicast server thread"); });
  }
}

void ServerManager::StopServerThreads() {
  {
    RecursiveLock lock(mutex_);
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "StopServerSockets");
    for (const boost::shared_ptr<ServerNotify>& server : servers_) server->Stop();
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "StopServerSockets return");
  }
  EndThreads();
  RecursiveLock lock(mutex_);
  for (const boost::shared_ptr<ServerNotify>& server : servers_) server->Reset();
  ResetRemovedServers();
}

int ServerManager::ConfigureTcpServer(int const& port, bool const& enable) {
  NetworkInterface* interfaces = NetworkInterface::FindInstance();
  if (interfaces == nullptr) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Instance of network interface is null.");
    return 1;
  }
  auto events = interfaces->HoldEvents();
  RecursiveLock lock(mutex_);
  if (!enable) {
    RemoveConfiguredPort(SERVER_TYPE_TCP, port);
    return 0;
  }
  std::vector<NetInfo> active;
  interfaces->GetActiveSelectedNetworkInterfaces(&active);
  entries_.push_back(MakeEntry(kAnyAddress, port, port, SERVER_TYPE_TCP, kTemplateInterface));
  for (const NetInfo& nic : active) {
    if (StartTcpServer(nic, port) != 0) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "ServerManager::ConfigureTcpServer failed");
      return NET_START_FAILED;
    }
  }
  return 0;
}

int ServerManager::StartTcpServer(NetInfo const& nic, int const& configured_port) {
  int port = configured_port;
  boost::shared_ptr<TCPServer> server;
  try {
    server = boost::make_shared<TCPServer>(nic.ip_address, nic.interface_name, tcp_io_service_);
    if (server->Start(port) != 0) return NET_START_FAILED;
  } catch (std::exception const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "TCP server on %s failed: %s", nic.ip_address.c_str(),
            e.what());
    return NET_START_FAILED;
  }
  entries_.push_back(
      MakeEntry(nic.ip_address, port, configured_port, SERVER_TYPE_TCP, nic.interface_name));
  servers_.push_back(server);
  return 0;
}

int ServerManager::ConfigureUdpServer(int const& port, bool const& enable) {
  NetworkInterface* interfaces = NetworkInterface::FindInstance();
  if (interfaces == nullptr) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Instance of network interface is null.");
    return 1;
  }
  auto events = interfaces->HoldEvents();
  RecursiveLock lock(mutex_);
  udp_configured_ = enable;
  if (!enable) {
    RemoveConfiguredPort(SERVER_TYPE_UDP, port);
    return 0;
  }
  std::vector<NetInfo> active;
  interfaces->GetActiveSelectedNetworkInterfaces(&active);
  entries_.push_back(MakeEntry(kAnyAddress, port, port, SERVER_TYPE_UDP, kTemplateInterface));
  for (const NetInfo& nic : active) {
    if (ConfigureUdpServerOnInterface(nic.ip_address, port) != 0) {
      KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Configure Udp Server On Interface failed.");
      KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "Configure Udp Server On Interface for IP Address %s ",
              nic.ip_address.c_str());
    }
  }
  return 0;
}

int ServerManager::ConfigureUdpServerOnInterface(std::string const& ip, int const& port) {
  std::string name = "localhost";
  if (ip != LOOPBACK_ADDRESS) {
    NetworkInterface* interfaces = NetworkInterface::FindInstance();
    NetInfo nic;
    if (interfaces == nullptr || interfaces->GetNetworkInformationByIp(ip, nic) != 0) {
      KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Network Info Not found");
      return NET_NO_MATCHING_INTERFACE;
    }
    name = nic.interface_name;
  }

  RecursiveLock lock(mutex_);
  int bound = port;
  boost::shared_ptr<UDPServer> server;
  try {
    server = boost::make_shared<UDPServer>(ip, name, port, udp_io_service_);
    if (multicast_enabled_) {
      if (server->Start(bound) != 0) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "ServerManager::ConfigureUDPServerOnInterface failed");
        return NET_START_FAILED;
      }
    } else {
      KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Start of udp server blocked as multicasting is disabled");
    }
  } catch (std::exception const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "UDP server on %s failed: %s", ip.c_str(), e.what());
    return NET_START_FAILED;
  }
  entries_.push_back(MakeEntry(ip, bound, port, SERVER_TYPE_UDP, name));
  servers_.push_back(server);
  return 0;
}

int ServerManager::ConfigureUPnPMulticastServer(int const& port, bool const& enable) {
  return ConfigureGroup(SSDP_MULTICAST_GROUP, port, enable, true);
}

int ServerManager::ConfigureMulticastServer(std::string const& group, int const& port,
                                            bool const& enable) {
  return ConfigureGroup(group, port, enable, false);
}

int ServerManager::ConfigureGroup(std::string const& group, int const& port, bool const& enable,
                                  bool upnp) {
  NetworkInterface* interfaces = NetworkInterface::FindInstance();
  if (interfaces == nullptr) {
    KEL_LOG(NETWORK_LAYER, upnp ? LEVEL_VERBOSE : LEVEL_ERROR, "Instance of network interface is null.");
    return 1;
  }
  auto events = interfaces->HoldEvents();
  RecursiveLock lock(mutex_);
  multicast_configured_ = enable;
  if (!enable) {
    // The template stays; with the flag cleared it starts no servers.
    RemoveServersWhere([&](ServerNotify& server) {
      return IsOfType(server, SERVER_TYPE_MULTICAST) && server.GetPort() == port;
    });
    return 0;
  }
  // One template per group and port: a second would give every later
  // interface two members of the group, and every datagram twice.
  bool recorded = false;
  for (const boost::shared_ptr<IpInfo>& entry : entries_) {
    recorded = recorded || (entry->server_type == SERVER_TYPE_MULTICAST &&
                            entry->ip_address == group && entry->configured_port == port);
  }
  if (!recorded) {
    entries_.push_back(MakeEntry(group, port, port, SERVER_TYPE_MULTICAST, kTemplateInterface));
  }
  std::vector<NetInfo> active;
  interfaces->GetActiveSelectedNetworkInterfaces(&active);
  for (const NetInfo& nic : active) {
    if (ConfigureMulticastServerOnInterface(nic.ip_address, group, port) != 0) {
      KEL_LOG(NETWORK_LAYER, LEVEL_INFO,
              upnp ? "Configure Multicast Server On Interface failed"
                   : "Configure Multicast Server On Interface failed.");
      KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG,
              "Configure Multicast Server On Interface failed for IP Address %s",
              nic.ip_address.c_str());
    }
  }
  return 0;
}

int ServerManager::ConfigureMulticastServerOnInterface(std::string const& ip,
                                                       std::string const& group, int const& port) {
  NetworkInterface* interfaces = NetworkInterface::FindInstance();
  NetInfo nic;
  if (interfaces == nullptr || interfaces->GetNetworkInformationByIp(ip, nic) != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Network Info Not found");
    return NET_NO_MATCHING_INTERFACE;
  }

  RecursiveLock lock(mutex_);
  boost::shared_ptr<MulticastServer> server;
  try {
    server = boost::make_shared<MulticastServer>(ip, nic.interface_name, group, port,
                                                 multicast_io_service_);
    if (multicast_enabled_) {
      int start_port = port;
      if (server->Start(start_port) != 0) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
                "ServerManager::ConfigureMulticastServerOnInterface failed");
        return NET_START_FAILED;
      }
    } else {
      KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE,
              "Start of multicast server blocked as multicasting is disabled");
    }
  } catch (std::exception const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Multicast server on %s failed: %s", ip.c_str(), e.what());
    return NET_START_FAILED;
  }
  servers_.push_back(server);
  return 0;
}

int ServerManager::ConfigureMulticastSupport(bool enable) {
  RecursiveLock lock(mutex_);
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, enable ? "Enabling udp servers!!!" : "Disabling udp servers!!!");
  multicast_enabled_ = enable;
  for (const boost::shared_ptr<ServerNotify>& server : servers_) {
    if (MulticastServer* multicast = dynamic_cast<MulticastServer*>(server.get())) {
      if (enable && multicast->Start() != 0) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error in starting multicast server !!!");
      } else if (!enable && multicast->Stop() != 0) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error in closing multicast server !!!");
      }
    } else if (UDPServer* udp = dynamic_cast<UDPServer*>(server.get())) {
      if (enable) {
        const int previous_port = udp->GetPort();
        if (udp->Start() != 0) {
          KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error in starting udp server !!!");
        } else {
          RecordRestartedPort(*udp, previous_port);
        }
      } else if (udp->Stop() != 0) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error in closing udp server !!!");
      }
    }
  }
  return 0;
}

void ServerManager::RecordRestartedPort(ServerNotify& server, int previous_port) {
  const int bound = server.GetPort();
  if (bound == previous_port) return;
  for (const boost::shared_ptr<IpInfo>& entry : entries_) {
    if (entry->server_type == SERVER_TYPE_UDP && entry->ip_address == server.GetIP() &&
        entry->interface_name == server.GetInterfaceName() && entry->port == previous_port) {
      entry->port = bound;
      return;
    }
  }
}

void ServerManager::RemoveConfiguredPort(int type, int const& port) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    const IpInfo& info = **entry;
    if (info.server_type != type || info.configured_port != port) {
      ++entry;
      continue;
    }
    if (!IsTemplate(info)) {
      RemoveServersWhere([&](ServerNotify& server) {
        return IsOfType(server, type) && server.GetPort() == info.port &&
               server.GetIP() == info.ip_address;
      });
    }
    entry = entries_.erase(entry);
  }
}

int ServerManager::GetConfiguredTcpPorts(std::list<boost::shared_ptr<IpInfo>>& out) {
  return CopyEntries(SERVER_TYPE_TCP, out, "No configured TCP servers found!!!");
}

int ServerManager::GetConfiguredUdpPorts(std::list<boost::shared_ptr<IpInfo>>& out) {
  return CopyEntries(SERVER_TYPE_UDP, out, "No configured UDP servers found!!!");
}

boost::shared_ptr<UDPServer> ServerManager::FindUdpServer(std::string const& ip, int port) {
  RecursiveLock lock(mutex_);
  for (const boost::shared_ptr<ServerNotify>& server : servers_) {
    boost::shared_ptr<UDPServer> udp = boost::dynamic_pointer_cast<UDPServer>(server);
    if (udp && udp->GetIP() == ip && udp->GetPort() == port) return udp;
  }
  return boost::shared_ptr<UDPServer>();
}

int ServerManager::CopyEntries(int type, std::list<boost::shared_ptr<IpInfo>>& out,
                               const char* none) {
  bool appended = false;
  {
    RecursiveLock lock(mutex_);
    for (const boost::shared_ptr<IpInfo>& entry : entries_) {
      if (entry->server_type != type || IsTemplate(*entry)) continue;
      out.push_back(boost::make_shared<IpInfo>(*entry));
      appended = true;
    }
  }
  if (!appended) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "%s", none);
    return 1;
  }
  return 0;
}

void ServerManager::OnNetworkChanged(std::string& interface_name, NicEvent event) {
  if (event == NIC_REMOVED) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "ServerManager::OnNetworkChanged:NIC_REMOVED");
    RecursiveLock lock(mutex_);
    RemoveServersWhere([&](ServerNotify& server) {
      return server.GetInterfaceName() == interface_name;
    });
    // Its endpoints are gone with it: discovery must not announce them, and
    // the interface's return brings fresh entries.
    entries_.remove_if([&](const boost::shared_ptr<IpInfo>& entry) {
      return !IsTemplate(*entry) && entry->interface_name == interface_name;
    });
    return;
  }

  NetworkInterface* interfaces = NetworkInterface::FindInstance();
  NetInfo nic;
  if (interfaces == nullptr || interfaces->GetNetworkInformationMA(interface_name, nic) != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Network Info Not found");
    return;
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE,
          event == NIC_ADDED ? "ServerManager::OnNetworkChanged:NIC_ADDED"
                             : "ServerManager::OnNetworkChanged:NIC_IPCHANGED");
  RecursiveLock lock(mutex_);
  StartServersOnInterface(*interfaces, nic);
}

int ServerManager::SendResponsePacket(std::string* data, int const& length,
                                      void* session_context) {
  return network_layer::SendResponsePacket(data, length, session_context);
}

int ServerManager::SendSyncResponsePacket(std::string const& data, int const& length,
                                          void* session_context) {
  return network_layer::SendSyncResponsePacket(data, length, session_context);
}

int ServerManager::SendBinaryResponsePacket(char* data, int const& length,
                                            void* session_context) {
  return network_layer::SendBinaryResponsePacket(data, length, session_context);
}

void ServerManager::StartServersOnInterface(NetworkInterface& interfaces, NetInfo const& nic) {
  // Copies: starting a server appends to the entry list.
  std::vector<IpInfo> templates;
  for (const boost::shared_ptr<IpInfo>& entry : entries_) {
    if (IsTemplate(*entry)) templates.push_back(*entry);
  }

  NetInfo by_address;
  if (interfaces.GetNetworkInformationByIp(nic.ip_address, by_address) != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Network Info Not found");
  } else {
    for (const IpInfo& entry : templates) {
      if (entry.server_type != SERVER_TYPE_TCP) continue;
      if (StartTcpServer(nic, entry.configured_port) != 0) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Not able to start TCP on interface.");
        KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "Not able to start TCP on interface %s",
                nic.ip_address.c_str());
      }
    }
  }

  for (const IpInfo& entry : templates) {
    if (entry.server_type == SERVER_TYPE_UDP && udp_configured_) {
      if (ConfigureUdpServerOnInterface(nic.ip_address, entry.configured_port) != 0) {
        KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Configure Udp Server On Interface failed.");
      }
    } else if (entry.server_type == SERVER_TYPE_MULTICAST && multicast_configured_) {
      if (ConfigureMulticastServerOnInterface(nic.ip_address, entry.ip_address,
                                              entry.configured_port) != 0) {
        KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Configure Multicast Server On Interface failed.");
      }
    }
  }
}

}  // namespace network_layer
}  // namespace kel_upnp
