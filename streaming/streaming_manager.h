// The process-wide front of the streaming engine: the one io_context with its
// pool of threads, the client sessions by id, the server profiles with their
// servers, and the engine's listener for interface events.
//
// - The pool (kStreamingThreadCount threads) starts with the first client and
//   stops when the last reference is dropped; every completion of every
//   session runs on it.
// - Client ids run 101 to 999 and wrap to 101; asynchronous and blocking
//   clients draw from one counter, and an id still held by a client of either
//   kind is skipped.
// - Server ids start at 1000, profile ids at 100; neither is reused. A profile
//   on "ALL_INTERFACES" gains a server on each interface added and loses it
//   when the interface goes, telling the application SERVER_ADDED and
//   NETWORK_DISABLED; a server that does not start is dropped unannounced.
// - Sessions and servers are closed outside the map and list locks, so a
//   session may be stopped from inside its own callbacks or from any other
//   thread, and no application callback runs under a lock of the manager.
// - The process's manager lives in a slot (GetInstance, DestroyInstance); a
//   test may build one of its own, which nothing registers for interface
//   events.
// Lock order: blocking-client map, then client map, then a session's own
// locks; a server session's callback gate, then the server list, then the
// servers' session lists, then a session's own mutex.
#ifndef KEL_STREAMING_STREAMING_MANAGER_H
#define KEL_STREAMING_STREAMING_MANAGER_H

#include <boost/asio.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "network/network_layer.h"
#include "streaming/outgoing_session.h"
#include "streaming/outgoing_sync_session.h"
#include "streaming/server_profile.h"
#include "streaming/streaming_records.h"
#include "utils/instance_slot.h"

namespace kel_upnp {
namespace streaming {

constexpr int kStreamingThreadCount = 20;
// Passed first to every client callback, and the base of the id wrap.
constexpr int kClientHandlerId = 100;
constexpr int kFirstClientId = 101;
constexpr int kLastClientId = 999;
constexpr int kFirstServerId = 1000;
constexpr int kFirstProfileId = 100;

// Where the manager finds the interfaces its servers bind to: the network
// layer's own lookups unless a test gives others.
struct InterfaceLookup {
  int (*by_ip)(const std::string& ip, network_layer::NetInfo& out) =
      network_layer::GetNetworkInterfaceByIP;
  int (*by_name)(const std::string& name, network_layer::NetInfo& out) =
      network_layer::GetNetworkInterface;
  void (*active)(std::vector<network_layer::NetInfo>* out) =
      network_layer::GetActiveSelectedNetworkInterfaces;
};

class StreamingManager : public network_layer::NetworkEventListener {
 public:
  explicit StreamingManager(const InterfaceLookup& interfaces = InterfaceLookup());
  ~StreamingManager() override;
  StreamingManager(const StreamingManager&) = delete;
  StreamingManager& operator=(const StreamingManager&) = delete;

  // The process's manager, created (and registered for interface events) on
  // first use.
  static StreamingManager* GetInstance();
  static void AddReference();
  // Dropping the last reference stops the pool and drops every client
  // without a callback.
  void DeleteReference();
  // Deletes the manager when no reference is left.
  static void DestroyInstance();

  // `count` 0 means kStreamingThreadCount; `start` false stops the pool.
  int ConfigureStreamingThreads(int count, bool start);

  int StartClient(const ClientAppCallbacks* callbacks, const char* host, int port,
                  int* client_id);
  int SendRequest(int client_id, const ReqHeaderInfo* header);
  int SendPayload(int handler_or_server_id, int session_id, void* data, std::uint32_t length,
                  bool last);
  // Closes and forgets a client of either kind; no callback.
  void ClientSessionCompleted(int client_id);
  bool GetClientSessionInfo(int client_id, boost::shared_ptr<OutgoingSession>& session);

  // Blocking clients (see outgoing_sync_session.h); an id that names none
  // gives 1011.
  int StartSyncClient(int* client_id);
  int ConnectSyncClient(int client_id, const char* host, int port);
  int SendSyncRequest(int client_id, const ReqHeaderInfo* header);
  int SendSyncPayload(int client_id, void* data, std::uint32_t length, bool last);
  int ReadResponseHeader(int client_id, ResHeaderInfo** header, void** body,
                         std::uint32_t& length, bool& complete);
  int ReadResponseData(int client_id, void** data, std::uint32_t& length, bool& complete);
  // The connected clients (session_type 1, id order), then every server
  // session whose request arrived (session_type 0), profile by profile.
  int GetRunningSessionInfo(stRunningSession** sessions);

