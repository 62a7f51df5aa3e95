#include "network/detail/client_manager.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/kel_log.h"
#include "network/detail/callback_handler.h"
#include "network/detail/io_worker.h"
#include "network/ip_info.h"
#include "network/net_constants.h"
#include "network/result_codes.h"
#include "utils/timer.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::NETWORK_LAYER;

namespace {

typedef boost::lock_guard<boost::mutex> Lock;

constexpr int kFailure = 1;
const char kAllInterfaces[] = "0.0.0.0";

// Empty when the session cannot be allocated.
template <typename IoService>
boost::shared_ptr<OutgoingSession> NewSession(IoService&& io_service, Notify* owner,
                                              utils::Protocol protocol,
                                              SessionSettings const& settings) {
  try {
    return boost::make_shared<OutgoingSession>(io_service, owner, protocol, settings);
  } catch (std::bad_alloc const&) {
    return boost::shared_ptr<OutgoingSession>();
  }
}

}  // namespace

utils::InstanceSlot<ClientManager> ClientManager::instance_;

ClientManager* ClientManager::GetInstance() {
  return instance_.Get([] { return new (std::nothrow) ClientManager(); });
}

ClientManager* ClientManager::FindInstance() { return instance_.Find(); }

void ClientManager::DestroyInstance() {
  ClientManager* doomed = instance_.Take();
  try {
    delete doomed;
  } catch (std::exception const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "ClientManager::DestroyInstance:Exception: %s", e.what());
  }
}

ClientManager::ClientManager()
    : client_work_(client_io_service_),
      last_session_id_(0),
      multicast_enabled_(true),
      threads_stopped_(false) {}

ClientManager::~ClientManager() {
  StopClientThreads();
  // Before the io_service their sockets belong to.
  std::list<boost::shared_ptr<OutgoingSession>> sessions;
  {
    Lock lock(sessions_mutex_);
    sessions.swap(sessions_);
  }
}

void ClientManager::StartClientThreads(int const& count) {
  for (int i = 0; i < count; ++i) {
    client_threads_.create_thread(boost::bind(&RunIoWorker, &client_io_service_, "client thread"));
  }
}

void ClientManager::StopClientThreads() {
  client_io_service_.stop();
  {
    Lock lock(sessions_mutex_);
    threads_stopped_ = true;
    for (const boost::shared_ptr<OutgoingSession>& session : sessions_) session->stop();
  }
  if (client_threads_.is_this_thread_in()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "boost thread: trying joining itself");
    return;
  }
  client_threads_.join_all();
  std::list<boost::shared_ptr<OutgoingSession>> ended;
  {
    Lock lock(sessions_mutex_);
    ended.swap(sessions_);
  }
}

int ClientManager::ConfigureMulticastSupport(bool enable) {
  multicast_enabled_ = enable;
  return 0;
}

int ClientManager::NextId() {
  // Ids stay positive: the hub refuses any below 1.
  last_session_id_ = last_session_id_ == INT_MAX ? 1 : last_session_id_ + 1;
  return last_session_id_;
}

SessionSettings ClientManager::Settings() {
  Lock lock(sessions_mutex_);
  return settings_;
}

void ClientManager::SetExchangeLimits(ExchangeLimits const& limits) {
  Lock lock(sessions_mutex_);
  settings_.limits = limits;
}

void ClientManager::SetRoutes(boost::shared_ptr<OutgoingRoutes> routes) {
  Lock lock(sessions_mutex_);
  settings_.routes = std::move(routes);
}

std::size_t ClientManager::GetSessionCount() {
  Lock lock(sessions_mutex_);
  return sessions_.size();
}

void ClientManager::Remove(boost::shared_ptr<OutgoingSession> const& session) {
  Lock lock(sessions_mutex_);
  sessions_.remove(session);
}

int ClientManager::SendTCPPacket(std::string const& ip, int const& port, std::string const& data,
                                 boost::shared_ptr<ResponseListener> listener, int& session_id) {
  SessionSettings settings;
  {
    Lock lock(sessions_mutex_);
    session_id = NextId();
    settings = settings_;
  }
  const int id = session_id;
  const boost::shared_ptr<OutgoingSession> session =
      NewSession(client_io_service_, this, utils::PROTOCOL_TCP, settings);
  if (!session) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "malloc failed!");
    return NET_NO_SESSION;
  }
  {
    Lock lock(sessions_mutex_);
    if (threads_stopped_) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Client threads stopped, request %d refused", id);
      return kFailure;
    }
    sessions_.push_back(session);
  }
  CallBackHandler* hub = CallBackHandler::GetInstance();
  if (hub->RegisterResponseListener(id, std::move(listener)) != 0) {
    Remove(session);
    return kFailure;
  }
  session->set_handler_id(id);
  const int result = session->Connect(kAnyAddress, ip, port, data);
  if (result != 0) {
    hub->UnRegisterResponseListener(id);
    Remove(session);
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "TCP Unicasting failed!");
  }
  return result;
}

int ClientManager::CancelTcpPacket(int const& session_id) {
  if (session_id < 1) return kFailure;
  CallBackHandler::GetInstance()->UnRegisterResponseListener(session_id);
  Lock lock(sessions_mutex_);
  for (const boost::shared_ptr<OutgoingSession>& session : sessions_) {
    if (session->get_handler_id() == session_id) {
      // The aborted operation ends the session through SessionCompleted.
      session->stop();
      return 0;
    }
  }
  return kFailure;
}

