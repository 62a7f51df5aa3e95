#include "network/datagram_server.h"

#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <cstring>
#include <exception>

#include "log/kel_log.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::KELPrintLog;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::NETWORK_LAYER;

namespace {

// Closing a socket completes its outstanding wait with operation_aborted; a wait begun on a socket
// that is not open fails with bad_descriptor.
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

// GetPort gives the lock back before Start(port) runs: mutex_ is not recursive, so holding it
// across the call would deadlock a Start that locks it too.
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
  // If self_ is the last reference, dropping it destroys the server and its mutex, which must not
  // happen while the lock is held. Locals are destroyed in reverse order, so this one goes after
  // the unlock.
  boost::shared_ptr<DatagramServer> released;  // let go of after the lock
  boost::mutex::scoped_lock lock(mutex_);
  released.swap(self_);
}

void DatagramServer::StartReceiving(const boost::shared_ptr<DatagramServer>& self) {
  if (!self_) self_ = self;
  std::memset(buffer_, 0, sizeof buffer_);
  ReceiveNext(self_);
}

boost::system::error_code DatagramServer::CloseSocket() {
  // Cancelling cannot recall a completion already queued with success. With a wait issued at
  // generation 0, this makes the count 1, and OnReceive sees 0 != 1 and drops it.
  ++generation_;
  receive_pending_ = false;
  boost::system::error_code error;
  socket_.close(error);
  return error;
}

void DatagramServer::ReceiveNext(const boost::shared_ptr<DatagramServer>& self) {
  const unsigned generation = generation_;
  socket_.async_receive_from(
      boost::asio::buffer(buffer_, kMaxDatagramLength), sender_,
      [self, generation](boost::system::error_code const& error, std::size_t bytes) {
        self->OnReceive(self, generation, error, bytes);
      });
  receive_pending_ = true;
}

void DatagramServer::OnReceive(const boost::shared_ptr<DatagramServer>& self, unsigned generation,
                               boost::system::error_code const& error, std::size_t bytes) {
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
    HandleDatagram(error, bytes);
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

void DatagramServer::HandleDatagram(boost::system::error_code const& error, std::size_t bytes) {
  if (!error && bytes > 0) {
    DispatchDatagram(kind_, buffer_, bytes, message_, sender_, ip_);
    return;
  }
  const bool multicast = kind_ == DatagramServerKind::kMulticast;
  // Logged under the name each server's handler has always had.
  KELPrintLog(multicast ? "receive_handler" : "read_handler", __LINE__, NETWORK_LAYER,
              LEVEL_ERROR,
              multicast ? "[Multicast Server::receive_handler] Error [%s]"
                        : "[UDPServer::read_handler] Error [%s]",
              error.message().c_str());
}

}  // namespace network_layer
}  // namespace kel_upnp
