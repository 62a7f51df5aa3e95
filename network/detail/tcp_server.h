// One listening TCP (HTTP) socket on one interface: accepts connections one
// after another, each becoming an IncomingTCPSession that carries one request
// and one reply.
#ifndef KEL_NETWORK_DETAIL_TCP_SERVER_H
#define KEL_NETWORK_DETAIL_TCP_SERVER_H

#include <chrono>
#include <cstddef>
#include <list>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "network/detail/incoming_tcp_session.h"
#include "network/detail/server_notify.h"

namespace kel_upnp {
namespace network_layer {

// Ports tried by Start: the one asked for and the ones above it.
constexpr int kTCPPortTries = 100;
constexpr int kListenBacklog = 128;
// Connections served at once; one more is accepted and closed at once,
// unless a session is still leaving (see TCPServer::held_).
constexpr std::size_t kMaxSessionsPerServer = 64;
// Pause before accepting again when the process ran out of descriptors or
// memory: the pending connection stays queued, so accepting at once would
// fail again at once.
constexpr std::chrono::milliseconds kAcceptRetryPause(250);
// Connections refused at the session bound are logged at most this often.
constexpr std::chrono::milliseconds kRefusalLogInterval(1000);

class TCPServer : public ServerNotify, public boost::enable_shared_from_this<TCPServer> {
 public:
  // The bounds a server works under; tests lower them.
  struct Limits {
    std::size_t max_sessions = kMaxSessionsPerServer;
    std::chrono::milliseconds accept_retry_pause = kAcceptRetryPause;
    std::chrono::milliseconds refusal_log_interval = kRefusalLogInterval;
    IncomingTCPSession::Limits session;
  };

  // Held by boost::shared_ptr: Start needs it.
  TCPServer(std::string const& ip, std::string const& interface_name, boost::asio::io_service& io);
  TCPServer(std::string const& ip, std::string const& interface_name, boost::asio::io_service& io,
            const Limits& limits);
  ~TCPServer() override;

  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  // Binds ip:port, else the next of the kTCPPortTries ports that binds,
  // listens and starts accepting. `port` ends as the last port tried (the
  // bound one on success). 0, or 2005.
  int Start(int& port) override;
  // Drops the session with that handler id from the list.
  void SessionCompleted(int const& id) override;
  std::string GetIP() override;
  std::string GetInterfaceName() override;
  // 0 before a successful Start.
  int GetPort() override;
  // Closes the acceptor and every session. Always 0.
  int Stop() override;
  // Lets go of the server's hold on itself.
  void Reset() override;

  void handle_accept(boost::system::error_code const& error);

 private:
  // Under the session lock.
  void AddWaitingSessionLocked();
  void AcceptLocked();
  void PauseAcceptLocked();
  void OnAcceptPause(boost::system::error_code const& error);
  // Rate-limited line for connections refused at the session bound.
  void NoteRefusalLocked();
  bool AnySessionLeavingLocked();
  // Takes the held connection in once there is room, and accepts again.
  void AdmitHeldLocked();

  // The sessions served, then the one the accept writes into; without it
  // while a connection is held.
  std::list<boost::shared_ptr<IncomingTCPSession>> sessions_;
  // A connection accepted at the bound while a session was leaving. Its
  // peer may be the one whose last reply that session carried: a client
  // reads the whole reply before the session is out of the list. It waits
  // for a session to leave instead of being refused; no accept is
  // outstanding meanwhile, so further connections wait in the backlog.
  boost::shared_ptr<IncomingTCPSession> held_;
  // sessions_, held_, the acceptor and its pause, the port, the handler ids
  // and the refusal count; taken before a session's own mutex.
  boost::recursive_mutex session_lock_;
  boost::asio::io_service& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const std::string ip_;
  const std::string interface_name_;
  int port_;
  int next_handler_id_;
  boost::shared_ptr<Notify> owner_;

  const Limits limits_;
  boost::asio::steady_timer accept_pause_;
  unsigned refused_since_log_;
  bool refusal_logged_;
  std::chrono::steady_clock::time_point last_refusal_log_;
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
