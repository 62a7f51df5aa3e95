// The manager's server side: profiles, their servers, interface events, and
// the lookups by server and session id.
#include <utility>
#include <vector>

#include "log/kel_log.h"
#include "streaming/streaming_manager.h"
#include "streaming/streaming_result.h"

namespace kel_upnp {
namespace streaming {

namespace {

using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::STREAMING;

typedef std::lock_guard<std::recursive_mutex> ListLock;
typedef boost::shared_ptr<configuration_server_info> Profile;

// A notification owed to a profile, made once the list lock is released.
struct ProfileNotice {
  // Shared ownership keeps the profile and its callbacks table alive until the notice is
  // delivered, even if another thread calls StopServers for it once the list lock is gone.
  Profile profile;
  int server_id;
  HTTPException code;
};

// Must be called with the list lock released, since the application may call back into the manager
// from the notification. Notices go out in the order they were collected.
void Deliver(const std::vector<ProfileNotice>& notices) {
  for (const ProfileNotice& notice : notices) {
    if (notice.code == NETWORK_DISABLED) {
      KEL_LOG(STREAMING, LEVEL_VERBOSE, "Sending Network Notification to profile");
    }
    notice.profile->callbacks->ServerExceptionNotification(notice.server_id, 0, notice.code);
  }
}

}  // namespace

void StreamingManager::SetServerLimits(const ServerLimits& limits) {
  std::lock_guard<std::mutex> lock(limits_mutex_);
  server_limits_ = limits;
}

void StreamingManager::DropAllProfiles() {
  // Declared outside the inner block, so it is destroyed after the lock is released. The swap
  // leaves the member list empty at once, and lookups from other threads then find no server.
  std::list<Profile> profiles;
  {
    ListLock lock(m_server_list_mutex_);
    profiles.swap(server_profiles_);
  }
  // Releasing a profile stops its servers, outside the lock.
}

// Builds the server with the current next_server_id_ but does not advance it; the caller does that
// once it keeps the server. A failed start therefore uses up no id: if 1000 fails, the next
// attempt is 1000 again. The list lock must stay held from here to the caller's increment, or two
// servers could get the same id.
boost::shared_ptr<TCPServer> StreamingManager::StartServerLocked(
    const ServerAppCallbacks* callbacks, const network_layer::NetInfo& nic, int port,
    int& result) {
  // A copy is taken so that limits_mutex_ is held for the assignment alone and not while the
  // server is built and started.
  ServerLimits limits;
  {
    std::lock_guard<std::mutex> lock(limits_mutex_);
    limits = server_limits_;
  }
  boost::shared_ptr<TCPServer> server;
  try {
    server.reset(new TCPServer(callbacks, nic.ip_address, nic.interface_name, port, io_service_, next_server_id_,
                               *this, limits));
  } catch (const std::exception& e) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", e.what());
    result = STREAMING_ALLOC_FAILURE;
    return boost::shared_ptr<TCPServer>();
  }
  int bound = port;
  result = server->Start(bound);
  if (result != STREAMING_SUCCESS) {
    server->Stop();
    return boost::shared_ptr<TCPServer>();
  }
  return server;
}

// With an address, the profile is stored only after its one server has started and been reported.
// With a null address, the profile is stored first and servers are then added for whatever
// interfaces are active, so it stays registered with none and waits for interface events.
int StreamingManager::StartServers(const ServerAppCallbacks* callbacks, const char* ip, int port,
                                   stServer** servers, int* profile_id) {
  // The pool comes first because the servers' completions run on its threads. A failure here
  // leaves the profiles and both id counters untouched.
  if (EnsureThreads() != 0) return STREAMING_FAILURE;
  if (ip == nullptr) {
    Profile profile;
    {
      ListLock lock(m_server_list_mutex_);
      try {
        profile.reset(new configuration_server_info(next_profile_id_, kAllInterfaces, port,
                                                    callbacks));
      } catch (const std::exception& e) {
        KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", e.what());
        return STREAMING_ALLOC_FAILURE;
      }
      // Tested before the push and before the id advances, so a refused profile leaves no trace in
      // the manager.
      if (profile->callbacks == nullptr) return STREAMING_ALLOC_FAILURE;
      // The profile becomes visible before its servers exist, but the lock is held until they are
      // added. An interface event on another thread has to wait, and then sees the running servers
      // instead of starting second ones.
      server_profiles_.push_back(profile);
      *profile_id = next_profile_id_++;
      _CreateServerOnAllNWInterfaces(profile, servers);
    }
    return STREAMING_SUCCESS;
  }
  KEL_LOG(STREAMING, LEVEL_DEBUG, "Got request to start on interface %s", ip);
  network_layer::NetInfo nic;
  if (interfaces_.by_ip(ip, nic) != 0) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "Network Info Not found for interface %s", ip);
    return STREAMING_NO_SUCH_INTERFACE;
  }
  Profile dropped;  // released after the lock
  ListLock lock(m_server_list_mutex_);
  int result = STREAMING_SUCCESS;
  boost::shared_ptr<TCPServer> server = StartServerLocked(callbacks, nic, port, result);
  // The detailed code in result is not passed on: a failed construction and a failed start both
  // reach the caller as the same value.
  if (!server) return STREAMING_SERVER_START_FAILED;
  Profile profile;
  try {
    // The profile stores the interface's name, not the address the caller gave, because
    // ConfigureStreamingServers matches profiles by name when an interface comes back.
    profile.reset(new configuration_server_info(next_profile_id_, nic.interface_name, port, callbacks));
  } catch (const std::exception& e) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", e.what());
    server->Stop();
    return STREAMING_ALLOC_FAILURE;
  }
  profile->servers.push_back(server);
  if (profile->callbacks == nullptr ||
      AddServerInfo(server->GetServerId(), nic.ip_address, nic.interface_name, server->GetPort(), servers) != 0) {
    // Locals are destroyed in reverse order, so profile, declared after the lock, would be
    // released while the lock is held. Swapping it into dropped, declared before the lock, moves
    // the release and the stopping of its server to after the unlock.
    dropped.swap(profile);
    return STREAMING_ALLOC_FAILURE;
  }
  server_profiles_.push_back(profile);
  KEL_LOG(STREAMING, LEVEL_DEBUG, "Server started on interface %s @759", nic.interface_name.c_str());
  *profile_id = next_profile_id_++;
  ++next_server_id_;
  return STREAMING_SUCCESS;
}

