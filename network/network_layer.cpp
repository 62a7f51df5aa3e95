#include "network/network_layer.h"

#include <utility>

#include "log/kel_log.h"
#include "network/detail/callback_handler.h"
#include "network/detail/layer_call.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::NETWORK_LAYER;

int RegisterTCPRequestListener(std::vector<std::string> patterns,
                               boost::shared_ptr<TCPRequestListener> listener, int& id) {
  const LayerCall call;
  CallBackHandler* hub = call.Hub();
  // With no hub nothing else would write id, so it is set here: the caller gets 1 and id -1, not a
  // stale id.
  if (hub == nullptr) id = -1;
  const int result =
      hub == nullptr ? 1 : hub->RegisterTCPPattern(std::move(patterns), std::move(listener), id);
  if (result != 0) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "CallBackHandler:RegisterTCPPattern failed");
  return result;
}

int RegisterUDPRequestListener(std::vector<std::string> patterns,
                               boost::shared_ptr<UDPRequestListener> listener, int& id) {
  const LayerCall call;
  CallBackHandler* hub = call.Hub();
  // Same rule as for TCP: a missing hub must still leave id at -1.
  if (hub == nullptr) id = -1;
  const int result =
      hub == nullptr ? 1 : hub->RegisterUDPPattern(std::move(patterns), std::move(listener), id);
  if (result != 0) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "CallBackHandler:RegisterUDPPattern failed");
  return result;
}

int UnRegisterRequestListener(int const& id) {
  const LayerCall call;
  CallBackHandler* hub = call.Hub();
  // A missing hub and a failed removal both end in the same log line, so the log alone does not
  // tell them apart.
  const int result = hub == nullptr ? 1 : hub->UnRegisterPattern(id);
  if (result != 0) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "CallBackHandler:UnRegisterPattern failed");
  return result;
}

}  // namespace network_layer
}  // namespace kel_upnp
