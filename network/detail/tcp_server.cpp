#include "network/detail/tcp_server.h"

#include <iterator>
#include <utility>

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/kel_log.h"
#include "network/accept_failure.h"
#include "network/net_constants.h"
#include "network/result_codes.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::NETWORK_LAYER;

namespace {

typedef boost::lock_guard<boost::recursive_mutex> Lock;

}  // namespace

TCPServer::TCPServer(std::string const& ip, std::string const& interface_name,
                     boost::asio::io_service& io)
    : TCPServer(ip, interface_name, io, Limits()) {}

TCPServer::TCPServer(std::string const& ip, std::string const& interface_name,
                     boost::asio::io_service& io, const Limits& limits)
    : io_(io),
      acceptor_(io),
      ip_(ip),
      interface_name_(interface_name),
      port_(0),
      next_handler_id_(1),
      limits_(limits),
      accept_pause_(io),
      refused_since_log_(0),
      refusal_logged_(false) {}

TCPServer::~TCPServer() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

int TCPServer::Start(int& port) {
  Lock lock(session_lock_);
  if (acceptor_.is_open()) {
    // Trying further ports would close the acceptor of a running server.
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Accept Error : %s!", "server already started");
    return NET_SOCKET_SETUP_FAILED;
  }
  bool bound = false;
  for (int attempt = 0; attempt < kTCPPortTries && !bound; ++attempt) {
    boost::asio::ip::tcp::endpoint endpoint;
    boost::system::error_code error;
    if (port == 0 || !IsValidPort(port)) {
      // The resolver would wrap it into another port.
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Accept Error : %s!", "port out of range");
      KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "IP : %s and Port: %d", ip_.c_str(), port);
    } else {
      boost::asio::ip::tcp::resolver resolver(io_);
      boost::asio::ip::tcp::resolver::query query(ip_, std::to_string(port));
      boost::asio::ip::tcp::resolver::iterator found = resolver.resolve(query, error);
      if (!error && found == boost::asio::ip::tcp::resolver::iterator()) {
        error = boost::asio::error::host_not_found;
      }
      if (error) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Accept Error : %s!", error.message().c_str());
        KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "IP : %s and Port: %d", ip_.c_str(), port);
      } else {
        endpoint = *found;
        acceptor_.open(endpoint.protocol(), error);
        if (error) {
          KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Accept Error : %s!", error.message().c_str());
          KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "Accept Error : %s IP : %s and Port: %d",
                  error.message().c_str(), ip_.c_str(), port);
        } else {
          boost::system::error_code ignored;
          acceptor_.set_option(boost::asio::socket_base::reuse_address(true), ignored);
          acceptor_.bind(endpoint, error);
          if (!error) {
            bound = true;
          } else {
            KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Bind Error : %s!", error.message().c_str());
            KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "Bind Error : %s IP : %s and Port: %d",
                    error.message().c_str(), ip_.c_str(), port);
          }
        }
      }
    }
    if (!bound) {
      ++port;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    }
  }
  if (!bound) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Accept Failed!!!");
    return NET_SOCKET_SETUP_FAILED;
  }
  port_ = port;
  boost::system::error_code error;
  acceptor_.listen(kListenBacklog, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Socket listen Failed!!!");
    acceptor_.close(error);
    return NET_SOCKET_SETUP_FAILED;
  }
  if (!owner_) owner_ = shared_from_this();
  AddWaitingSessionLocked();
  AcceptLocked();
  KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "TCPServer Started: %s:%d", ip_.c_str(), port_);
  return 0;
}

void TCPServer::AddWaitingSessionLocked() {
  const int id = next_handler_id_++;
  // The server itself rather than the owner reference, which an aborted
  // accept of an earlier start may have let go meanwhile.
  boost::shared_ptr<Notify> owner = shared_from_this();
  sessions_.push_back(boost::make_shared<IncomingTCPSession>(io_, owner, id, limits_.session));
}

void TCPServer::AcceptLocked() {
  boost::shared_ptr<TCPServer> self = shared_from_this();
  // The accept writes into the waiting session's socket: the completion
  // keeps that session alive whatever becomes of the list meanwhile.
  boost::shared_ptr<IncomingTCPSession> waiting = sessions_.back();
  acceptor_.async_accept(waiting->socket(), [self, waiting](boost::system::error_code const& error) {
    self->handle_accept(error);
  });
}

void TCPServer::PauseAcceptLocked() {
  accept_pause_.expires_after(limits_.accept_retry_pause);
  accept_pause_.async_wait(
      boost::bind(&TCPServer::OnAcceptPause, shared_from_this(), boost::asio::placeholders::error));
}

void TCPServer::OnAcceptPause(boost::system::error_code const&) {
  boost::shared_ptr<Notify> released;  // dies after the lock
  Lock lock(session_lock_);
  if (sessions_.empty() || !acceptor_.is_open()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Incoming sessions cleared. returning handle_accept");
    released.swap(owner_);
    return;
  }
  AcceptLocked();
}