// The caller holds the list lock. An interface that fails is skipped and the others are still
// tried: with three interfaces where the second does not start, the servers get ids 1000 and 1001
// from a fresh counter.
void StreamingManager::_CreateServerOnAllNWInterfaces(const Profile& profile,
                                                      stServer** servers) {
  std::vector<network_layer::NetInfo> interfaces;
  interfaces_.active(&interfaces);
  for (const network_layer::NetInfo& nic : interfaces) {
    int result = STREAMING_SUCCESS;
    boost::shared_ptr<TCPServer> server =
        StartServerLocked(profile->callbacks, nic, profile->port, result);
    if (!server) continue;
    if (AddServerInfo(server->GetServerId(), nic.ip_address, nic.interface_name, server->GetPort(), servers) != 0) {
      // The application could not learn of it.
      server->Stop();
      continue;
    }
    ++next_server_id_;
    profile->servers.push_back(server);
  }
}

// The caller holds the list lock, as the profile's server list is walked here.
// ConfigureStreamingServers relies on this test to keep a repeated event from adding another
// server for the same interface name.
bool StreamingManager::_IsServerRunning(const configuration_server_info& profile,
                                        const std::string& interface_name) {
  for (const boost::shared_ptr<TCPServer>& server : profile.servers) {
    if (server->GetInterfaceName() == interface_name) return true;
  }
  return false;
}

