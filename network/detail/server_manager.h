// The owner of every listening server of the network layer: the TCP (HTTP),
// unicast UDP and multicast servers of each active selected interface, the
// three io_services they run on and the threads that run them. Each
// configured port is remembered in a template entry, so that an interface
// that comes later gets the same servers.
#ifndef KEL_NETWORK_DETAIL_SERVER_MANAGER_H
#define KEL_NETWORK_DETAIL_SERVER_MANAGER_H

#include <list>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "network/detail/server_notify.h"
#include "network/ip_info.h"
#include "network/net_info.h"
#include "network/network_layer.h"
#include "utils/instance_slot.h"

namespace kel_upnp {
namespace network_layer {

class NetworkInterface;
class UDPServer;

class ServerManager : public NetworkEventListener {
 public:
  // Creates the instance on first use.
  static ServerManager* GetInstance();
  // The instance if there is one; never creates it.
  static ServerManager* FindInstance();
  static void DestroyInstance();

  ServerManager(const ServerManager&) = delete;
  ServerManager& operator=(const ServerManager&) = delete;

  // Adds that many threads to each io_service. Throws when a thread cannot
  // be made.
  void StartServerThreads(int const& tcp_threads, int const& udp_threads,
                          int const& multicast_threads);
  // Stops every server and the io_services, joins the threads, then resets
  // the servers. The io_services are not run again.
  void StopServerThreads();

  // enable: records a template and starts the server on every active selected
  // interface; disable: stops and forgets the servers and entries of that
  // port and kind. 0; 1 without the interface list; 2006 when a TCP server
  // failed to start (the servers started before it stay).
  int ConfigureTcpServer(int const& port, bool const& enable);
  // Start failures are logged per interface. 0, or 1 without the interface list.
  int ConfigureUdpServer(int const& port, bool const& enable);
  int ConfigureMulticastServer(std::string const& group, int const& port, bool const& enable);
  int ConfigureUPnPMulticastServer(int const& port, bool const& enable);
  // Starts or stops every UDP and multicast server; servers made while it is
  // off are recorded but not started. Always 0.
  int ConfigureMulticastSupport(bool enable);
  // One server on the interface with that address. 0, 2006 (start failed),
  // 2008 (no interface has the address).
  int ConfigureUdpServerOnInterface(std::string const& ip, int const& port);
  int ConfigureMulticastServerOnInterface(std::string const& ip, std::string const& group,
                                          int const& port);

  // Append copies of the per-interface entries of that kind, in the order
  // they were made. 0, or 1 when there is none.
  int GetConfiguredTcpPorts(std::list<boost::shared_ptr<IpInfo>>& out);
  int GetConfiguredUdpPorts(std::list<boost::shared_ptr<IpInfo>>& out);
  // The unicast UDP server of that address whose port is `port`, running or
  // not; empty when there is none.
  boost::shared_ptr<UDPServer> FindUdpServer(std::string const& ip, int port);

  // The interface list's first listener (wired in while both exist: by the
  // manager when the list is there first, else where the list is made), so
  // called before any other listener hears of the event:
  // NIC_REMOVED stops the interface's servers and forgets its entries;
  // NIC_ADDED and NIC_IPCHANGED start the configured servers on its address.
  void OnNetworkChanged(std::string& interface_name, NicEvent event) override;

  // The reply to an incoming TCP request, on the session the handle names;
  // as the layer's functions of the same names (they take no manager lock).
  int SendResponsePacket(std::string* data, int const& length, void* session_context);
  int SendSyncResponsePacket(std::string const& data, int const& length, void* session_context);
  int SendBinaryResponsePacket(char* data, int const& length, void* session_context);

 private:
  ServerManager();
  ~ServerManager() override;

  // Stops the io_services and joins their threads.
  void EndThreads();
  int ConfigureGroup(std::string const& group, int const& port, bool const& enable, bool upnp);
  int CopyEntries(int type, std::list<boost::shared_ptr<IpInfo>>& out, const char* none);
  // Lock held by the callers of these.
  int StartTcpServer(NetInfo const& nic, int const& configured_port);
  void StartServersOnInterface(NetworkInterface& interfaces, NetInfo const& nic);
  // Stops and forgets the per-interface entries of `type` configured on
  // `port` with their servers, and the templates.
  void RemoveConfiguredPort(int type, int const& port);
  // A UDP server restarted by the multicast switch may have bound another port.
  void RecordRestartedPort(ServerNotify& server, int previous_port);
  // Stops and drops the servers the predicate picks, remembering them in
  // removed_.
  template <typename Pick>
  void RemoveServersWhere(Pick pick);
  // With the threads ended: lets go of the hold on itself of every removed
  // server still alive.
  void ResetRemovedServers();

  // entries_, servers_, removed_ and the three flags below. Taken after the interface
  // list's event lock (HoldEvents); recursive because configuration calls
  // nest.
  boost::recursive_mutex mutex_;
  std::list<boost::shared_ptr<IpInfo>> entries_;
  boost::asio::io_service tcp_io_service_;
  boost::asio::io_service udp_io_service_;
  boost::asio::io_service multicast_io_service_;
  boost::asio::io_service::work tcp_work_;
  boost::asio::io_service::work udp_work_;
  boost::asio::io_service::work multicast_work_;
  boost::thread_group threads_;
  std::list<boost::shared_ptr<ServerNotify>> servers_;
  // Servers stopped and dropped while running. Each holds itself until its
  // aborted operation completes, which it never does once the io_services
  // are stopped first: the stop resets them.
  std::list<boost::weak_ptr<ServerNotify>> removed_;
  bool udp_configured_;
  bool multicast_configured_;
  bool multicast_enabled_;

  static utils::InstanceSlot<ServerManager> instance_;
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