void TCPServer::handle_accept(boost::system::error_code const& error) {
  boost::shared_ptr<Notify> released;  // both die after the lock
  boost::shared_ptr<IncomingTCPSession> refused;
  Lock lock(session_lock_);
  if (sessions_.empty()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Incoming sessions cleared. returning handle_accept");
    released.swap(owner_);
    return;
  }
  if (!error) {
    boost::shared_ptr<IncomingTCPSession> accepted = sessions_.back();
    if (sessions_.size() - 1 >= limits_.max_sessions && AnySessionLeavingLocked()) {
      sessions_.pop_back();
      held_ = accepted;
      return;
    }
    if (sessions_.size() - 1 >= limits_.max_sessions) {
      // Closed at once, so that one peer's connections cannot starve the
      // others.
      sessions_.pop_back();
      refused = accepted;
      refused->ShutDown();
      NoteRefusalLocked();
    } else {
      accepted->RegisterRead();
    }
    AddWaitingSessionLocked();
    AcceptLocked();
    return;
  }
  switch (ClassifyAcceptError(error)) {
    case AcceptFailure::kAcceptorClosed:
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "[TCPServer::handle_accept] Acceptor closed [%s]",
              error.message().c_str());
      released.swap(owner_);
      break;
    case AcceptFailure::kClientGone:
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "[TCPServer::handle_accept] Accept Error [%s]",
              error.message().c_str());
      AcceptLocked();
      break;
    case AcceptFailure::kOutOfResources:
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "[TCPServer::handle_accept] Accept Error [%s]",
              error.message().c_str());
      PauseAcceptLocked();
      break;
  }
}

void TCPServer::NoteRefusalLocked() {
  ++refused_since_log_;
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  if (refusal_logged_ && now - last_refusal_log_ < limits_.refusal_log_interval) return;
  KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Session limit of %zu reached, %u connections refused",
          limits_.max_sessions, refused_since_log_);
  refusal_logged_ = true;
  last_refusal_log_ = now;
  refused_since_log_ = 0;
}

bool TCPServer::AnySessionLeavingLocked() {
  // The last one is the accepted connection itself.
  for (std::list<boost::shared_ptr<IncomingTCPSession>>::iterator it = sessions_.begin();
       std::next(it) != sessions_.end(); ++it) {
    if ((*it)->Leaving()) return true;
  }
  return false;
}

void TCPServer::AdmitHeldLocked() {
  boost::shared_ptr<IncomingTCPSession> admitted;
  admitted.swap(held_);
  sessions_.push_back(admitted);
  admitted->RegisterRead();
  AddWaitingSessionLocked();
  AcceptLocked();
}

void TCPServer::SessionCompleted(int const& id) {
  std::list<boost::shared_ptr<IncomingTCPSession>> removed;  // dies after the lock
  Lock lock(session_lock_);
  std::list<boost::shared_ptr<IncomingTCPSession>>::iterator it = sessions_.begin();
  while (it != sessions_.end() && (*it)->get_handler_id_() != id) ++it;
  if (it == sessions_.end()) return;
  const boost::shared_ptr<IncomingTCPSession> target = *it;
  while (it != sessions_.end()) {
    std::list<boost::shared_ptr<IncomingTCPSession>>::iterator next = std::next(it);
    if (*it == target) removed.splice(removed.end(), sessions_, it);
    it = next;
  }
  // While one is held, the list holds only sessions served.
  if (held_ && sessions_.size() < limits_.max_sessions) AdmitHeldLocked();
}

std::string TCPServer::GetIP() { return ip_; }

std::string TCPServer::GetInterfaceName() { return interface_name_; }

int TCPServer::GetPort() {
  Lock lock(session_lock_);
  return port_;
}

int TCPServer::Stop() {
  boost::shared_ptr<Notify> released;  // both die after the lock
  std::list<boost::shared_ptr<IncomingTCPSession>> stopped;
  Lock lock(session_lock_);
  boost::system::error_code error;
  acceptor_.close(error);
  if (error) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error in closing TCP acceptor!");
  accept_pause_.cancel();
  const bool accepting = !held_;
  for (std::list<boost::shared_ptr<IncomingTCPSession>>::iterator it = sessions_.begin();
       it != sessions_.end(); ++it) {
    // The last one belongs to the accept until its aborted completion.
    if (!accepting || std::next(it) != sessions_.end()) (*it)->ShutDown();
  }
  stopped.swap(sessions_);
  if (held_) {
    held_->ShutDown();
    stopped.push_back(held_);
    held_.reset();
    // No accept is outstanding whose completion would let go of the server.
    released.swap(owner_);
  }
  return 0;
}

void TCPServer::Reset() {
  KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "[TCPServer::Reset] ref reset");
  boost::shared_ptr<Notify> released;  // dies after the lock
  Lock lock(session_lock_);
  released.swap(owner_);
}

}  // namespace network_layer
}  // namespace kel_upnp