void StreamingManager::OnNetworkChanged(std::string& interface_name,
                                        network_layer::NicEvent event) {
  KEL_LOG(STREAMING, LEVEL_DEBUG, "NW event arrived for interface name %s",
          interface_name.c_str());
  switch (event) {
    case network_layer::NIC_REMOVED:
      StopStreamingServers(interface_name);
      break;
    case network_layer::NIC_ADDED:
    case network_layer::NIC_IPCHANGED: {
      network_layer::NetInfo nic;
      // The event carries a name while ConfigureStreamingServers takes an address, so the name is
      // resolved first. If the interface can no longer be found, nothing is started.
      if (interfaces_.by_name(interface_name, nic) != 0) {
        KEL_LOG(STREAMING, LEVEL_DEBUG, "Network Info Not found for interface %s",
                interface_name.c_str());
        break;
      }
      ConfigureStreamingServers(nic.ip_address);
      break;
    }
  }
}

// Works in three steps: servers are taken out of their profiles under the lock, the application is
// told, and then the servers are stopped. During the notification a lookup by server id already
// fails. The profiles themselves stay listed, even when empty, so a later add of the interface can
// serve them again.
void StreamingManager::StopStreamingServers(const std::string& interface_name) {
  std::vector<ProfileNotice> notices;
  std::vector<boost::shared_ptr<TCPServer>> stopped;
  {
    ListLock lock(m_server_list_mutex_);
    for (const Profile& profile : server_profiles_) {
      for (auto it = profile->servers.begin(); it != profile->servers.end();) {
        if ((*it)->GetInterfaceName() != interface_name) {
          ++it;
          continue;
        }
        notices.push_back(ProfileNotice{profile, (*it)->GetServerId(), NETWORK_DISABLED});
        // This copy keeps the server alive past the erase, until it is stopped below.
        stopped.push_back(*it);
        // erase returns the following element, so the iterator is advanced separately only in the
        // branch that keeps a server.
        it = profile->servers.erase(it);
      }
    }
  }
  // Neither the notifications nor the stops run under the list lock: the
  // application may call the engine from inside, and a stop waits for the
  // servers' callbacks in progress.
  Deliver(notices);
  for (const boost::shared_ptr<TCPServer>& server : stopped) server->Stop();
}

void StreamingManager::ConfigureStreamingServers(const std::string& ip) {
  network_layer::NetInfo nic;
  if (interfaces_.by_ip(ip, nic) != 0) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "Network Info Not found for interface %s", ip.c_str());
    return;
  }
  std::vector<ProfileNotice> notices;
  {
    ListLock lock(m_server_list_mutex_);
    for (const Profile& profile : server_profiles_) {
      // For an event on "eth0", profiles on kAllInterfaces and profiles on "eth0" go on, while one
      // on "wlan0" is skipped.
      if (profile->interface != kAllInterfaces && profile->interface != nic.interface_name) continue;
      if (_IsServerRunning(*profile, nic.interface_name)) continue;
      int result = STREAMING_SUCCESS;
      boost::shared_ptr<TCPServer> server =
          StartServerLocked(profile->callbacks, nic, profile->port, result);
      if (!server) {
        // Dropped: a later add of the interface tries again.
        KEL_LOG(STREAMING, LEVEL_ERROR, "Not able to start TCP server!");
        KEL_LOG(STREAMING, LEVEL_DEBUG, "Not able to start TCP on interface %s", ip.c_str());
        continue;
      }
      profile->servers.push_back(server);
      // The server was built with the counter's present value, so the post-increment reports that
      // same id: a server made as 1000 is announced as 1000 and the counter moves to 1001.
      notices.push_back(ProfileNotice{profile, next_server_id_++, SERVER_ADDED});
    }
  }
  Deliver(notices);
}

