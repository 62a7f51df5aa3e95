#include "network/detail/layer_call.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "network/detail/callback_handler.h"
#include "network/detail/client_manager.h"
#include "network/detail/network_interface.h"
#include "network/detail/server_manager.h"

namespace kel_upnp {
namespace network_layer {

namespace {

boost::mutex g_mutex;  // g_closed, g_calls
boost::condition_variable g_idle;
bool g_closed = false;
int g_calls = 0;  // in flight, on every thread
// Calls in flight on this thread: a call made from inside another one (a
// listener that sends, say) must not wait for itself.
thread_local int t_calls = 0;

bool Enter() {
  boost::lock_guard<boost::mutex> lock(g_mutex);
  if (g_closed) return false;
  ++g_calls;
  ++t_calls;
  return true;
}

}  // namespace

LayerCall::LayerCall() : open_(Enter()) {}

LayerCall::~LayerCall() {
  if (!open_) return;
  boost::lock_guard<boost::mutex> lock(g_mutex);
  --t_calls;
  if (--g_calls == 0) g_idle.notify_all();
}

CallBackHandler* LayerCall::Hub() const { return open_ ? CallBackHandler::GetInstance() : nullptr; }

ServerManager* LayerCall::Servers() const { return open_ ? ServerManager::GetInstance() : nullptr; }

ClientManager* LayerCall::Clients() const { return open_ ? ClientManager::GetInstance() : nullptr; }

NetworkInterface* LayerCall::Interfaces() const { return open_ ? WiredInterfaceList() : nullptr; }

NetworkInterface* WiredInterfaceList() {
  if (NetworkInterface* interfaces = NetworkInterface::FindInstance()) return interfaces;
  // Looked up before the list's making: a manager being made looks for the
  // list while it holds its own slot.
  return NetworkInterface::GetInstance(ServerManager::FindInstance());
}

void OpenNetworkLayer() {
  boost::lock_guard<boost::mutex> lock(g_mutex);
  g_closed = false;
}

void CloseNetworkLayer() {
  boost::unique_lock<boost::mutex> lock(g_mutex);
  g_closed = true;
  while (g_calls > t_calls) g_idle.wait(lock);
}

}  // namespace network_layer
}  // namespace kel_upnp
