// The body of a thread that runs an io_service for the network layer.
#ifndef KEL_NETWORK_DETAIL_IO_WORKER_H
#define KEL_NETWORK_DETAIL_IO_WORKER_H

#include <boost/asio/io_service.hpp>

namespace kel_upnp {
namespace network_layer {

// Runs io until it is stopped. A handler that throws is logged under `what`
// and the thread goes on running the others.
void RunIoWorker(boost::asio::io_service* io, const char* what);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
