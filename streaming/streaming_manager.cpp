/*
 * Owns the thread pool, the client sessions and the server profiles, and routes calls to the
 * session or server an id names. Starting a client brings the pool up if needed, gives the session
 * an id unique across both client maps, and stores it; later calls on that client copy the shared
 * pointer out under the map's lock and use it after releasing the lock. Where both client locks
 * are held, the blocking clients' lock is taken first. Shutdown takes the pool first, then the
 * profiles, then the clients.
 */
#include "streaming/streaming_manager.h"

#include <cstdlib>
#include <new>

#include "log/kel_log.h"
#include "streaming/streaming_result.h"

namespace kel_upnp {
namespace streaming {

namespace {

using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::STREAMING;

}  // namespace

utils::InstanceSlot<StreamingManager> StreamingManager::instance_;
// Counts the initialises not yet matched by a terminate, under m_singleton_mutex_. GetInstance
// does not raise it, so a manager created by a plain StartClient lives with a count of 0.
int StreamingManager::ref_count_ = 0;
std::mutex StreamingManager::m_singleton_mutex_;

// An exception from the construction is turned into NULL inside the lambda, so callers test the
// pointer and need no handler of their own.
StreamingManager* StreamingManager::GetInstance() {
  return instance_.Get([]() -> StreamingManager* {
    StreamingManager* manager = nullptr;
    try {
      manager = new StreamingManager();
    } catch (const std::exception& e) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", e.what());
      return nullptr;
    }
    // A failed registration does not fail the creation: the manager goes on without network
    // events. The -1 tells DestroyInstance that there is no listener to unregister.
    if (network_layer::RegisterNetworkEventListener(manager, manager->listener_id_) != 0) {
      KEL_LOG(STREAMING, LEVEL_INFO, "Register Network Event Listener failed.");
      manager->listener_id_ = -1;
    }
    return manager;
  });
}

void StreamingManager::AddReference() {
  std::lock_guard<std::mutex> lock(m_singleton_mutex_);
  ++ref_count_;
}

void StreamingManager::DeleteReference() {
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(m_singleton_mutex_);
    // A terminate without an initialise takes nothing below zero.
    if (ref_count_ > 0) --ref_count_;
    // Copied so that the test and the log lines below speak of the same count, and the slow
    // shutdown runs without this lock.
    count = ref_count_;
  }
  if (count != 0) {
    KEL_LOG(STREAMING, LEVEL_INFO, "StreamingManager::DeleteReference Ref Count [%d]", count);
    return;
  }
  KEL_LOG(STREAMING, LEVEL_VERBOSE, "Stopping streaming threads");
  {
    // Held from the test to the stop, so no other thread can start the pool in between.
    // ConfigureStreamingThreads locks it again, which is why the mutex is recursive.
    std::lock_guard<std::recursive_mutex> lock(thread_mutex_);
    if (threads_running_ && ConfigureStreamingThreads(0, false) != 0) {
      KEL_LOG(STREAMING, LEVEL_INFO, "Configure Server Threads failed.");
    }
  }
  // With the pool joined, no pool thread runs a handler while profiles and clients are dropped,
  // except the calling thread itself when the terminate comes from a callback.
  DropAllProfiles();
  CloseAllClients();
  KEL_LOG(STREAMING, LEVEL_INFO, "StreamingManager::DeleteReference Ref Count [%d]", count);
}

void StreamingManager::DestroyInstance() {
  StreamingManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_singleton_mutex_);
    KEL_LOG(STREAMING, LEVEL_INFO, "StreamingManager::DestroyInstance Ref Count [%d]", ref_count_);
    // Reads the count again: an initialise that came in after DeleteReference saw zero keeps the
    // manager alive. Its pool is stopped by then, and EnsureThreads starts it again with the next
    // client. Check and taking share one lock, so AddReference cannot fall between them.
    if (ref_count_ >= 1) return;
    manager = instance_.Take();
  }
  if (manager == nullptr) return;
  // Outside the lock: the destruction may join pool threads whose callbacks
  // call in.
  if (manager->listener_id_ >= 0) network_layer::UnRegisterEventListener(manager->listener_id_);
  // The listener had to be unregistered first, because it is the manager itself.
  delete manager;
}

