// The owner of every exchange the network layer starts on its own: HTTP
// requests over TCP (asynchronous, with the reply going to a listener through
// the dispatch hub, or blocking), datagrams to unicast and multicast
// addresses, and reachability probes.
#ifndef KEL_NETWORK_DETAIL_CLIENT_MANAGER_H
#define KEL_NETWORK_DETAIL_CLIENT_MANAGER_H

#include <atomic>
#include <cstddef>
#include <list>
#include <map>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "network/detail/outgoing_session.h"
#include "network/detail/server_notify.h"
#include "network/network_layer.h"
#include "utils/http_info.h"
#include "utils/instance_slot.h"

namespace kel_upnp {
namespace network_layer {

class ClientManager : public Notify {
 public:
  // Creates the instance on first use (null when it cannot be made).
  static ClientManager* GetInstance();
  // The instance if there is one; never creates it.
  static ClientManager* FindInstance();
  static void DestroyInstance();

  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Adds `count` threads running the client io_service.
  void StartClientThreads(int const& count);
  // Stops the io_service, every live exchange and the threads. Asynchronous
  // requests are refused from then on, since nothing would complete them.
  void StopClientThreads();

  // Allows or refuses outgoing multicast. 0.
  int ConfigureMulticastSupport(bool enable);

  // Starts the request `data` (a complete HTTP request) to ip:port, ip being
  // an address or a host name, which is looked up on this thread. session_id
  // is set first, whatever the result. 0 when under way: the reply, if any,
  // goes to listener on a reply worker of the hub. 1 (the hub refused the
  // id, or the client threads were stopped), 2000, 2001.
  int SendTCPPacket(std::string const& ip, int const& port, std::string const& data,
                    boost::shared_ptr<ResponseListener> listener, int& session_id);
  // 0 when the request was live (its listener hears nothing); 1 otherwise.
  int CancelTcpPacket(int const& session_id);
  // Blocking request on the calling thread, under its guard; the reply is
  // parsed into response (made when empty) and reading stops once it is
  // complete. 0, 2000, 2001, 2004, 2009.
  int SendSyncTCPPacket(std::string const& ip, int const& port, std::string const& data,
                        boost::shared_ptr<utils::HTTPInfo>& response);
  // One datagram from an address and port the system picks; ip must be a
  // dotted IPv4 address. 0, 2000, 2001.
  int SendUnicastPacket(std::string const& ip, int const& port, std::string const& data);
  // One datagram to group:1900 from interface_ip, or from every active
  // selected interface for "0.0.0.0" (the last one's result). Each leaves
  // from its interface's unicast UDP server port, else the first free one of
  // 3955 to 4004, else a port the system picks. 1 when switched off or with
  // no interface; 2000, 2001.
  int SendMulticastPacket(std::string const& group, std::string const& interface_ip,
                          std::string const& data);
  // Probes each target with a TCP connect and waits `seconds` (or until
  // `stop`, which the caller sets and notifies condition for) with the
  // caller's lock held on entry. 0 and each target's flag set; 1 when
  // stopped; 2001.
  int IsReachable(std::map<std::string, boost::shared_ptr<valid_address_info>>& targets,
                  int seconds, boost::unique_lock<boost::mutex>& lock,
                  boost::condition_variable& condition, bool& stop);

  // A session's end: stops it and lets the list go of it.
  void SessionCompleted(int const& session_id) override;

  // Bounds of later exchanges; tests lower them.
  void SetExchangeLimits(ExchangeLimits const& limits);
  // Where datagrams learn interfaces and source ports; empty: the layer's.
  void SetRoutes(boost::shared_ptr<OutgoingRoutes> routes);
  // Live asynchronous and blocking requests.
  std::size_t GetSessionCount();

 private:
  ClientManager();
  ~ClientManager() override;

  // sessions_mutex_ held.
  int NextId();
  SessionSettings Settings();
  void Remove(boost::shared_ptr<OutgoingSession> const& session);

  std::list<boost::shared_ptr<OutgoingSession>> sessions_;
  boost::asio::io_service client_io_service_;
  boost::asio::io_service::work client_work_;
  // sessions_, last_session_id_, threads_stopped_, settings_
  boost::mutex sessions_mutex_;
  int last_session_id_;
  boost::thread_group client_threads_;
  std::atomic<bool> multicast_enabled_;
  bool threads_stopped_;
  SessionSettings settings_;

  static utils::InstanceSlot<ClientManager> instance_;
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
