#include "network/detail/udp_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <chrono>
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

boost::system::error_code LastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace

UDPServer::UDPServer(std::string const& ip, std::string const& interface_name, int port,
                     boost::asio::io_service& io)
    : DatagramServer(DatagramServerKind::kUnicast, ip, interface_name, port, io) {}

UDPServer::~UDPServer() {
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
    if (error) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "UDPServer::Start:UDP Socket open error");
      continue;
    }
    // Off while binding, so that a port another socket holds counts as taken.
    socket_.set_option(boost::asio::socket_base::reuse_address(false), error);
    if (!IsValidPort(port)) {
      error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    } else {
      socket_.bind(udp::endpoint(address, static_cast<unsigned short>(port)), error);
    }
    if (!error) {
      bound = true;
    } else {
      boost::system::error_code ignored;
      socket_.close(ignored);
      ++port;
    }
  }
  if (!bound) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Start Failed!");
    return NET_START_FAILED;
  }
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

bool UDPServer::SendFromPort(int port, udp::endpoint const& to, std::string const& data,
                             boost::system::error_code& error, int wait_ms) {
  // The lock keeps the socket from being closed, and its descriptor reused,
  // during the send.
  boost::mutex::scoped_lock lock(mutex_);
  if (!socket_.is_open() || port_ != port) return false;
  error = boost::system::error_code();
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    // Never blocking: the receive loop waits for the lock meanwhile.
    if (::sendto(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 to.data(), static_cast<socklen_t>(to.size())) >= 0) {
      return true;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd room = {socket_.native_handle(), POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  error = LastError();
  return true;
}

}  // namespace network_layer
}  // namespace kel_upnp
