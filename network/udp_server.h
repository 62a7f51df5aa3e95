// The unicast datagram server of one interface: receives HTTP-format
// datagrams (searches sent to the device's own address) and hands each
// complete message to the dispatch hub.
#ifndef KEL_NETWORK_UDP_SERVER_H
#define KEL_NETWORK_UDP_SERVER_H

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

// Ports tried by one Start: the configured one and those above it.
constexpr int kUdpBindTries = 100;

// Held by boost::shared_ptr: Start needs shared_from_this.
class UDPServer : public ServerNotify, public boost::enable_shared_from_this<UDPServer> {
 public:
  UDPServer(std::string const& ip, std::string const& interface_name, int port,
            boost::asio::io_service& io);
  ~UDPServer() override;
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

  // Datagram servers have no sessions.
  void SessionCompleted(int const& id) override;

  // Binds ip:port, else the next free port, up to kUdpBindTries ports, and
  // starts receiving. 0, or 2006 (address does not parse, no port bound; a
  // server already started keeps running). `port` comes back as the bound
  // port, or the first port + kUdpBindTries when none could be bound.
  int Start(int& port) override;
  // Start on the stored port, as after a Stop.
  int Start();
  std::string GetIP() override;
  std::string GetInterfaceName() override;
  // The configured port, and after a successful Start the bound one.
  int GetPort() override;
  // Closes the socket; nothing received after it is delivered. 0, or 2004.
  int Stop() override;
  void Reset() override;

 private:
  // The completion of each receive; `generation` tells one issued before the
  // last close from a current one.
  void OnReceive(const boost::shared_ptr<UDPServer>& self, unsigned generation,
                 boost::system::error_code const& error, std::size_t bytes);
  // The datagram path of a current completion; lock held.
  void read_handler(boost::system::error_code const& error, std::size_t const& bytes);
  // Lock held.
  void ReceiveNext(const boost::shared_ptr<UDPServer>& self);
  int CloseSocket();

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint sender_;
  boost::shared_ptr<utils::HTTPInfo> message_;
  const std::string ip_;
  const std::string interface_name_;
  int port_;
  char buffer_[kDatagramBufferSize];
  // Set by the first successful Start; released by Reset or when receiving
  // ends.
  boost::shared_ptr<UDPServer> self_;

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