void ClientManager::SessionCompleted(int const& session_id) {
  boost::shared_ptr<OutgoingSession> ended;
  Lock lock(sessions_mutex_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [session_id](const boost::shared_ptr<OutgoingSession>& session) {
                           return session->get_handler_id() == session_id;
                         });
  if (it == sessions_.end()) return;
  ended = *it;
  ended->stop();
  sessions_.erase(it);
}

int ClientManager::SendSyncTCPPacket(std::string const& ip, int const& port,
                                     std::string const& data,
                                     boost::shared_ptr<utils::HTTPInfo>& response) {
  const SessionSettings settings = Settings();
  // An io_service of its own, run by this thread alone, so that the guard
  // can abort whatever step is under way.
  boost::shared_ptr<OutgoingSession> session;
  try {
    session = NewSession(boost::make_shared<boost::asio::io_service>(), this, utils::PROTOCOL_TCP,
                         settings);
  } catch (std::bad_alloc const&) {
    // Reported below, as a session that cannot be allocated.
  }
  if (!session) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "malloc failed!");
    return NET_NO_SESSION;
  }
  {
    Lock lock(sessions_mutex_);
    session->set_handler_id(NextId());
    sessions_.push_back(session);
  }
  const int timer_id =
      utils::Timer::Start(settings.limits.sync_guard_ms, &OutgoingSession::OnSyncRequestTimeOut,
                          session.get());
  int result = NET_EXCHANGE_FAILED;
  if (timer_id == 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "No guard for sync request %d, not sent",
            session->get_handler_id());
  } else {
    result = session->SyncRequest(ip, port, data, response);
    // Waits for a guard already firing, which still uses the session.
    utils::Timer::Cancel(timer_id, nullptr);
  }
  session->stop();
  Remove(session);
  return result;
}

int ClientManager::SendUnicastPacket(std::string const& ip, int const& port,
                                     std::string const& data) {
  const boost::shared_ptr<OutgoingSession> session =
      NewSession(client_io_service_, nullptr, utils::PROTOCOL_UDP, Settings());
  if (!session) return NET_NO_SESSION;
  const int result = session->Connect(kAnyAddress, ip, port, data);
  if (result != 0) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "UDP Unicasting failed!");
  return result;
}

int ClientManager::SendMulticastPacket(std::string const& group, std::string const& interface_ip,
                                       std::string const& data) {
  if (!multicast_enabled_) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Multicasting is disabled by application");
    return kFailure;
  }
  const SessionSettings settings = Settings();
  std::vector<std::string> sources;
  if (interface_ip != kAllInterfaces) {
    sources.push_back(interface_ip);
  } else {
    std::vector<NetInfo> interfaces;
    if (!settings.Routes()->GetActiveSelectedNetworkInterfaces(&interfaces) ||
        interfaces.empty()) {
      return kFailure;
    }
    for (const NetInfo& info : interfaces) sources.push_back(info.ip_address);
  }
  int result = kFailure;
  for (const std::string& source : sources) {
    const boost::shared_ptr<OutgoingSession> session =
        NewSession(client_io_service_, nullptr, utils::PROTOCOL_UDP, settings);
    if (!session) return NET_NO_SESSION;
    result = session->Connect(source, group, SSDP_PORT, data);
    if (result != 0) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Multicasting failed!");
  }
  if (interface_ip != kAllInterfaces) {
    KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "sent mulicast packet to %s, interface addr %s", group.c_str(),
            interface_ip.c_str());
  }
  return result;
}

int ClientManager::IsReachable(std::map<std::string, boost::shared_ptr<valid_address_info>>& targets,
                               int seconds, boost::unique_lock<boost::mutex>& lock,
                               boost::condition_variable& condition, bool& stop) {
  const SessionSettings settings = Settings();
  std::vector<boost::shared_ptr<OutgoingSession>> probes;
  for (const auto& target : targets) {
    const boost::shared_ptr<OutgoingSession> probe =
        NewSession(client_io_service_, this, utils::PROTOCOL_TCP, settings);
    if (!probe) {
      KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "memory allocation failed.");
      return NET_NO_SESSION;
    }
    if (target.second) {
      const valid_address_info& info = *target.second;
      KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Initiating connection to udn:%s %s:%d",
              target.first.c_str(), info.ip_address.c_str(), info.port);
      probe->InitiateConnection(info.ip_address, info.port);
    }
    probes.push_back(probe);
  }
  const boost::system_time deadline =
      boost::get_system_time() + boost::posix_time::seconds(seconds);
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Sleeping for %d sec", seconds);
  bool woke_early = false;
  // A wake-up without stop goes back to waiting, still honouring a later stop.
  while (!stop && condition.timed_wait(lock, deadline)) {
    if (!stop && !woke_early) {
      woke_early = true;
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Spurious wake up by system. sleep till timeout time");
    }
  }
  if (stop) {
    // Pending connects keep their probes alive until they complete.
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Stop requested for IsReachable check");
    return kFailure;
  }
  std::size_t index = 0;
  for (auto& target : targets) {
    const boost::shared_ptr<OutgoingSession>& probe = probes[index++];
    if (target.second) target.second->valid = probe->IsRemoteAddressValid();
    probe->stop();
  }
  return 0;
}

}  // namespace network_layer
}  // namespace kel_upnp
