/*
 * Listens on one address and turns accepted connections into sessions, with one accept outstanding
 * at a time. A waiting session is made ahead so that the accept has a socket to fill;
 * handle_accept then moves it to the session list, tells the application, starts its reading and
 * only afterwards prepares the next one. Calls that name a session look it up by id under the
 * shared mutex and use it with the mutex released. Start must come before the rest; Stop sets
 * stopped_, which late completions check, and drops the sessions, which themselves hold the
 * server.
 */
#include "streaming/tcp_server.h"

#include <cstdlib>
#include <new>

#include "log/kel_log.h"
#include "network/accept_failure.h"
#include "streaming/detail/client_common.h"
#include "streaming/streaming_manager.h"
#include "streaming/streaming_result.h"

namespace kel_upnp {
namespace streaming {

namespace {

using boost::asio::ip::tcp;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::STREAMING;
using network_layer::AcceptFailure;

typedef std::lock_guard<std::mutex> Lock;

// The accept completion finds its server again by id; a server that was
// stopped meanwhile is no longer found. The handler holds the waiting
// session, whose socket the accept fills.
void HandleAcceptCallback(StreamingManager& manager, const boost::system::error_code& error,
                          int server_id) {
  boost::shared_ptr<TCPServer> server;
  // The shared pointer keeps the server alive through handle_accept even if it is stopped and let
  // go of in the meantime.
  if (!manager.GetServer(server_id, server)) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Server %d not found", server_id);
    return;
  }
  KEL_LOG(STREAMING, LEVEL_VERBOSE, "Incoming connection");
  server->handle_accept(error);
}

}  // namespace

// One mutex serves every TCPServer and is not recursive. The methods ending in Locked expect it
// held; GetPort and FindSession take it themselves and would deadlock if called under it.
std::mutex TCPServer::m_session_list_mutex_;

// A table that could not be copied leaves callbacks_ NULL, which Start refuses with 1004. No
// session is made here, because shared_from_this works only once a shared pointer holds the
// server. Server 100 gives its first session the id 101.
TCPServer::TCPServer(const ServerAppCallbacks* callbacks, const std::string& ip_address,
                     const std::string& interface_name, int port, boost::asio::io_context& io,
                     int server_id, StreamingManager& manager, const ServerLimits& limits)
    : io_service_(io),
      acceptor_(io),
      callbacks_(DupServerCallbacks(callbacks)),
      ip_address_(ip_address),
      interface_name_(interface_name),
      server_id_(server_id),
      manager_(manager),
      limits_(limits),
      accept_pause_(io),
      port_(port),
      next_session_id_(server_id + 1) {}

// Sessions borrow callbacks_ and hold the server, so the table is freed only after them.
TCPServer::~TCPServer() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  Free(callbacks_);
}

int TCPServer::GetPort() const {
  Lock lock(m_session_list_mutex_);
  return port_;
}

// The server must already be held by a boost::shared_ptr. `port` is written on success only.
int TCPServer::Start(int& port) {
  if (!ValidateServerCallbacks(callbacks_)) return STREAMING_INVALID_SERVER_CALLBACKS;
  Lock lock(m_session_list_mutex_);
  // Asked for 8080, this tries 8080 to 8179. An unusable port on the first attempt is the caller's
  // mistake (1009); running past the highest port later counts as no port having bound (1007).
  for (int attempt = 0; attempt < kServerPortTries; ++attempt, ++port_) {
    if (port_ < 0 || port_ > detail::kHighestPort) {
      // Past the highest port nothing more can be tried.
      if (attempt > 0) break;
      KEL_LOG(STREAMING, LEVEL_ERROR, "Port is invalid!");
      return STREAMING_BAD_PORT;
    }
    boost::system::error_code error;
    tcp::resolver resolver(io_service_);
    // The interface's address is numeric: resolving it must not depend on
    // which addresses the machine has configured.
    const tcp::resolver::results_type found =
        resolver.resolve(tcp::v4(), ip_address_, std::to_string(port_),
                         detail::ClientResolveFlags(ip_address_), error);
    if (error || found.empty()) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Resolver error %s!",
              error ? error.message().c_str() : "no address");
      continue;
    }
    const tcp::endpoint endpoint = found.begin()->endpoint();
    acceptor_.open(endpoint.protocol(), error);
    if (error) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Acceptor error %s!", error.message().c_str());
      KEL_LOG(STREAMING, LEVEL_DEBUG, "acceptor open error %s: for IP [%s] and port[%d]",
              error.message().c_str(), ip_address_.c_str(), port_);
      acceptor_.close(error);
      continue;
    }
    boost::system::error_code option_error;
    // Address reuse must be set before bind, so that a restarted server can take a port whose old
    // connections still linger. A refused option is only logged, and has its own error variable so
    // that it cannot stop the bind.
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), option_error);
    if (option_error) KEL_LOG(STREAMING, LEVEL_VERBOSE, "Error in setting reuse address option!");
    acceptor_.set_option(tcp::no_delay(true), option_error);
    if (option_error) KEL_LOG(STREAMING, LEVEL_VERBOSE, "Error in setting no deplay option!");
    acceptor_.bind(endpoint, error);
    if (error) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Bind error %s!", error.message().c_str());
      KEL_LOG(STREAMING, LEVEL_DEBUG, "acceptor bind error %s: for IP [%s] and port[%d]",
              error.message().c_str(), ip_address_.c_str(), port_);
      // An open acceptor cannot be opened again, so it is closed before the next port is tried.
      acceptor_.close(option_error);
      if (option_error) KEL_LOG(STREAMING, LEVEL_ERROR, "Error in closing TCP acceptor!");
      continue;
    }
    acceptor_.listen(kServerListenBacklog, error);
    if (error) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Error in listening TCP acceptor!");
      acceptor_.close(option_error);
      continue;
    }
    // Port 0 binds a port of the system's choosing.
    const tcp::endpoint bound = acceptor_.local_endpoint(error);
    // Asked for port 0, GetPort and the caller then see the real number, say 49152. Should the
    // lookup fail, port_ keeps the number that was asked for.
    if (!error) port_ = bound.port();
    // Another port would not help when a session cannot be made, so this ends Start instead of
    // going on with the loop.
    if (!AddWaitingSessionLocked()) {
      acceptor_.close(option_error);
      return STREAMING_SERVER_START_FAILED;
    }
    AcceptLocked();
    port = port_;
    KEL_LOG(STREAMING, LEVEL_VERBOSE, "TCP Server Started.");
    KEL_LOG(STREAMING, LEVEL_DEBUG, "TCP Server Started %s, Port :%d", ip_address_.c_str(), port_);
    return STREAMING_SUCCESS;
  }
  return STREAMING_SERVER_START_FAILED;
}