// Ends at the first match, since profile ids are unique; the erase invalidates the iterator, so
// the loop must not continue after it. No notification is sent to the application.
int StreamingManager::StopServers(int profile_id) {
  Profile stopped;  // released after the lock, which stops its servers
  ListLock lock(m_server_list_mutex_);
  for (auto it = server_profiles_.begin(); it != server_profiles_.end(); ++it) {
    if ((*it)->profile_id == profile_id) {
      stopped = *it;
      server_profiles_.erase(it);
      return STREAMING_SUCCESS;
    }
  }
  return STREAMING_NO_SUCH_SERVER;
}

int StreamingManager::GetStreamingServerPort(int profile_id, const char* ip, int* port) {
  ListLock lock(m_server_list_mutex_);
  for (const Profile& profile : server_profiles_) {
    if (profile->profile_id != profile_id) continue;
    for (const boost::shared_ptr<TCPServer>& server : profile->servers) {
      if (server->GetIP() == ip) {
        *port = server->GetPort();
        return STREAMING_SUCCESS;
      }
    }
    // No other profile can have this id, so the search stops here when none of its servers has the
    // address.
    return STREAMING_NO_SUCH_SERVER;
  }
  return STREAMING_NO_SUCH_SERVER;
}

// The caller owns the returned node and releases it with FreeServerInfoList. NULL also results
// when the node cannot be allocated, because list then stays null.
stServer* StreamingManager::GetConfiguredServerList(int server_id) {
  boost::shared_ptr<TCPServer> server = FindServer(server_id);
  if (!server) return nullptr;
  stServer* list = nullptr;
  AddServerInfo(server_id, server->GetIP(), server->GetInterfaceName(), server->GetPort(), &list);
  return list;
}

// Returns an owning pointer, so the server remains valid for the caller after the lock is
// released, even if its profile is removed meanwhile.
boost::shared_ptr<TCPServer> StreamingManager::FindServerLocked(int server_id) {
  for (const Profile& profile : server_profiles_) {
    for (const boost::shared_ptr<TCPServer>& server : profile->servers) {
      if (server->GetServerId() == server_id) return server;
    }
  }
  return boost::shared_ptr<TCPServer>();
}

boost::shared_ptr<TCPServer> StreamingManager::FindServer(int server_id) {
  ListLock lock(m_server_list_mutex_);
  return FindServerLocked(server_id);
}

// The output is overwritten in either case and is empty when the id is unknown.
bool StreamingManager::GetServer(int server_id, boost::shared_ptr<TCPServer>& server) {
  server = FindServer(server_id);
  return static_cast<bool>(server);
}

bool StreamingManager::GetSessionInfo(int server_id, int session_id,
                                      boost::shared_ptr<IncomingSession>& session) {
  // Held across FindSession, which follows the lock order of server list first, then a server's
  // session list.
  ListLock lock(m_server_list_mutex_);
  for (const Profile& profile : server_profiles_) {
    for (const boost::shared_ptr<TCPServer>& server : profile->servers) {
      if (server->GetServerId() != server_id) continue;
      if (server->FindSession(session_id, session) == 1) return true;
      KEL_LOG(STREAMING, LEVEL_ERROR, "Session not found on the server.");
    }
  }
  KEL_LOG(STREAMING, LEVEL_ERROR, "Server not found in the list.");
  return false;
}

int StreamingManager::SendResponse(int server_id, int session_id, const ResHeaderInfo* header,
                                   bool last) {
  // FindServer has released the list lock by the time the response is sent, so sending does not
  // hold up other users of the list.
  boost::shared_ptr<TCPServer> server = FindServer(server_id);
  if (!server) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "Server %d not found.", server_id);
    return STREAMING_NO_SUCH_SERVER;
  }
  return server->SendResponse(session_id, header, last);
}

// Success means that the server was found; it says nothing about whether the session id was known
// to it.
int StreamingManager::RemoveServerInstance(int server_id, int session_id) {
  boost::shared_ptr<TCPServer> server = FindServer(server_id);
  if (!server) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "Server %d not found.", server_id);
    return STREAMING_NO_SUCH_SERVER;
  }
  server->SessionCompleted(session_id);
  return STREAMING_SUCCESS;
}

}  // namespace streaming
}  // namespace kel_upnp
