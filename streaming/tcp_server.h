// One listening socket of the streaming engine on one interface. It accepts
// connections one after another; each becomes an IncomingSession with the
// next session id (server id + 1, + 2, ...), and the application hears
// IncomingConnectionNotification for it before anything is read.
//
// - At most ServerLimits::maxSessions sessions at once; a connection past
//   that is closed at once and uses no id.
// - A failed accept of one client (a reset, ECONNABORTED) accepts again at
//   once, running out of descriptors (EMFILE, ENFILE) after a pause; only the
//   acceptor's own close ends accepting.
// - Stop closes the acceptor and every session without a callback and lets
//   go of them.
// Held by its profile (see streaming_manager.h) and by its sessions.
#ifndef KEL_STREAMING_TCP_SERVER_H
#define KEL_STREAMING_TCP_SERVER_H

#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <list>
#include <mutex>
#include <string>

#include "streaming/incoming_session.h"
#include "streaming/streaming_records.h"

namespace kel_upnp {
namespace streaming {

class StreamingManager;

// Ports Start tries: the one asked for and the ones above it.
constexpr int kServerPortTries = 100;
constexpr int kServerListenBacklog = 128;

class TCPServer : public boost::enable_shared_from_this<TCPServer> {
 public:
  // Takes its own copy of `callbacks`.
  TCPServer(const ServerAppCallbacks* callbacks, const std::string& ip_address,
            const std::string& interface_name, int port, boost::asio::io_context& io,
            int server_id, StreamingManager& manager, const ServerLimits& limits);
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  // Binds the port, else the next of kServerPortTries that binds, and starts
  // accepting: 0 and the bound port; 1004 for a missing or incomplete table;
  // 1007 when no port binds (nothing stays open); 1009 for a port that is no
  // port.
  int Start(int& port);
  // Always 0.
  int Stop();

  std::string GetIP() const { return ip_address_; }
  std::string GetInterfaceName() const { return interface_name_; }
  int GetPort() const;
  int GetServerId() const { return server_id_; }
  StreamingManager& Manager() { return manager_; }

  // 1 and the session, or 0.
  int FindSession(int session_id, boost::shared_ptr<IncomingSession>& session);
  // The session's result, or 1011 for no such session.
  int SendResponse(int session_id, const ResHeaderInfo* header, bool last);
  int SendPayload(int session_id, void* data, std::uint32_t length, bool last);
  // Forgets and closes the session; no callback.
  void SessionCompleted(int session_id);
  // A node (session_type 0) for each session whose request arrived, in
  // order: 0 (NULL when none), or 1 when memory is short.
  int GetAllConnectedDeviceInfo(stRunningSession** list);

  void handle_accept(const boost::system::error_code& error);

 private:
  // Under m_session_list_mutex_.
  bool AddWaitingSessionLocked();
  void AcceptLocked();
  void PauseAcceptLocked();
  void OnAcceptPause(const boost::system::error_code& error);

  boost::asio::io_context& io_service_;
  boost::asio::ip::tcp::acceptor acceptor_;  // m_session_list_mutex_
  ServerAppCallbacks* const callbacks_;      // owned
  const std::string ip_address_;
  const std::string interface_name_;
  const int server_id_;
  StreamingManager& manager_;
  const ServerLimits limits_;
  boost::asio::steady_timer accept_pause_;  // m_session_list_mutex_
  int port_;                                 // m_session_list_mutex_
  int next_session_id_;                      // m_session_list_mutex_
  bool stopped_ = false;                     // m_session_list_mutex_
  bool accept_pending_ = false;              // m_session_list_mutex_
  // The sessions served, in the order they came.
  std::list<boost::shared_ptr<IncomingSession>> incoming_session_list_;  // m_session_list_mutex_
  // The session the pending accept fills; none while it is being handed over.
  boost::shared_ptr<IncomingSession> waiting_;  // m_session_list_mutex_

  // Every server's list, acceptor and counters; taken after the manager's
  // server-list lock and before a session's own mutex.
  static std::mutex m_session_list_mutex_;
};

}  // namespace streaming
}  // namespace kel_upnp

#endif
