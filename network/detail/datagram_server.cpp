#include "network/detail/datagram_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "log/kel_log.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::KELPrintLog;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::NETWORK_LAYER;

namespace {

bool IsClosedSocketError(boost::system::error_code const& error) {
  return error == boost::asio::error::operation_aborted ||
         error == boost::asio::error::bad_descriptor;
}

}  // namespace

DatagramServer::DatagramServer(DatagramServerKind kind, std::string const& ip,
                               std::string const& interface_name, int port,
                               boost::asio::io_service& io)
    : socket_(io),
      ip_(ip),
      interface_name_(interface_name),
      port_(port),
      kind_(kind),
      message_(boost::make_shared<utils::HTTPInfo>()),
      generation_(0),
      receive_pending_(false) {
  std::memset(buffer_, 0, sizeof buffer_);
}

DatagramServer::~DatagramServer() {}

void DatagramServer::SessionCompleted(int const&) {}

int DatagramServer::Start() {
  int port = GetPort();
  return Start(port);
}

std::string DatagramServer::GetIP() { return ip_; }

std::string DatagramServer::GetInterfaceName() { return interface_name_; }

int DatagramServer::GetPort() {
  boost::mutex::scoped_lock lock(mutex_);
  return port_;
}

void DatagramServer::Reset() {
  boost::shared_ptr<DatagramServer> released;  // let go of after the lock
  boost::mutex::scoped_lock lock(mutex_);
  released.swap(self_);
}

void DatagramServer::StartReceiving(const boost::shared_ptr<DatagramServer>& self) {
  const int on = 1;
  if (setsockopt(socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            "Datagram destinations unknown, each is taken as sent to %s: [%s]", ip_.c_str(),
            std::strerror(errno));
  }
  if (!self_) self_ = self;
  std::memset(buffer_, 0, sizeof buffer_);
  ReceiveNext(self_);
}

boost::system::error_code DatagramServer::CloseSocket() {
  ++generation_;
  receive_pending_ = false;
  boost::system::error_code error;
  socket_.close(error);
  return error;
}

void DatagramServer::ReceiveNext(const boost::shared_ptr<DatagramServer>& self) {
  const unsigned generation = generation_;
  // A wait, then recvmsg: the receive calls of Asio give no control messages.
  socket_.async_wait(boost::asio::ip::udp::socket::wait_read,
                     [self, generation](boost::system::error_code const& error) {
                       self->OnReceive(self, generation, error);
                     });
  receive_pending_ = true;
}

void DatagramServer::OnReceive(const boost::shared_ptr<DatagramServer>& self, unsigned generation,
                               boost::system::error_code const& error) {
  const bool multicast = kind_ == DatagramServerKind::kMulticast;
  boost::shared_ptr<DatagramServer> released;  // let go of after the lock
  boost::mutex::scoped_lock lock(mutex_);
  const bool current = generation == generation_;
  if (current) receive_pending_ = false;
  if (IsClosedSocketError(error) || !current) {
    if (IsClosedSocketError(error)) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
              multicast ? "[Multicast Server::receive_handler] Canceled [%s]"
                        : "[UDPServer::read_handler] Canceled [%s]",
              error.message().c_str());
    }
    // A datagram taken in before the socket was closed is not delivered.
    if (!receive_pending_) released.swap(self_);
    return;
  }
  try {
    HandleDatagram(error);
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            multicast ? "Exception in receive_handler %s" : "Exception in read_handler %s",
            e.what());
  }
  std::memset(buffer_, 0, sizeof buffer_);
  try {
    ReceiveNext(self);
  } catch (const std::exception& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            multicast ? "MulticastServer receive failed: %s" : "UDPServer receive failed: %s",
            e.what());
    released.swap(self_);
  }
}

void DatagramServer::HandleDatagram(boost::system::error_code const& error) {
  std::size_t bytes = 0;
  std::string local_ip = ip_;
  boost::system::error_code failure = error;
  if (!failure) failure = ReceiveDatagram(bytes, local_ip);
  // Ready without a datagram (one with a bad checksum, say): wait again.
  if (failure == boost::asio::error::would_block) return;
  if (!failure && bytes > 0) {
    DispatchDatagram(kind_, buffer_, bytes, message_, sender_, local_ip);
    return;
  }
  const bool multicast = kind_ == DatagramServerKind::kMulticast;
  // Logged under the name each server's handler has always had.
  KELPrintLog(multicast ? "receive_handler" : "read_handler", __LINE__, NETWORK_LAYER,
              LEVEL_ERROR,
              multicast ? "[Multicast Server::receive_handler] Error [%s]"
                        : "[UDPServer::read_handler] Error [%s]",
              failure.message().c_str());
}

boost::system::error_code DatagramServer::ReceiveDatagram(std::size_t& bytes,
                                                          std::string& local_ip) {
  iovec data = {buffer_, kMaxDatagramLength};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr message = {};
  message.msg_name = sender_.data();
  message.msg_namelen = static_cast<socklen_t>(sender_.capacity());
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t received;
  do {
    received = recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
    return boost::system::error_code(errno, boost::system::system_category());
  }
  sender_.resize(message.msg_namelen);
  bytes = static_cast<std::size_t>(received);
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr;
       part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level != IPPROTO_IP || part->cmsg_type != IP_PKTINFO) continue;
    in_pktinfo info;
    std::memcpy(&info, CMSG_DATA(part), sizeof info);
    // The kernel gives a unicast datagram's destination as its local address
    // too; for a group or broadcast one it names an address of its own, and
    // the datagram keeps the address of the server's interface.
    if (info.ipi_addr.s_addr == info.ipi_spec_dst.s_addr) {
      local_ip = boost::asio::ip::address_v4(ntohl(info.ipi_addr.s_addr)).to_string();
    }
  }
  return boost::system::error_code();
}

}  // namespace network_layer
}  // namespace kel_upnp
