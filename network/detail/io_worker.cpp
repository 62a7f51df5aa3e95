#include "network/detail/io_worker.h"

#include <exception>

#include "log/kel_log.h"

namespace kel_upnp {
namespace network_layer {

void RunIoWorker(boost::asio::io_service* io, const char* what) {
  for (;;) {
    try {
      io->run();
      return;
    } catch (std::exception const& e) {
      KEL_LOG(kel_utils::log::NETWORK_LAYER, kel_utils::log::LEVEL_ERROR, "Exception in %s: %s", what,
              e.what());
    } catch (...) {
      KEL_LOG(kel_utils::log::NETWORK_LAYER, kel_utils::log::LEVEL_ERROR, "Unknown exception in %s",
              what);
    }
  }
}

}  // namespace network_layer
}  // namespace kel_upnp
