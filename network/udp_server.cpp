#include "network/udp_server.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>
#include <cstring>
#include <exception>

#include "log/kel_log.h"

namespace kel_upnp {
namespace network_layer {

using boost::asio::ip::udp;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_SPECIAL;
using kel_utils::log::NETWORK_LAYER;

namespace {

constexpr int kStartFailed = 2006;
constexpr int kCloseFailed = 2004;

bool IsClosedSocketError(boost::system::error_code const& error) {
  return error == boost::asio::error::operation_aborted ||
         error == boost::asio::error::bad_descriptor;
}

}  // namespace

UDPServer::UDPServer(std::string const& ip, std::string const& interface_name, int port,
                     boost::asio::io_service& io)
    : socket_(io),
      message_(boost::make_shared<utils::HTTPInfo>()),
      ip_(ip),
      interface_name_(interface_name),
      port_(port),
      generation_(0),
      receive_pending_(false) {
  std::memset(buffer_, 0, sizeof buffer_);
}

UDPServer::~UDPServer() {
  boost::system::error_code error;
  socket_.close(error);
  if (error) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error in closing UDP socket!");
}

void UDPServer::SessionCompleted(int const&) {}

int UDPServer::Start(int& port) {
  boost::mutex::scoped_lock lock(mutex_);
  boost::system::error_code error;
  const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(ip_, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid local ip");
    return kStartFailed;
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
    if (port < 0 || port > 65535) {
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
    return kStartFailed;
  }
  try {
    // The outgoing side sends SSDP datagrams from this same port.
    socket_.set_option(boost::asio::socket_base::reuse_address(true), error);
    port = socket_.local_endpoint().port();
    port_ = port;
    KEL_LOG(NETWORK_LAYER, LEVEL_SPECIAL, "UDPServer Started:%s:%d", ip_.c_str(), port);
    if (!self_) self_ = shared_from_this();
    std::memset(buffer_, 0, sizeof buffer_);
    ReceiveNext(self_);
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "UDPServer::Start failed: %s", e.what());
    CloseSocket();
    return kStartFailed;
  }
  return 0;
}

int UDPServer::Start() {
  int port = GetPort();
  return Start(port);
}

std::string UDPServer::GetIP() { return ip_; }

std::string UDPServer::GetInterfaceName() { return interface_name_; }

int UDPServer::GetPort() {
  boost::mutex::scoped_lock lock(mutex_);
  return port_;
}

int UDPServer::Stop() {
  boost::mutex::scoped_lock lock(mutex_);
  if (CloseSocket() != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Failed to close  udp socket!");
    return kCloseFailed;
  }
  return 0;
}

void UDPServer::Reset() {
  boost::shared_ptr<UDPServer> released;  // let go of after the lock
  boost::mutex::scoped_lock lock(mutex_);
  released.swap(self_);
}

int UDPServer::CloseSocket() {
  // Completions still to come belong to the closed socket.
  ++generation_;
  receive_pending_ = false;
  boost::system::error_code error;
  socket_.close(error);
  return error ? 1 : 0;
}

void UDPServer::ReceiveNext(const boost::shared_ptr<UDPServer>& self) {
  const unsigned generation = generation_;
  socket_.async_receive_from(
      boost::asio::buffer(buffer_, kMaxDatagramLength), sender_,
      [self, generation](boost::system::error_code const& error, std::size_t bytes) {
        self->OnReceive(self, generation, error, bytes);
      });
  receive_pending_ = true;
}

void UDPServer::OnReceive(const boost::shared_ptr<UDPServer>& self, unsigned generation,
                          boost::system::error_code const& error, std::size_t bytes) {
  boost::shared_ptr<UDPServer> released;  // let go of after the lock
  boost::mutex::scoped_lock lock(mutex_);
  const bool current = generation == generation_;
  if (current) receive_pending_ = false;
  if (IsClosedSocketError(error) || !current) {
    if (IsClosedSocketError(error)) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "[UDPServer::read_handler] Canceled [%s]",
              error.message().c_str());
    }
    // A datagram taken in before the socket was closed is not delivered.
    if (!receive_pending_) released.swap(self_);
    return;
  }
  try {
    read_handler(error, bytes);
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception in read_handler %s", e.what());
  }
  std::memset(buffer_, 0, sizeof buffer_);
  try {
    ReceiveNext(self);
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "UDPServer receive failed: %s", e.what());
    released.swap(self_);
  }
}

void UDPServer::read_handler(boost::system::error_code const& error, std::size_t const& bytes) {
  if (!error && bytes > 0) {
    DispatchDatagram(DatagramServerKind::kUnicast, buffer_, bytes, message_, sender_, ip_);
  } else {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "[UDPServer::read_handler] Error [%s]",
            error.message().c_str());
  }
}

}  // namespace network_layer
}  // namespace kel_upnp
