#include "network/multicast_server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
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

constexpr int kOpenFailed = 2004;
constexpr int kCloseFailed = 2004;
constexpr int kOptionFailed = 2005;
constexpr int kStartFailed = 2006;

bool IsClosedSocketError(boost::system::error_code const& error) {
  return error == boost::asio::error::operation_aborted ||
         error == boost::asio::error::bad_descriptor;
}

// Wraps errno so that a failed setsockopt is logged like an Asio error. It has to be read before
// another call changes errno.
boost::system::error_code LastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace

MulticastServer::MulticastServer(std::string const& ip, std::string const& interface_name,
                                 std::string const& group, int port, boost::asio::io_service& io)
    : port_(port),
      ip_(ip),
      interface_name_(interface_name),
      group_(group),
      socket_(io),
      message_(boost::make_shared<utils::HTTPInfo>()),
      generation_(0),
      receive_pending_(false) {
  std::memset(buffer_, 0, sizeof buffer_);
}

// An exception that escaped a destructor would end the process, so it is logged and dropped here.
MulticastServer::~MulticastServer() {
  try {
    Stop();
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "MulticastServer::~MulticastServer: %s", e.what());
  }
}

void MulticastServer::SessionCompleted(int const&) {}

int MulticastServer::Start(int& port) {
  boost::mutex::scoped_lock lock(mutex_);
  port_ = port;
  boost::system::error_code error;
  // Fails too while the socket of an earlier Start is open; that one keeps
  // running.
  socket_.open(udp::v4(), error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "MulticastServer::Start:UDP Socket Open error, [%s]",
            error.message().c_str());
    return kOpenFailed;
  }
  int result = kStartFailed;
  try {
    result = JoinAndReceive();
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "MulticastServer::Start failed: %s", e.what());
  }
  if (result != 0) CloseSocket();
  return result;
}

int MulticastServer::JoinAndReceive() {
  boost::system::error_code error;
  // Every server of the port binds it, one per interface and group.
  socket_.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            "MulticastServer::Start:UDP Socket reuse_address set_option error, [%s]",
            error.message().c_str());
    return kOptionFailed;
  }
  // By default Linux hands every socket on the port the datagrams of every
  // group any socket joined, on any interface: one search would be answered
  // by each server, some with an address the searcher cannot reach.
  const int all = 0;
  if (setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            "MulticastServer::Start:UDP Socket multicast_all set_option error, [%s]",
            LastError().message().c_str());
    return kOptionFailed;
  }
  if (port_ < 0 || port_ > 65535) {
    error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  } else {
    socket_.bind(
        udp::endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port_)),
        error);
  }
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "MulticastServer::Start:UDP Socket bind error, [%s]",
            error.message().c_str());
    return kStartFailed;
  }
  const boost::asio::ip::address_v4 group = boost::asio::ip::make_address_v4(group_, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid multicast ip, error [%s]",
            error.message().c_str());
    return kStartFailed;
  }
  const boost::asio::ip::address_v4 local = boost::asio::ip::make_address_v4(ip_, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid local ip, error [%s]", error.message().c_str());
    return kStartFailed;
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_SPECIAL, "listen_address [%s]", ip_.c_str());
  socket_.set_option(boost::asio::ip::multicast::join_group(group, local), error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            "MulticastServer::Start:UDP Socket joingroup set_option error, [%s]",
            error.message().c_str());
    return kOptionFailed;
  }
  if (!self_) self_ = shared_from_this();
  std::memset(buffer_, 0, sizeof buffer_);
  ReceiveNext(self_);
  KEL_LOG(NETWORK_LAYER, LEVEL_SPECIAL, "New MulticastServer::Start() : %s:%d Started",
          group_.c_str(), port_);
  return 0;
}

int MulticastServer::Start() {
  int port = GetPort();
  return Start(port);
}

std::string MulticastServer::GetIP() { return ip_; }

std::string MulticastServer::GetInterfaceName() { return interface_name_; }

int MulticastServer::GetPort() {
  boost::mutex::scoped_lock lock(mutex_);
  return port_;
}

int MulticastServer::Stop() {
  boost::mutex::scoped_lock lock(mutex_);
  // Makes a repeated Stop, and the destructor after a Stop, a successful no-op.
  if (!socket_.is_open()) return 0;
  return LeaveAndClose();
}

int MulticastServer::LeaveAndClose() {
  boost::system::error_code error;
  boost::asio::ip::make_address_v4(group_, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid multicast ip, error [%s]",
            error.message().c_str());
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_SPECIAL, "Leaving multicast group at interface [%s]",
          interface_name_.c_str());
  struct ip_mreqn leave;
  std::memset(&leave, 0, sizeof leave);
  leave.imr_multiaddr.s_addr = inet_addr(group_.c_str());
  leave.imr_address.s_addr = inet_addr(ip_.c_str());
  leave.imr_ifindex = static_cast<int>(if_nametoindex(interface_name_.c_str()));
  if (leave.imr_ifindex == 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "MulticastServer::Stop if_nametoindex failed");
  }
  const int left =
      setsockopt(socket_.native_handle(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &leave, sizeof leave);
  if (left != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            "MulticastServer::Stop failure in leaving multicast group, error [%d]", left);
  }
  ++generation_;
  receive_pending_ = false;
  socket_.close(error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Failed to close multicast socket!, error [%s]",
            error.message().c_str());
    return kCloseFailed;
  }
  return 0;
}

void MulticastServer::CloseSocket() {
  // Completions still to come belong to the closed socket.
  ++generation_;
  receive_pending_ = false;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void MulticastServer::Reset() {
  boost::shared_ptr<MulticastServer> released;  // let go of after the lock
  boost::mutex::scoped_lock lock(mutex_);
  released.swap(self_);
}

void MulticastServer::ReceiveNext(const boost::shared_ptr<MulticastServer>& self) {
  const unsigned generation = generation_;
  socket_.async_receive_from(
      boost::asio::buffer(buffer_, kMaxDatagramLength), sender_,
      [self, generation](boost::system::error_code const& error, std::size_t bytes) {
        self->OnReceive(self, generation, error, bytes);
      });
  receive_pending_ = true;
}

void MulticastServer::OnReceive(const boost::shared_ptr<MulticastServer>& self, unsigned generation,
                                boost::system::error_code const& error, std::size_t bytes) {
  boost::shared_ptr<MulticastServer> released;  // let go of after the lock
  boost::mutex::scoped_lock lock(mutex_);
  const bool current = generation == generation_;
  if (current) receive_pending_ = false;
  if (IsClosedSocketError(error) || !current) {
    if (IsClosedSocketError(error)) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "[Multicast Server::receive_handler] Canceled [%s]",
              error.message().c_str());
    }
    // A datagram taken in before the socket was closed is not delivered.
    if (!receive_pending_) released.swap(self_);
    return;
  }
  try {
    receive_handler(error, bytes);
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception in receive_handler %s", e.what());
  }
  std::memset(buffer_, 0, sizeof buffer_);
  try {
    ReceiveNext(self);
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "MulticastServer receive failed: %s", e.what());
    released.swap(self_);
  }
}

void MulticastServer::receive_handler(boost::system::error_code const& error, std::size_t bytes) {
  if (!error && bytes > 0) {
    DispatchDatagram(DatagramServerKind::kMulticast, buffer_, bytes, message_, sender_, ip_);
  } else {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "[Multicast Server::receive_handler] Error [%s]",
            error.message().c_str());
  }
}

}  // namespace network_layer
}  // namespace kel_upnp
