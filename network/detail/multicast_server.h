// The multicast datagram server of one interface and one group: a socket on
// the wildcard address and a fixed port, member of the group on that
// interface only, handing each complete message to the dispatch hub.
#ifndef KEL_NETWORK_DETAIL_MULTICAST_SERVER_H
#define KEL_NETWORK_DETAIL_MULTICAST_SERVER_H

#include <boost/asio/io_service.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <string>

#include "network/detail/datagram_server.h"

namespace kel_upnp {
namespace network_layer {

// Held by boost::shared_ptr: Start needs shared_from_this.
class MulticastServer : public DatagramServer,
                        public boost::enable_shared_from_this<MulticastServer> {
 public:
  MulticastServer(std::string const& ip, std::string const& interface_name,
                  std::string const& group, int port, boost::asio::io_service& io);
  // Leaves the group and closes the socket.
  ~MulticastServer() override;
  MulticastServer(const MulticastServer&) = delete;
  MulticastServer& operator=(const MulticastServer&) = delete;

  // Binds 0.0.0.0:port (no other port is tried), joins the group on the
  // interface and starts receiving. 0; 2004 when the socket cannot be opened
  // (also while it is open from an earlier Start, which keeps running); 2005
  // when a socket option or the join fails; 2006 when the bind fails or an
  // address does not parse. A failed Start closes what it opened, so a later
  // Start can succeed.
  int Start(int& port) override;
  // Start on the stored port, as after a Stop.
  using DatagramServer::Start;
  // Leaves the group and closes the socket; nothing received after it is
  // delivered. 0, or 2004.
  int Stop() override;

 private:
  // Lock held.
  int JoinAndReceive();
  int LeaveAndClose();

  const std::string group_;
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