StreamingManager::StreamingManager(const InterfaceLookup& interfaces) : interfaces_(interfaces) {}

// Repeats the shutdown of DeleteReference for a manager deleted without it; after DeleteReference
// there is normally nothing left to stop or close.
StreamingManager::~StreamingManager() {
  {
    std::lock_guard<std::recursive_mutex> lock(thread_mutex_);
    if (threads_running_) StopStreamingThreads();
  }
  DropAllProfiles();
  CloseAllClients();
  // Completions still queued hold their sessions; they go with io_service_.
}

void StreamingManager::CloseAllClients() {
  std::map<int, boost::shared_ptr<OutgoingSession>> clients;
  std::map<int, boost::shared_ptr<OutgoingSyncSession>> syncClients;
  {
    std::lock_guard<std::mutex> syncLock(m_sync_client_list_mutex_);
    std::lock_guard<std::mutex> lock(m_client_list_mutex_);
    // The swap empties both maps in one step, so a call arriving now finds no session, while the
    // local maps keep the sessions alive until they are closed.
    clients.swap(client_sessions_);
    syncClients.swap(sync_client_sessions_);
  }
  // Closed outside the map locks, which no close needs.
  for (auto& entry : clients) entry.second->CloseConnection();
  for (auto& entry : syncClients) entry.second->CloseConnection();
}

int StreamingManager::ConfigureStreamingThreads(int count, bool start) {
  std::lock_guard<std::recursive_mutex> lock(thread_mutex_);
  // 0 stands for the default pool size; a stop ignores the count.
  if (count == 0) count = kStreamingThreadCount;
  return start ? StartStreamingThreads(count) : StopStreamingThreads();
}

int StreamingManager::StartStreamingThreads(int count) {
  // A pool stopped before leaves the io_context stopped.
  io_service_.restart();
  // Without the guard, run() would return at once on a thread that finds no work, so it must exist
  // before the first thread starts.
  work_.reset(new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
      io_service_.get_executor()));
  try {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back(new boost::thread([this] { io_service_.run(); }));
    }
  } catch (const std::exception& e) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", e.what());
    // Joins the threads that did start: if the third of four cannot be created, two are already in
    // run() and the guard would hold them there.
    StopStreamingThreads();
    return STREAMING_FAILURE;
  }
  threads_running_ = true;
  return STREAMING_SUCCESS;
}

int StreamingManager::StopStreamingThreads() {
  work_.reset();
  // Dropping the guard alone would let run() go on until the work is used up; stop() makes each
  // thread leave after the handler it is in. Handlers not yet run stay queued, and run if the pool
  // is started again.
  io_service_.stop();
  for (std::unique_ptr<boost::thread>& thread : threads_) {
    // A pool thread that stops the pool cannot join itself.
    if (thread->get_id() == boost::this_thread::get_id()) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "boost thread: trying joining itself");
      thread->detach();
    } else if (thread->joinable()) {
      thread->join();
    }
  }
  threads_.clear();
  // Cleared after the joins. A callback that starts a client while its thread is being joined
  // still sees true in EnsureThreads and returns without thread_mutex_, which the joining thread
  // holds; cleared earlier, the two would wait for each other.
  threads_running_ = false;
  return STREAMING_SUCCESS;
}

int StreamingManager::EnsureThreads() {
  // This test spares callers the lock while the pool runs. The second one, under the lock, keeps
  // two threads that both saw false from each starting a pool.
  if (threads_running_) return STREAMING_SUCCESS;
  std::lock_guard<std::recursive_mutex> lock(thread_mutex_);
  if (threads_running_) return STREAMING_SUCCESS;
  if (ConfigureStreamingThreads(0, true) != 0) {
    KEL_LOG(STREAMING, LEVEL_INFO, "Configure Server Threads failed.");
    return STREAMING_FAILURE;
  }
  KEL_LOG(STREAMING, LEVEL_VERBOSE, "Streaming threads initialized");
  return STREAMING_SUCCESS;
}

