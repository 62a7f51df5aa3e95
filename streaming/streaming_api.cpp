/*
 * Forwards each public call of the engine to the one StreamingManager, after checking whatever
 * arguments it has. The check comes first, so a refused call neither looks for a manager nor
 * creates one. Asynchronous client and server calls log a refusal through InvalidParams, and a
 * missing manager through Manager; the blocking-client calls return their codes without logging.
 * No state is kept here: lookups, locks and threads belong to the manager, and its result, where
 * it gives one, goes back to the caller.
 */
#include "streaming/streaming_api.h"

#include "log/kel_log.h"
#include "streaming/streaming_manager.h"

namespace kel_upnp {
namespace streaming {

namespace {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::STREAMING;

// Logs and hands back 1003 in one expression, so a check can refuse a call with a single return.
int InvalidParams() {
  KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid params.");
  return STREAMING_INVALID_PARAMS;
}

// The pointer is borrowed; no reference is taken. NULL means the creation failed, and each caller
// turns that into 1000, or into NULL where it returns a list.
StreamingManager* Manager() {
  StreamingManager* manager = StreamingManager::GetInstance();
  if (manager == nullptr) KEL_LOG(STREAMING, LEVEL_ERROR, "Streaming manager not initialized.");
  return manager;
}

}  // namespace

int InitializeStreamingManager() {
  // The manager is obtained before the count goes up, so a failed creation leaves no reference
  // behind.
  if (StreamingManager::GetInstance() == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Streaming manager initialization failed.");
    return STREAMING_INIT_FAILED;
  }
  StreamingManager::AddReference();
  return STREAMING_SUCCESS;
}

int TerminateStreamingManager() {
  StreamingManager* manager = StreamingManager::GetInstance();
  if (manager == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Streaming manager termination failed.");
    return STREAMING_TERMINATE_FAILED;
  }
  // The order matters: DeleteReference lowers the count and, at zero, stops the pool, the profiles
  // and the clients; DestroyInstance then reads the count and deletes the manager only when it is
  // below 1. After two initialises, the first terminate goes from 2 to 1 and deletes nothing.
  manager->DeleteReference();
  StreamingManager::DestroyInstance();
  return STREAMING_SUCCESS;
}

int StartClient(const ClientAppCallbacks* callbacks, const char* host, int port, int* client_id) {
  if (host == nullptr || port < 0 || client_id == nullptr) return InvalidParams();
  // An incomplete table is refused here with 1003. The manager validates its own copy again, where
  // a failure means the copy could not be made and gives 1012.
  if (!ValidateClientCallbacks(callbacks)) return InvalidParams();
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->StartClient(callbacks, host, port, client_id);
}

int SendHTTPRequest(int client_id, const ReqHeaderInfo* header) {
  if (header == nullptr || client_id < 0) return InvalidParams();
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->SendRequest(client_id, header);
}

// NULL with length 0 passes the check, whatever `last` says; NULL with length 5 gives 1003.
int SendHTTPPayload(int handler_or_server_id, int session_id, void* data, unsigned length,
                    bool last) {
  // Bytes promised with no buffer behind them would be read from nowhere.
  if (handler_or_server_id < 0 || session_id < 0 || (data == nullptr && length > 0)) {
    return InvalidParams();
  }
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->SendPayload(handler_or_server_id, session_id, data, length, last);
}

int StopClientTransfer(int client_id) {
  if (client_id < 0) return InvalidParams();
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  // The manager reports nothing back, so an id already stopped also ends in 0. It looks among the
  // asynchronous clients first and then among the blocking ones, which is why this one call serves
  // both kinds.
  manager->ClientSessionCompleted(client_id);
  return STREAMING_SUCCESS;
}

int GetClientLastReceived(int client_id, std::chrono::steady_clock::time_point& when) {
  if (client_id < 0) return InvalidParams();
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  boost::shared_ptr<OutgoingSession> session;
  // The shared pointer keeps the session alive for the next line even when another thread stops
  // the client in between. `when` is written only on success.
  if (!manager->GetClientSessionInfo(client_id, session)) return STREAMING_NO_SUCH_SESSION;
  when = session->LastReceived();
  return STREAMING_SUCCESS;
}

int StartSyncClient(int* client_id) {
  if (client_id == nullptr) return STREAMING_INVALID_PARAMS;
  StreamingManager* manager = StreamingManager::GetInstance();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->StartSyncClient(client_id);
}

int ConnectSyncClient(int client_id, const char* host, int port) {
  if (host == nullptr || port < 0 || client_id < 0) return STREAMING_INVALID_PARAMS;
  StreamingManager* manager = StreamingManager::GetInstance();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->ConnectSyncClient(client_id, host, port);
}

int SendSyncHTTPRequest(int client_id, const ReqHeaderInfo* header) {
  if (header == nullptr || client_id < 0) return STREAMING_INVALID_PARAMS;
  StreamingManager* manager = StreamingManager::GetInstance();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->SendSyncRequest(client_id, header);
}

int SendSyncHTTPPayload(int client_id, void* data, unsigned length, bool last) {
  // Bytes promised with no buffer behind them would be read from nowhere.
  if (client_id < 0 || (data == nullptr && length > 0)) return STREAMING_INVALID_PARAMS;
  StreamingManager* manager = StreamingManager::GetInstance();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->SendSyncPayload(client_id, data, length, last);
}

int ReadHTTPHeader(int client_id, ResHeaderInfo** header, void** body, unsigned& length,
                   bool& complete) {
  if (client_id < 0 || header == nullptr || body == nullptr) return STREAMING_INVALID_PARAMS;
  StreamingManager* manager = StreamingManager::GetInstance();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  // The manager fills a std::uint32_t, so the count goes through a local of that type. Once the
  // manager has been called, length is overwritten whatever the result; a call refused before that
  // leaves it as it was.
  std::uint32_t got = 0;
  const int result = manager->ReadResponseHeader(client_id, header, body, got, complete);
  length = got;
  return result;
}

int ReadHTTPData(int client_id, void** data, unsigned& length, bool& complete) {
  if (client_id < 0 || data == nullptr) return STREAMING_INVALID_PARAMS;
  StreamingManager* manager = StreamingManager::GetInstance();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  // Starting at 0 means that an id the manager does not know gives 1011 with length 0, not the
  // count of an earlier read.
  std::uint32_t got = 0;
  const int result = manager->ReadResponseData(client_id, data, got, complete);
  length = got;
  return result;
}

int GetRunningSessionInfo(stRunningSession** sessions) {
  if (sessions == nullptr) return InvalidParams();
  StreamingManager* manager = StreamingManager::GetInstance();
  if (manager == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Streaming manager initialization failed.");
    // A missing manager gives 1 here, not the 1000 of the client and server calls, and *sessions
    // is left untouched.
    return STREAMING_FAILURE;
  }
  return manager->GetRunningSessionInfo(sessions);
}

int StartServers(const ServerAppCallbacks* callbacks, const char* ip, int port,
                 stServer** servers, int* profile_id) {
  // ip is not among the checks, as NULL is a valid request for all interfaces.
  if (servers == nullptr || port < 0 || profile_id == nullptr) return InvalidParams();
  if (!ValidateServerCallbacks(callbacks)) return InvalidParams();
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->StartServers(callbacks, ip, port, servers, profile_id);
}

stServer* GetConfiguredServers(int server_id) {
  if (server_id < 0) {
    // The code is dropped, since a list pointer cannot carry it: a bad id, a missing manager and
    // an unknown server all look the same to the caller.
    InvalidParams();
    return nullptr;
  }
  StreamingManager* manager = Manager();
  if (manager == nullptr) return nullptr;
  return manager->GetConfiguredServerList(server_id);
}

int GetStreamingServerPort(int profile_id, const char* ip, int* port) {
  // Profile id 0 is refused here and in StopServers, while the checks on client, server and
  // session ids let 0 through.
  if (port == nullptr || profile_id <= 0 || ip == nullptr) return InvalidParams();
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->GetStreamingServerPort(profile_id, ip, port);
}

int StopServers(int profile_id) {
  if (profile_id < 1) return InvalidParams();
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->StopServers(profile_id);
}

int StopServerTransfer(int server_id, int session_id) {
  if (server_id < 0 || session_id < 0) return InvalidParams();
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->RemoveServerInstance(server_id, session_id);
}

int SendHTTPResponse(int server_id, int session_id, const ResHeaderInfo* header, bool last) {
  if (server_id < 0 || session_id < 0 || header == nullptr) return InvalidParams();
  StreamingManager* manager = Manager();
  if (manager == nullptr) return STREAMING_NOT_INITIALIZED;
  return manager->SendResponse(server_id, session_id, header, last);
}

}  // namespace streaming
}  // namespace kel_upnp