bool TCPServer::AddWaitingSessionLocked() {
  try {
    // The id is only read here; it is used up in handle_accept once a connection is taken. An
    // exception, from a failed allocation for example, becomes false, so the callers can close or
    // retry.
    waiting_.reset(new IncomingSession(io_service_, callbacks_, shared_from_this(), manager_,
                                       server_id_, next_session_id_, limits_));
    return true;
  } catch (const std::exception& e) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", e.what());
    return false;
  }
}

// Needs a waiting session and no accept pending. The handler holds that session, so its socket
// outlives the operation even after Stop has reset waiting_, and it carries the server's id in
// place of a pointer.
void TCPServer::AcceptLocked() {
  boost::shared_ptr<IncomingSession> waiting = waiting_;
  StreamingManager* manager = &manager_;
  const int server_id = server_id_;
  accept_pending_ = true;
  acceptor_.async_accept(waiting->socket(),
                         [manager, server_id, waiting](const boost::system::error_code& error) {
                           HandleAcceptCallback(*manager, error, server_id);
                         });
}

// Unlike the accept handler, this one holds the server itself until the timer completes or is
// cancelled.
void TCPServer::PauseAcceptLocked() {
  accept_pause_.expires_after(limits_.acceptRetryPause);
  boost::shared_ptr<TCPServer> self = shared_from_this();
  accept_pause_.async_wait([self](const boost::system::error_code& e) { self->OnAcceptPause(e); });
}

void TCPServer::OnAcceptPause(const boost::system::error_code& error) {
  Lock lock(m_session_list_mutex_);
  // Cancelling does not reach a timer that has already expired and whose handler is queued: that
  // one arrives without an error, so stopped_ has to be checked as well.
  if (error || stopped_ || !acceptor_.is_open()) return;
  // A waiting session that could not be made is made now.
  if (!waiting_ && !AddWaitingSessionLocked()) {
    PauseAcceptLocked();
    return;
  }
  AcceptLocked();
}

void TCPServer::handle_accept(const boost::system::error_code& error) {
  boost::shared_ptr<IncomingSession> accepted;
  int session_id = 0;
  {
    Lock lock(m_session_list_mutex_);
    accept_pending_ = false;
    // Stopped while the accept completed: the connection goes with the
    // waiting session, which the handler holds.
    if (stopped_ || !waiting_) return;
    if (error) {
      // Whether accepting goes on is decided here: a closed acceptor starts nothing more, a client
      // that went away costs one accept, and a shortage of descriptors waits, since an immediate
      // retry would fail again in a tight loop.
      switch (network_layer::ClassifyAcceptError(error)) {
        case AcceptFailure::kAcceptorClosed:
          KEL_LOG(STREAMING, LEVEL_ERROR, "Acceptor closed [%s]", error.message().c_str());
          break;
        case AcceptFailure::kClientGone:
          KEL_LOG(STREAMING, LEVEL_ERROR, "Accept error [%s]", error.message().c_str());
          AcceptLocked();
          break;
        case AcceptFailure::kOutOfResources:
          KEL_LOG(STREAMING, LEVEL_ERROR, "Accept error [%s]", error.message().c_str());
          PauseAcceptLocked();
          break;
      }
      return;
    }
    if (incoming_session_list_.size() >= limits_.maxSessions) {
      // Closed at once, so that one peer's connections cannot starve the
      // others; the waiting session takes the next one.
      KEL_LOG(STREAMING, LEVEL_ERROR, "Session limit of %zu reached, connection refused",
              limits_.maxSessions);
      waiting_->ShutDown();
      AcceptLocked();
      return;
    }
    // The swap leaves waiting_ empty, so a Stop during the callback below finds this session in
    // the list and not as the waiting one.
    accepted.swap(waiting_);
    incoming_session_list_.push_back(accepted);
    session_id = next_session_id_++;
  }
  // Called without the mutex, because the application may answer from inside it, and SendResponse
  // takes the same mutex. The next accept starts only after this returns, so a slow callback
  // delays later connections.
  callbacks_->IncomingConnectionNotification(server_id_, session_id, 0);
  accepted->RegisterRead();
  Lock lock(m_session_list_mutex_);
  // Stop may have run during the callback; a new accept must not follow it.
  if (stopped_) return;
  if (!AddWaitingSessionLocked()) {
    PauseAcceptLocked();
    return;
  }
  AcceptLocked();
}