// Needs both client locks, since it looks in both maps and moves next_client_id_. Ids go round in
// a circle: after kLastClientId the counter returns to one above the handler id, 101 for a handler
// id of 100, so a freed id is not reused at once. The loop bounds the number of tries, and 0 means
// that each id tried was taken.
int StreamingManager::TakeClientIdLocked() {
  for (int tries = kFirstClientId; tries <= kLastClientId; ++tries) {
    const int id = next_client_id_;
    next_client_id_ = id >= kLastClientId ? kClientHandlerId + 1 : id + 1;
    if (client_sessions_.count(id) == 0 && sync_client_sessions_.count(id) == 0) return id;
  }
  return 0;
}

// A client copies the limits when it starts, so a change reaches only clients started afterwards.
void StreamingManager::SetClientLimits(const ClientLimits& limits) {
  std::lock_guard<std::mutex> lock(limits_mutex_);
  client_limits_ = limits;
}

void StreamingManager::SetSyncClientLimits(const SyncClientLimits& limits) {
  std::lock_guard<std::mutex> lock(limits_mutex_);
  sync_client_limits_ = limits;
}

int StreamingManager::StartClient(const ClientAppCallbacks* callbacks, const char* host, int port,
                                  int* client_id) {
  if (EnsureThreads() != 0) return STREAMING_FAILURE;
  // The session gets a copy, so the application's table need not outlive the call. A copy that is
  // missing or incomplete fails the validation.
  ClientAppCallbacks* copy = DupClientCallbacks(callbacks);
  if (!ValidateClientCallbacks(copy)) {
    Free(copy);
    return STREAMING_ALLOC_FAILURE;
  }
  ClientLimits limits;
  {
    std::lock_guard<std::mutex> lock(limits_mutex_);
    limits = client_limits_;
  }
  boost::shared_ptr<OutgoingSession> session =
      OutgoingSession::Create(io_service_, copy, this, limits);
  if (!session) return STREAMING_ALLOC_FAILURE;
  int id = 0;
  try {
    session->SetPeer(host, port);
    std::lock_guard<std::mutex> syncLock(m_sync_client_list_mutex_);
    std::lock_guard<std::mutex> lock(m_client_list_mutex_);
    id = TakeClientIdLocked();
    if (id == 0) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "No free client id!");
      return STREAMING_FAILURE;
    }
    // Set before the session enters the map, because from then on other threads can find it.
    session->SetSessionId(id);
    client_sessions_[id] = session;
  } catch (const std::bad_alloc&) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
    return STREAMING_ALLOC_FAILURE;
  }
  *client_id = id;
  // By now the session is in the map and its id is stored in *client_id, so a callback that runs
  // on a pool thread before this function returns can already use the id.
  const int result = session->Connect();
  if (result != STREAMING_SUCCESS) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "Unable to connect to the server %s", host);
    // Takes the session out of the map again and closes it; *client_id keeps a number that names
    // no client.
    ClientSessionCompleted(id);
  }
  return result;
}

int StreamingManager::SendRequest(int client_id, const ReqHeaderInfo* header) {
  boost::shared_ptr<OutgoingSession> session;
  {
    std::lock_guard<std::mutex> lock(m_client_list_mutex_);
    auto found = client_sessions_.find(client_id);
    // The copied pointer keeps the session alive after the lock is released, even when another
    // thread stops the client meanwhile.
    if (found != client_sessions_.end()) session = found->second;
  }
  if (!session) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "Session not found for client id %d.", client_id);
    return STREAMING_NO_SUCH_SESSION;
  }
  session->SetClientHandlerId(kClientHandlerId);
  return session->RegisterWrite(header);
}

