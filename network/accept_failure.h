// What a failed accept means for the server that issued it. Shared by every
// listening socket of the library, so that one client's failed connection
// never ends a server's accepting.
#ifndef KEL_NETWORK_ACCEPT_FAILURE_H
#define KEL_NETWORK_ACCEPT_FAILURE_H

#include <boost/system/error_code.hpp>

namespace kel_upnp {
namespace network_layer {

enum class AcceptFailure {
  kAcceptorClosed,  // the server's own close: stop accepting
  kClientGone,      // one connection went wrong before it was taken: accept again at once
  kOutOfResources,  // descriptors or memory ran out: accept again after a pause
};

AcceptFailure ClassifyAcceptError(boost::system::error_code const& error);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
