/*
 * Names a result code for log lines, looking among the core's own codes before it asks the network
 * layer.
 */
#include "core/framework_core_error.h"

#include "network/result_codes.h"

namespace kel_upnp {
namespace framework_core {

const char* FrameworkCoreErrorName(int code) {
  switch (code) {
    case BX_FC_SUCCESS: return "BX_FC_SUCCESS";
    case BX_FC_FAILURE: return "BX_FC_FAILURE";
    case BX_FC_ALREADY_INITIALIZED: return "BX_FC_ALREADY_INITIALIZED";
    case BX_FC_UNINITIALIZED: return "BX_FC_UNINITIALIZED";
    default: break;
  }
  const char* network = network_layer::NetworkResultName(code);
  // An empty name means the network layer does not know the code either.
  return network[0] != '\0' ? network : "BX_FC_UNKNOWN";
}

}  // namespace framework_core
}  // namespace kel_upnp
