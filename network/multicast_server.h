// The multicast datagram server of one interface and one group: a socket on
// the wildcard address and a fixed port, member of the group on that
// interface only, handing each complete message to the dispatch hub.
#ifndef KEL_NETWORK_MULTICAST_SERVER_H
#define KEL_NETWORK_MULTICAST_SERVER_H

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <string>

#include "network/datagram_dispatch.h"
#include "network/server_notify.h"
#include "utils/http_info.h"

namespace kel_upnp {
namespace network_layer {

// Held by boost::shared_ptr: Start needs shared_from_this.
class MulticastServer : public ServerNotify,
                        public boost::enable_shared_from_this<MulticastServer> {
 public:
  MulticastServer(std::string const& ip, std::string const& interface_name,
                  std::string const& group, int port, boost::asio::io_service& io);
  // Leaves the group and closes the socket.
  ~MulticastServer() override;
  MulticastServer(const MulticastServer&) = delete;
  MulticastServer& operator=(const MulticastServer&) = delete;

  // Datagram servers have no sessions.
  void SessionCompleted(int const& id) override;

  // Binds 0.0.0.0:port (no other port is tried), joins the group on the
  // interface and starts receiving. 0; 2004 when the socket cannot be opened
  // (also while it is open from an earlier Start, which keeps running); 2005
  // when a socket option or the join fails; 2006 when the bind fails or an
  // address does not parse. A failed Start closes what it opened, so a later
  // Start can succeed.
  int Start(int& port) override;
  // Start on the stored port, as after a Stop.
  int Start();
  std::string GetIP() override;
  std::string GetInterfaceName() override;
  int GetPort() override;
  // Leaves the group and closes the socket; nothing received after it is
  // delivered. 0, or 2004.
  int Stop() override;
  void Reset() override;

 private:
  // The completion of each receive; `generation` tells one issued before the
  // last close from a current one.
  void OnReceive(const boost::shared_ptr<MulticastServer>& self, unsigned generation,
                 boost::system::error_code const& error, std::size_t bytes);
  // The datagram path of a current completion; lock held.
  void receive_handler(boost::system::error_code const& error, std::size_t bytes);
  // Lock held.
  int JoinAndReceive();
  void ReceiveNext(const boost::shared_ptr<MulticastServer>& self);
  int LeaveAndClose();
  void CloseSocket();

  int port_;
  char buffer_[kDatagramBufferSize];
  const std::string ip_;
  const std::string interface_name_;
  const std::string group_;
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint sender_;
  boost::shared_ptr<utils::HTTPInfo> message_;
  // Set by the first successful Start; released by Reset or when receiving
  // ends.
  boost::shared_ptr<MulticastServer> self_;

  // Guards every field above but the strings: Start, Stop and Reset come from
  // the server manager's threads, completions from the io_service's.
  boost::mutex mutex_;
  // Counts closes of the socket.
  unsigned generation_;
  // A receive of the current generation is outstanding.
  bool receive_pending_;
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
