// The public functions of the outgoing exchanges.
#include "network/detail/client_manager.h"
#include "network/detail/layer_call.h"
#include "network/network_layer.h"

#include <utility>

namespace kel_upnp {
namespace network_layer {

namespace {

// Returned in place of the manager's own result when call.Clients() gives null. The call has then
// done nothing, and the output arguments keep the values the caller put in.
constexpr int kMissing = 1;

}  // namespace

// The second int is accepted but ignored. The listener is moved on to the manager, so this
// function keeps no reference of its own. On kMissing, session_id is not written and must not be
// used for CancelTCPHTTPPacket.
int SendTCPHTTPPacket(std::string const& ip, int const& port, std::string const& data,
                      int const&, boost::shared_ptr<ResponseListener> listener, int& session_id) {
  // A named local, not a temporary, so that it exists until the manager's call has returned. The
  // other functions here rely on the same scope.
  const LayerCall call;
  ClientManager* clients = call.Clients();
  if (clients == nullptr) return kMissing;
  return clients->SendTCPPacket(ip, port, data, std::move(listener), session_id);
}

int CancelTCPHTTPPacket(int const& session_id) {
  const LayerCall call;
  ClientManager* clients = call.Clients();
  return clients == nullptr ? kMissing : clients->CancelTcpPacket(session_id);
}

int SendSyncTCPPacket(std::string const& ip, int const& port, std::string const& data, int const&,
                      boost::shared_ptr<utils::HTTPInfo>& response) {
  const LayerCall call;
  ClientManager* clients = call.Clients();
  return clients == nullptr ? kMissing : clients->SendSyncTCPPacket(ip, port, data, response);
}

int SendUDPPacket(std::string const& ip, int const& port, std::string const& data, int const&) {
  const LayerCall call;
  ClientManager* clients = call.Clients();
  return clients == nullptr ? kMissing : clients->SendUnicastPacket(ip, port, data);
}

int SendMulticastPacket(std::string const& group, std::string const& interface_ip,
                        std::string const& data, int const&) {
  const LayerCall call;
  ClientManager* clients = call.Clients();
  return clients == nullptr ? kMissing : clients->SendMulticastPacket(group, interface_ip, data);
}

// The lock, the condition and the stop flag go through by reference, so the manager works on the
// caller's own objects and the three must belong together.
int IsReachable(std::map<std::string, boost::shared_ptr<valid_address_info>>& targets, int timeout,
                boost::unique_lock<boost::mutex>& lock, boost::condition_variable& condition,
                bool& stop) {
  const LayerCall call;
  ClientManager* clients = call.Clients();
  return clients == nullptr ? kMissing
                            : clients->IsReachable(targets, timeout, lock, condition, stop);
}

}  // namespace network_layer
}  // namespace kel_upnp
