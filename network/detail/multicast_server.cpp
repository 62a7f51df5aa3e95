#include "network/detail/multicast_server.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>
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

MulticastServer::MulticastServer(std::string const& ip, std::string const& interface_name,
                                 std::string const& group, int port, boost::asio::io_service& io)
    : DatagramServer(DatagramServerKind::kMulticast, ip, interface_name, port, io),
      group_(group) {}

MulticastServer::~MulticastServer() {
  try {
    Stop();
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "MulticastServer::~MulticastServer: %s", e.what());
  }
}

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
    return NET_SOCKET_FAILED;
  }
  int result = NET_START_FAILED;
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
    return NET_SOCKET_SETUP_FAILED;
  }
  // By default Linux hands every socket on the port the datagrams of every
  // group any socket joined, on any interface: one search would be answered
  // by each server, some with an address the searcher cannot reach.
  const int all = 0;
  if (setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            "MulticastServer::Start:UDP Socket multicast_all set_option error, [%s]",
            LastError().message().c_str());
    return NET_SOCKET_SETUP_FAILED;
  }
  if (!IsValidPort(port_)) {
    error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  } else {
    socket_.bind(
        udp::endpoint(boost::asio::ip::address_v4::any(), static_cast<unsigned short>(port_)),
        error);
  }
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "MulticastServer::Start:UDP Socket bind error, [%s]",
            error.message().c_str());
    return NET_START_FAILED;
  }
  const boost::asio::ip::address_v4 group = boost::asio::ip::make_address_v4(group_, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid multicast ip, error [%s]",
            error.message().c_str());
    return NET_START_FAILED;
  }
  const boost::asio::ip::address_v4 local = boost::asio::ip::make_address_v4(ip_, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid local ip, error [%s]", error.message().c_str());
    return NET_START_FAILED;
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "listen_address [%s]", ip_.c_str());
  socket_.set_option(boost::asio::ip::multicast::join_group(group, local), error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            "MulticastServer::Start:UDP Socket joingroup set_option error, [%s]",
            error.message().c_str());
    return NET_SOCKET_SETUP_FAILED;
  }
  StartReceiving(shared_from_this());
  KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "New MulticastServer::Start() : %s:%d Started",
          group_.c_str(), port_);
  return 0;
}

int MulticastServer::Stop() {
  boost::mutex::scoped_lock lock(mutex_);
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
  KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "Leaving multicast group at interface [%s]",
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
  error = CloseSocket();
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Failed to close multicast socket!, error [%s]",
            error.message().c_str());
    return NET_SOCKET_FAILED;
  }
  return 0;
}

}  // namespace network_layer
}  // namespace kel_upnp
