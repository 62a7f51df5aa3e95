#include "network/accept_failure.h"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace kel_upnp {
namespace network_layer {

AcceptFailure ClassifyAcceptError(boost::system::error_code const& error) {
  if (error == boost::asio::error::operation_aborted || error == boost::asio::error::bad_descriptor) {
    return AcceptFailure::kAcceptorClosed;
  }
  if (error.category() == boost::system::system_category()) {
    switch (error.value()) {
      // One client's connection went wrong before it was taken: the next
      // one may be fine.
      case ECONNABORTED:
      case ECONNRESET:
      case EPROTO:
      case EPERM:
      case EINTR:
      case EAGAIN:
      case ETIMEDOUT:
      case ENETDOWN:
      case ENETUNREACH:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case ENONET:
      case ENOPROTOOPT:
      case EOPNOTSUPP:
        return AcceptFailure::kClientGone;
      default:
        break;
    }
  }
  // EMFILE, ENFILE, ENOBUFS, ENOMEM, and whatever else would only fail again
  // if tried again at once.
  return AcceptFailure::kOutOfResources;
}

}  // namespace network_layer
}  // namespace kel_upnp