int StreamingManager::SendPayload(int handler_or_server_id, int session_id, void* data,
                                  std::uint32_t length, bool last) {
  // The first id picks the side. With 100, session_id is looked up as a client id; with 3, server
  // 3 gets the piece and session_id names one of its own sessions.
  if (handler_or_server_id != kClientHandlerId) {
    boost::shared_ptr<TCPServer> server = FindServer(handler_or_server_id);
    if (!server) {
      KEL_LOG(STREAMING, LEVEL_DEBUG, "Server not found with profile id %d.",
              handler_or_server_id);
      return STREAMING_NO_SUCH_SERVER;
    }
    return server->SendPayload(session_id, data, length, last);
  }
  boost::shared_ptr<OutgoingSession> session;
  {
    std::lock_guard<std::mutex> lock(m_client_list_mutex_);
    auto found = client_sessions_.find(session_id);
    if (found != client_sessions_.end()) session = found->second;
  }
  if (!session) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "Session id %d not found.", session_id);
    return STREAMING_NO_SUCH_SESSION;
  }
  return session->RegisterWrite(data, length, last);
}

void StreamingManager::ClientSessionCompleted(int client_id) {
  KEL_LOG(STREAMING, LEVEL_DEBUG, "ClientSessionCompleted client id [%d]", client_id);
  boost::shared_ptr<OutgoingSession> session;
  {
    // Find and erase share one lock, so of two stops racing for the same id one gets the session
    // and the other finds nothing. An id is in at most one of the two maps, so the blocking
    // clients are searched only after a miss here.
    std::lock_guard<std::mutex> lock(m_client_list_mutex_);
    auto found = client_sessions_.find(client_id);
    if (found != client_sessions_.end()) {
      session = found->second;
      client_sessions_.erase(found);
    }
  }
  if (session) {
    // Outside the map lock, which the close does not need. The close never
    // waits for a callback in progress: that callback may be stopping a
    // session of its own, or want a lock the caller holds.
    session->CloseConnection();
    return;
  }
  boost::shared_ptr<OutgoingSyncSession> syncSession;
  {
    std::lock_guard<std::mutex> lock(m_sync_client_list_mutex_);
    auto found = sync_client_sessions_.find(client_id);
    if (found != sync_client_sessions_.end()) {
      syncSession = found->second;
      sync_client_sessions_.erase(found);
    }
  }
  if (!syncSession) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "No client found!!");
    return;
  }
  syncSession->CloseConnection();
}

int StreamingManager::StartSyncClient(int* client_id) {
  if (EnsureThreads() != 0) return STREAMING_FAILURE;
  SyncClientLimits limits;
  {
    std::lock_guard<std::mutex> lock(limits_mutex_);
    limits = sync_client_limits_;
  }
  try {
    // Only creates and lists the session; nothing touches the network until ConnectSyncClient.
    boost::shared_ptr<OutgoingSyncSession> session(
        new OutgoingSyncSession(io_service_, this, limits));
    std::lock_guard<std::mutex> syncLock(m_sync_client_list_mutex_);
    std::lock_guard<std::mutex> lock(m_client_list_mutex_);
    const int id = TakeClientIdLocked();
    if (id == 0) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "No free client id!");
      return STREAMING_FAILURE;
    }
    session->SetSessionId(id);
    sync_client_sessions_[id] = session;
    *client_id = id;
  } catch (const std::bad_alloc&) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
    return STREAMING_ALLOC_FAILURE;
  }
  return STREAMING_SUCCESS;
}

// Returns a copy and releases the lock before the caller starts a blocking connect, read or write.
// Were the lock held through those, ClientSessionCompleted could not reach the session to wake it,
// and calls on other blocking clients would wait too.
boost::shared_ptr<OutgoingSyncSession> StreamingManager::FindSyncSession(int client_id) {
  std::lock_guard<std::mutex> lock(m_sync_client_list_mutex_);
  auto found = sync_client_sessions_.find(client_id);
  if (found == sync_client_sessions_.end()) return boost::shared_ptr<OutgoingSyncSession>();
  return found->second;
}

