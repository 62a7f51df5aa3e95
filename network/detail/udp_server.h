// The unicast datagram server of one interface: receives HTTP-format
// datagrams (searches sent to the device's own address) and hands each
// complete message to the dispatch hub.
#ifndef KEL_NETWORK_DETAIL_UDP_SERVER_H
#define KEL_NETWORK_DETAIL_UDP_SERVER_H

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "network/detail/datagram_server.h"

namespace kel_upnp {
namespace network_layer {

// Ports tried by one Start: the configured one and those above it.
constexpr int kUdpBindTries = 100;
// How long a send from the server's socket waits for room in its send
// buffer; the receive loop waits as long.
constexpr int kServerSendWaitMs = 1000;

// Held by boost::shared_ptr: Start needs shared_from_this.
class UDPServer : public DatagramServer, public boost::enable_shared_from_this<UDPServer> {
 public:
  UDPServer(std::string const& ip, std::string const& interface_name, int port,
            boost::asio::io_service& io);
  ~UDPServer() override;
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

  // Binds ip:port, else the next free port, up to kUdpBindTries ports, and
  // starts receiving. 0, or 2006 (address does not parse, no port bound; a
  // server already started keeps running). `port` comes back as the bound
  // port, or the first port + kUdpBindTries when none could be bound;
  // GetPort gives the configured port, and after a successful Start the bound
  // one.
  int Start(int& port) override;
  // Start on the stored port, as after a Stop.
  using DatagramServer::Start;
  // Closes the socket; nothing received after it is delivered. 0, or 2004.
  int Stop() override;

  // Sends `data` as one datagram to `to` from this server's own socket, when
  // it is open and bound to `port`: a second socket bound to the port could
  // take datagrams meant for the server and drop them when it closes. False
  // when the socket is not (nothing sent); else true, with `error` telling
  // how the send ended. Any thread.
  bool SendFromPort(int port, boost::asio::ip::udp::endpoint const& to, std::string const& data,
                    boost::system::error_code& error, int wait_ms = kServerSendWaitMs);
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
