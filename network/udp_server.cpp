#include "network/udp_server.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <exception>

#include "log/kel_log.h"
#include "network/net_constants.h"
#include "network/result_codes.h"

namespace kel_upnp {
namespace network_layer {

using boost::asio::ip::udp;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::NETWORK_LAYER;

namespace {


}  // namespace

UDPServer::UDPServer(std::string const& ip, std::string const& interface_name, int port,
                     boost::asio::io_service& io)
    : DatagramServer(DatagramServerKind::kUnicast, ip, interface_name, port, io) {}

UDPServer::~UDPServer() {
  // The error_code overload keeps a failed close from throwing out of the destructor.
  boost::system::error_code error;
  socket_.close(error);
  if (error) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error in closing UDP socket!");
}

int UDPServer::Start(int& port) {
  boost::mutex::scoped_lock lock(mutex_);
  boost::system::error_code error;
  const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(ip_, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid local ip");
    return NET_START_FAILED;
  }
  bool bound = false;
  for (int attempt = 0; attempt < kUdpBindTries && !bound; ++attempt) {
    // Fails too while the socket of an earlier Start is open; that one keeps
    // running.
    socket_.open(udp::v4(), error);
    // Skipping the close below matters: when an earlier Start succeeded, it would shut the running
    // socket.
    if (error) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "UDPServer::Start:UDP Socket open error");
      continue;
    }
    // Off while binding, so that a port another socket holds counts as taken.
    socket_.set_option(boost::asio::socket_base::reuse_address(false), error);
    // A refused port is never cast: 65536 would become 0, which lets the system pick any port.
    if (!IsValidPort(port)) {
      error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    } else {
      socket_.bind(udp::endpoint(address, static_cast<unsigned short>(port)), error);
    }
    if (!error) {
      bound = true;
    } else {
      boost::system::error_code ignored;
      // A socket left open would make the next open fail.
      socket_.close(ignored);
      ++port;
    }
  }
  if (!bound) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Start Failed!");
    return NET_START_FAILED;
  }
  // local_endpoint throws on failure, and shared_from_this throws when no shared_ptr holds the
  // server; either way the new socket is closed again.
  try {
    // The outgoing side sends SSDP datagrams from this same port.
    socket_.set_option(boost::asio::socket_base::reuse_address(true), error);
    port = socket_.local_endpoint().port();
    port_ = port;
    KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "UDPServer Started:%s:%d", ip_.c_str(), port);
    StartReceiving(shared_from_this());
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "UDPServer::Start failed: %s", e.what());
    CloseSocket();
    return NET_START_FAILED;
  }
  return 0;
}

int UDPServer::Stop() {
  boost::mutex::scoped_lock lock(mutex_);
  if (CloseSocket()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Failed to close  udp socket!");
    return NET_SOCKET_FAILED;
  }
  return 0;
}

}  // namespace network_layer
}  // namespace kel_upnp
