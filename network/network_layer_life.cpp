// The life cycle of the network layer's four singletons.
#include <exception>

#include "log/kel_log.h"
#include "network/detail/callback_handler.h"
#include "network/detail/client_manager.h"
#include "network/detail/layer_call.h"
#include "network/detail/network_interface.h"
#include "network/detail/server_manager.h"
#include "network/network_layer.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::NETWORK_LAYER;

namespace {

// Thread counts that StartNetworkLayer hands to the managers, the three server counts in the order
// TCP, UDP, multicast.
constexpr int kTCPServerThreads = 3;
constexpr int kUDPServerThreads = 1;
constexpr int kMulticastServerThreads = 1;
constexpr int kClientThreads = 3;

}  // namespace

int InitializeNetworkLayer() {
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Enter");
  OpenNetworkLayer();
  ServerManager* servers = nullptr;
  ClientManager* clients = nullptr;
  try {
    CallBackHandler::GetInstance();
    servers = ServerManager::GetInstance();
    clients = ClientManager::GetInstance();
    // Its notification threads start here, before any configuration asks it
    // for the selected interfaces.
    WiredInterfaceList();
  } catch (std::exception const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", e.what());
    return 1;
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Exit");
  return servers == nullptr || clients == nullptr ? 1 : 0;
}

// Starts the callback threads first, so that they are running when server and client threads begin
// to produce events. A failure part-way undoes nothing: with a null ClientManager the result is 1
// while callback and server threads are already running, and StopNetworkLayer has to stop them.
int StartNetworkLayer() {
  const LayerCall call;
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Enter");
  try {
    CallBackHandler* hub = call.Hub();
    if (hub == nullptr) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error: CallBackHandler is NULL!");
      return 1;
    }
    hub->StartCallbackThreads();
    ServerManager* servers = call.Servers();
    if (servers == nullptr) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error: ServerManager is NULL!");
      return 1;
    }
    servers->StartServerThreads(kTCPServerThreads, kUDPServerThreads, kMulticastServerThreads);
    ClientManager* clients = call.Clients();
    if (clients == nullptr) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error: ClientManager is NULL!");
      return 1;
    }
    clients->StartClientThreads(kClientThreads);
  } catch (std::exception const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", e.what());
    return 1;
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Exit");
  return 0;
}

// Stops in the reverse order of StartNetworkLayer: clients, servers, then the callback threads
// that take their events. A part that isn't there is skipped, so this also works after a start
// that failed half-way, and the result is 0 in every case.
int StopNetworkLayer() {
  const LayerCall call;
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Enter");
  // Nothing is made only to be stopped.
  ClientManager* clients = call.open() ? ClientManager::FindInstance() : nullptr;
  ServerManager* servers = call.open() ? ServerManager::FindInstance() : nullptr;
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "1: Calling StopClientThreads");
  if (clients != nullptr) clients->StopClientThreads();
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "2: StopClientThreads done");
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "3: Calling StopServerThreads");
  if (servers != nullptr) servers->StopServerThreads();
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "4: Calling Stopcallback handler threads");
  if (CallBackHandler* hub = call.Hub()) hub->StopCallbackThreads();
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Exit");
  return 0;
}

// The layer is closed before the first singleton goes. The callback hub goes last because the
// sessions of the clients still reach for it: OutgoingSession::Finish calls
// CallBackHandler::GetInstance.
int TerminateNetworkLayer() {
  CloseNetworkLayer();
  NetworkInterface::DestroyInstance();
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "NetworkInterface Destroyed");
  ClientManager::DestroyInstance();
  ServerManager::DestroyInstance();
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "ServerManager Destroyed");
  CallBackHandler::DestroyInstance();
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "CallBackHandler Destroyed, Exit");
  return 0;
}

}  // namespace network_layer
}  // namespace kel_upnp