// Swapping the list out lets the sessions be closed without the mutex. It also breaks the ring in
// which the server holds its sessions and they hold the server; without that neither would be
// freed.
int TCPServer::Stop() {
  std::list<boost::shared_ptr<IncomingSession>> stopped;
  {
    Lock lock(m_session_list_mutex_);
    stopped_ = true;
    boost::system::error_code error;
    acceptor_.close(error);
    if (error) KEL_LOG(STREAMING, LEVEL_ERROR, "Error in closing TCP acceptor!");
    accept_pause_.cancel(error);
    stopped.swap(incoming_session_list_);
    // The waiting one belongs to the pending accept until its completion; it
    // closes with the handler that holds it.
    if (waiting_ && !accept_pending_) stopped.push_back(waiting_);
    waiting_.reset();
  }
  // Outside the lock: a close takes the session's own mutex, which comes
  // after this one; it never waits for a callback in progress.
  for (const boost::shared_ptr<IncomingSession>& session : stopped) session->CloseConnection();
  return 0;
}

// The caller gets a shared pointer, so the session stays valid after the mutex is released, even
// if SessionCompleted removes it meanwhile.
int TCPServer::FindSession(int session_id, boost::shared_ptr<IncomingSession>& session) {
  Lock lock(m_session_list_mutex_);
  for (const boost::shared_ptr<IncomingSession>& entry : incoming_session_list_) {
    if (entry->GetSessionId() == session_id) {
      session = entry;
      return 1;
    }
  }
  KEL_LOG(STREAMING, LEVEL_DEBUG, "[TCPServer::FindSession] session not found with id %d",
          session_id);
  return 0;
}

int TCPServer::SendResponse(int session_id, const ResHeaderInfo* header, bool last) {
  boost::shared_ptr<IncomingSession> session;
  if (FindSession(session_id, session) == 0) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "session not found with id %d", session_id);
    return STREAMING_NO_SUCH_SESSION;
  }
  return session->RegisterWrite(header, last);
}

int TCPServer::SendPayload(int session_id, void* data, std::uint32_t length, bool last) {
  boost::shared_ptr<IncomingSession> session;
  if (FindSession(session_id, session) == 0) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "session not found with id %d", session_id);
    return STREAMING_NO_SUCH_SESSION;
  }
  return session->RegisterWrite(data, length, last);
}

// The session is erased before it is closed, so a second call with the same id finds nothing and
// does no harm.
void TCPServer::SessionCompleted(int session_id) {
  boost::shared_ptr<IncomingSession> session;
  {
    Lock lock(m_session_list_mutex_);
    if (incoming_session_list_.empty()) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "incoming_session_list_ is empty!");
      return;
    }
    for (auto it = incoming_session_list_.begin(); it != incoming_session_list_.end(); ++it) {
      if ((*it)->GetSessionId() == session_id) {
        session = *it;
        incoming_session_list_.erase(it);
        break;
      }
    }
  }
  if (!session) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "session not found with id %d", session_id);
    return;
  }
  // Outside the lock, as in Stop.
  session->CloseConnection();
}

int TCPServer::GetAllConnectedDeviceInfo(stRunningSession** list) {
  stRunningSession* head = nullptr;
  Lock lock(m_session_list_mutex_);
  for (const boost::shared_ptr<IncomingSession>& session : incoming_session_list_) {
    std::string ip;
    // A session that has no peer address to give yet is left out; it is not an error.
    if (session->GetConnectedDeviceInfo(ip) != 0 || ip.empty()) continue;
    if (AddRunningSession(ip, 0, &head) != STREAMING_SUCCESS) {
      // The partial list is freed and *list is left untouched, so the caller has nothing to
      // release after a failure.
      FreeRunningSession(head);
      return STREAMING_FAILURE;
    }
  }
  *list = head;
  return STREAMING_SUCCESS;
}

}  // namespace streaming
}  // namespace kel_upnp
