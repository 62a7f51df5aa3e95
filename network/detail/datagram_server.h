// What the unicast and multicast datagram servers share: the socket, the
// receive loop that survives closes and restarts, and the hold a started
// server keeps on itself while a receive is outstanding.
#ifndef KEL_NETWORK_DETAIL_DATAGRAM_SERVER_H
#define KEL_NETWORK_DETAIL_DATAGRAM_SERVER_H

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <cstddef>
#include <string>

#include "network/detail/datagram_dispatch.h"
#include "network/detail/server_notify.h"
#include "utils/http_info.h"

namespace kel_upnp {
namespace network_layer {

class DatagramServer : public ServerNotify {
 public:
  DatagramServer(const DatagramServer&) = delete;
  DatagramServer& operator=(const DatagramServer&) = delete;

  // Datagram servers have no sessions.
  void SessionCompleted(int const& id) override;
  using ServerNotify::Start;
  // Start on the stored port, as after a Stop.
  int Start();
  std::string GetIP() override;
  std::string GetInterfaceName() override;
  int GetPort() override;
  void Reset() override;

 protected:
  DatagramServer(DatagramServerKind kind, std::string const& ip,
                 std::string const& interface_name, int port, boost::asio::io_service& io);
  ~DatagramServer() override;

  // Keeps the server alive while receiving and issues the first receive;
  // lock held. `self` is the server's own shared_ptr.
  void StartReceiving(const boost::shared_ptr<DatagramServer>& self);
  // Lock held. Completions still to come belong to the closed socket. What the
  // close reported.
  boost::system::error_code CloseSocket();

  boost::asio::ip::udp::socket socket_;
  const std::string ip_;
  const std::string interface_name_;
  int port_;
  // Guards every field but the strings: Start, Stop and Reset come from the
  // server manager's threads, completions from the io_service's.
  boost::mutex mutex_;

 private:
  // Lock held.
  void ReceiveNext(const boost::shared_ptr<DatagramServer>& self);
  // The completion of each wait for a datagram; `generation` tells one issued
  // before the last close from a current one.
  void OnReceive(const boost::shared_ptr<DatagramServer>& self, unsigned generation,
                 boost::system::error_code const& error);
  // The datagram path of a current completion; lock held.
  void HandleDatagram(boost::system::error_code const& error);
  // Takes the next datagram into buffer_ and sender_, with the address it was
  // sent to in `local_ip` when it was sent to one of this host's own: with
  // several servers on one port, any of them may take a unicast datagram.
  // would_block when there is none after all.
  boost::system::error_code ReceiveDatagram(std::size_t& bytes, std::string& local_ip);

  const DatagramServerKind kind_;
  boost::asio::ip::udp::endpoint sender_;
  boost::shared_ptr<utils::HTTPInfo> message_;
  char buffer_[kDatagramBufferSize];
  // Set by the first successful Start; released by Reset or when receiving
  // ends.
  boost::shared_ptr<DatagramServer> self_;
  // Counts closes of the socket.
  unsigned generation_;
  // A receive of the current generation is outstanding.
  bool receive_pending_;
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