  // Servers. StartServers with an address: one server on the interface that
  // has it (1005 when none does, 1007 when it does not start); with NULL: a
  // profile on every active selected interface, 0 even with no server.
  int StartServers(const ServerAppCallbacks* callbacks, const char* ip, int port,
                   stServer** servers, int* profile_id);
  int StopServers(int profile_id);
  int GetStreamingServerPort(int profile_id, const char* ip, int* port);
  // One node for the server with that id, or NULL.
  stServer* GetConfiguredServerList(int server_id);
  bool GetServer(int server_id, boost::shared_ptr<TCPServer>& server);
  bool GetSessionInfo(int server_id, int session_id, boost::shared_ptr<IncomingSession>& session);
  int SendResponse(int server_id, int session_id, const ResHeaderInfo* header, bool last);
  int RemoveServerInstance(int server_id, int session_id);
  // Starts servers for the profiles that lack one on the interface with that
  // address; StopStreamingServers stops every server on the interface.
  void ConfigureStreamingServers(const std::string& ip);
  void StopStreamingServers(const std::string& interface_name);

  void OnNetworkChanged(std::string& interface_name, network_layer::NicEvent event) override;

  // Bounds given to the sessions started from now on; tests lower them.
  void SetClientLimits(const ClientLimits& limits);
  void SetSyncClientLimits(const SyncClientLimits& limits);
  void SetServerLimits(const ServerLimits& limits);

 private:
  int StartStreamingThreads(int count);
  int StopStreamingThreads();
  // With thread_mutex_ held by the caller or not: starts the pool if needed.
  int EnsureThreads();
  // With both map mutexes held: the next id that no client holds, or 0.
  int TakeClientIdLocked();
  boost::shared_ptr<OutgoingSyncSession> FindSyncSession(int client_id);
  // Closes every client of either kind, outside the map locks.
  void CloseAllClients();
  // Stops every server of every profile, outside the list lock.
  void DropAllProfiles();
  // With m_server_list_mutex_ held: a started server for the interface, or
  // none when it does not start.
  boost::shared_ptr<TCPServer> StartServerLocked(const ServerAppCallbacks* callbacks,
                                                 const network_layer::NetInfo& nic, int port,
                                                 int& result);
  void _CreateServerOnAllNWInterfaces(const boost::shared_ptr<configuration_server_info>& profile,
                                      stServer** servers);
  static bool _IsServerRunning(const configuration_server_info& profile,
                               const std::string& interface_name);
  boost::shared_ptr<TCPServer> FindServerLocked(int server_id);
  boost::shared_ptr<TCPServer> FindServer(int server_id);

  // Before io_service_, so that they outlive the completions it drops.
  std::mutex m_client_list_mutex_;
  std::mutex m_sync_client_list_mutex_;
  // The profiles and their servers; recursive because a server lookup may
  // come from inside a walk.
  std::recursive_mutex m_server_list_mutex_;

  const InterfaceLookup interfaces_;
  int listener_id_ = -1;  // the process's manager's registration, or -1
  boost::asio::io_context io_service_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::unique_ptr<boost::thread>> threads_;
  std::atomic<bool> threads_running_{false};
  std::recursive_mutex thread_mutex_;  // starting and stopping the pool

  std::map<int, boost::shared_ptr<OutgoingSession>> client_sessions_;  // m_client_list_mutex_
  int next_client_id_ = kFirstClientId;                                // m_client_list_mutex_
  std::map<int, boost::shared_ptr<OutgoingSyncSession>> sync_client_sessions_;  // sync mutex

  std::list<boost::shared_ptr<configuration_server_info>> server_profiles_;  // server list mutex
  int next_server_id_ = kFirstServerId;    // m_server_list_mutex_
  int next_profile_id_ = kFirstProfileId;  // m_server_list_mutex_

  std::mutex limits_mutex_;  // guards the limits below
  ClientLimits client_limits_;          // limits_mutex_
  SyncClientLimits sync_client_limits_;  // limits_mutex_
  ServerLimits server_limits_;           // limits_mutex_

  static utils::InstanceSlot<StreamingManager> instance_;
  static int ref_count_;  // m_singleton_mutex_
  // Held across the slot's lock when destroying, so that no reference is
  // taken between the count's check and the take.
  static std::mutex m_singleton_mutex_;
};

}  // namespace streaming
}  // namespace kel_upnp

#endif