int StreamingManager::ConnectSyncClient(int client_id, const char* host, int port) {
  boost::shared_ptr<OutgoingSyncSession> session = FindSyncSession(client_id);
  if (!session) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Client Session not found in the sync client list.");
    return STREAMING_NO_SUCH_SESSION;
  }
  return session->Connect(host, port);
}

int StreamingManager::SendSyncRequest(int client_id, const ReqHeaderInfo* header) {
  boost::shared_ptr<OutgoingSyncSession> session = FindSyncSession(client_id);
  if (!session) return STREAMING_NO_SUCH_SESSION;
  session->SetClientHandlerId(kClientHandlerId);
  return session->Write(header);
}

int StreamingManager::SendSyncPayload(int client_id, void* data, std::uint32_t length, bool last) {
  boost::shared_ptr<OutgoingSyncSession> session = FindSyncSession(client_id);
  if (!session) return STREAMING_NO_SUCH_SESSION;
  return session->Write(data, length, last);
}

int StreamingManager::ReadResponseHeader(int client_id, ResHeaderInfo** header, void** body,
                                         std::uint32_t& length, bool& complete) {
  boost::shared_ptr<OutgoingSyncSession> session = FindSyncSession(client_id);
  if (!session) return STREAMING_NO_SUCH_SESSION;
  return session->ReadHeader(header, body, length, complete);
}

int StreamingManager::ReadResponseData(int client_id, void** data, std::uint32_t& length,
                                       bool& complete) {
  boost::shared_ptr<OutgoingSyncSession> session = FindSyncSession(client_id);
  if (!session) return STREAMING_NO_SUCH_SESSION;
  return session->ReadData(data, length, complete);
}

// Looks among the asynchronous clients only, so a blocking client's id gives false; session is
// then left unchanged.
bool StreamingManager::GetClientSessionInfo(int client_id,
                                            boost::shared_ptr<OutgoingSession>& session) {
  std::lock_guard<std::mutex> lock(m_client_list_mutex_);
  auto found = client_sessions_.find(client_id);
  if (found == client_sessions_.end()) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Client Session not found in the list.");
    return false;
  }
  session = found->second;
  return true;
}

int StreamingManager::GetRunningSessionInfo(stRunningSession** sessions) {
  std::vector<std::string> hosts;
  try {
    // The hosts are copied first, so the list is built without this lock. The map's order gives id
    // order, and a client whose host comes back empty is left out.
    std::lock_guard<std::mutex> lock(m_client_list_mutex_);
    for (const auto& entry : client_sessions_) {
      std::string host;
      entry.second->GetOutgoingSessionIp(host);
      if (!host.empty()) hosts.push_back(host);
    }
  } catch (const std::bad_alloc&) {
    return STREAMING_FAILURE;
  }
  stRunningSession* head = nullptr;
  for (const std::string& host : hosts) {
    if (AddRunningSession(host, 1, &head) != STREAMING_SUCCESS) {
      // A partial list is freed whole, and *sessions keeps its old value.
      FreeRunningSession(head);
      return STREAMING_FAILURE;
    }
  }
  // tail points at the NULL link that ends the list and moves to the new end after each server has
  // added its peers. Two connected clients and a server with two peers give four nodes, of types
  // 1, 1, 0, 0.
  stRunningSession** tail = &head;
  while (*tail != nullptr) tail = &(*tail)->next;
  {
    // Guards the profiles and their server lists, so it stays held across the calls into the
    // servers.
    std::lock_guard<std::recursive_mutex> lock(m_server_list_mutex_);
    for (const auto& profile : server_profiles_) {
      for (const boost::shared_ptr<TCPServer>& server : profile->servers) {
        if (server->GetAllConnectedDeviceInfo(tail) != STREAMING_SUCCESS) {
          FreeRunningSession(head);
          return STREAMING_FAILURE;
        }
        while (*tail != nullptr) tail = &(*tail)->next;
      }
    }
  }
  *sessions = head;
  return STREAMING_SUCCESS;
}

}  // namespace streaming
}  // namespace kel_upnp
