// The network layer's public functions reach its singletons only through a
// LayerCall, which keeps TerminateNetworkLayer from destroying them under a
// call in flight and keeps a call made after it from building them again.
#ifndef KEL_NETWORK_DETAIL_LAYER_CALL_H
#define KEL_NETWORK_DETAIL_LAYER_CALL_H

namespace kel_upnp {
namespace network_layer {

class CallBackHandler;
class ClientManager;
class NetworkInterface;
class ServerManager;

class LayerCall {
 public:
  LayerCall();
  ~LayerCall();
  LayerCall(const LayerCall&) = delete;
  LayerCall& operator=(const LayerCall&) = delete;

  // False once the layer is terminated, until it is initialised again.
  bool open() const { return open_; }
  // The singletons, made on first use while the layer is open; null once it
  // is terminated.
  CallBackHandler* Hub() const;
  ServerManager* Servers() const;
  ClientManager* Clients() const;
  NetworkInterface* Interfaces() const;

 private:
  const bool open_;
};

// The interface list, made on first use. One made while a server manager
// exists is made with the manager as its first listener, as a manager made
// while the list exists wires itself in: whichever comes second wires them.
NetworkInterface* WiredInterfaceList();

// InitializeNetworkLayer opens the layer again after a terminate.
void OpenNetworkLayer();
// TerminateNetworkLayer closes it: later calls are refused, and it returns
// once the calls in flight on other threads have returned.
void CloseNetworkLayer();

}  // namespace network_layer
}  // namespace kel_upnp

#endif
