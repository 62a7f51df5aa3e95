#include "network/detail/outgoing_session.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/asio/write.hpp>
#include <boost/bind/bind.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/kel_log.h"
#include "network/detail/callback_handler.h"
#include "network/detail/udp_server.h"
#include "network/ip_info.h"
#include "network/net_constants.h"
#include "network/result_codes.h"
#include "utils/http_parser.h"

namespace kel_upnp {
namespace network_layer {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::NETWORK_LAYER;

namespace {

typedef boost::lock_guard<boost::mutex> Lock;

// What the listener of an asynchronous request hears when the connection
// fails after it was made: HTTP 500 carrying UPnP error 501.
const char kActionFailedFaultResponse[] =
    "HTTP/1.0 500 Internal Server Error\r\n"
    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    "SERVER: UPnP/1.1 Orlavin Brindlex Server/1.0\r\n"
    "CONTENT-LENGTH: 418\r\n"
    "\r\n"
    "<?xml version=\"1.0\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
    "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>501</errorCode>"
    "<errorDescription>Action Failed</errorDescription></UPnPError></detail>"
    "</s:Fault></s:Body></s:Envelope>";
static_assert(sizeof(kActionFailedFaultResponse) - 1 == 564, "fault reply length");


void AppendRequest(boost::asio::streambuf& streambuf, std::string const& data) {
  streambuf.sputn(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

constexpr std::size_t OutgoingSession::kReceiveBufferSize;

OutgoingSession::OutgoingSession(boost::asio::io_service& io_service, Notify* owner,
                                 utils::Protocol const& protocol, SessionSettings const& settings)
    : tcp_socket_(io_service),
      owner_(owner),
      io_service_ptr_(&io_service),
      protocol_(utils::PROTOCOL_TCP),
      handler_id_(0),
      response_(boost::make_shared<utils::HTTPInfo>()),
      remote_address_valid_(false),
      settings_(settings),
      strand_(io_service),
      deadline_(io_service),
      reader_(settings.limits.max_reply_bytes, 0),
      client_port_(0),
      stopped_(false),
      finished_(false) {
  std::memset(recv_buffer_, 0, sizeof recv_buffer_);
  SetProtocol(protocol);
}

OutgoingSession::OutgoingSession(boost::shared_ptr<boost::asio::io_service> own_io_service,
                                 Notify* owner, utils::Protocol const& protocol,
                                 SessionSettings const& settings)
    : OutgoingSession(*own_io_service, owner, protocol, settings) {
  own_io_service_ = std::move(own_io_service);
}

OutgoingSession::~OutgoingSession() {
  stop();
  boost::system::error_code ignored;
  if (tcp_socket_.is_open()) tcp_socket_.close(ignored);
}

int OutgoingSession::Connect(std::string const& local_ip, std::string const& remote,
                             int const& port, std::string const& data) {
  if (protocol_ != utils::PROTOCOL_TCP) return SendDatagram(local_ip, remote, port, data);
  AppendRequest(request_streambuf_, data);
  return TCPConnect(remote, port);
}

int OutgoingSession::TCPConnect(std::string const& host, int const& port) {
  client_port_ = port;
  response_->SetClientPort(port);
  reader_ = ReplyReader(settings_.limits.max_reply_bytes, port);
  return StartConnect(host, port, false, &OutgoingSession::handle_connect);
}

int OutgoingSession::InitiateConnection(std::string const& host, int const& port) {
  return StartConnect(host, port, true, &OutgoingSession::connect_callback);
}

OutgoingSession::Endpoints OutgoingSession::Resolve(std::string const& host, int const& port) {
  const std::string service = boost::lexical_cast<std::string>(port);
  tcp::resolver resolver(*io_service_ptr_);
  // An address is taken as it is: the address-configured flag would refuse
  // even "127.0.0.1" where only loopback is up. Names keep the flag.
  boost::system::error_code not_numeric;
  Endpoints numeric = resolver.resolve(tcp::v4(), host, service, tcp::resolver::numeric_host,
                                       not_numeric);
  if (!not_numeric) return numeric;
  return resolver.resolve(tcp::v4(), host, service, tcp::resolver::address_configured);
}

int OutgoingSession::StartConnect(std::string const& host, int const& port, bool probe,
                                  ConnectHandler handler) {
  try {
    endpoints_ = Resolve(host, port);
    if (endpoints_.empty()) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "No address found for %s:%d", host.c_str(), port);
    } else {
      Lock lock(session_mutex_);
      if (stopped_) return NET_EXCHANGE_FAILED;
      if (!probe) {
        deadline_.expires_after(std::chrono::milliseconds(settings_.limits.deadline_ms));
        deadline_.async_wait(boost::asio::bind_executor(
            strand_, boost::bind(&OutgoingSession::OnDeadline, shared_from_this(),
                                 boost::asio::placeholders::error)));
      }
      AsyncConnect(endpoints_.begin(), handler);
      return 0;
    }
  } catch (boost::system::system_error const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", e.code().message().c_str());
  } catch (boost::bad_lexical_cast const&) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "port number is not valid");
  } catch (std::exception const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception:%s", e.what());
  } catch (...) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR,
            probe ? "Unknown Exception in InitiateConnection" : "Unknown Exception in TCPConnect");
  }
  stop();
  return NET_EXCHANGE_FAILED;
}

void OutgoingSession::AsyncConnect(EndpointIterator at, ConnectHandler handler) {
  EndpointIterator next = at;
  ++next;
  tcp_socket_.async_connect(
      *at, boost::asio::bind_executor(strand_, boost::bind(handler, shared_from_this(),
                                                           boost::asio::placeholders::error, next)));
}

bool OutgoingSession::Stopped() {
  Lock lock(session_mutex_);
  return stopped_;
}

void OutgoingSession::handle_connect(boost::system::error_code const& error,
                                     EndpointIterator next) {
  if (finished_) return;
  if (error && next == endpoints_.end()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "handle_connect exception: %s", error.message().c_str());
    Finish(false);
    return;
  }
  bool started = false;
  {
    Lock lock(session_mutex_);
    if (!stopped_ && error) {
      // Addresses are tried strictly one after another, in the resolver's order.
      boost::system::error_code close_error;
      tcp_socket_.close(close_error);
      if (close_error) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error TCP close socket failed!");
      AsyncConnect(next, &OutgoingSession::handle_connect);
      started = true;
    } else if (!stopped_) {
      boost::system::error_code option_error;
      tcp_socket_.set_option(tcp::no_delay(true), option_error);
      if (option_error) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "socket set_option failed for tcp::no_delay, [%s]!",
                option_error.message().c_str());
      }
      try {
        response_->SetClientIpAddress(tcp_socket_.remote_endpoint().address().to_string());
      } catch (std::exception const& e) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception in handle_connect: %s", e.what());
      } catch (...) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Unknown Exception in handle_connect");
      }
      boost::asio::async_write(
          tcp_socket_, request_streambuf_,
          boost::asio::bind_executor(strand_, boost::bind(&OutgoingSession::CallbackWrite,
                                                          shared_from_this(),
                                                          boost::asio::placeholders::error)));
      started = true;
    }
  }
  if (!started) Finish(false);
}

void OutgoingSession::CallbackWrite(boost::system::error_code const& error) {
  if (finished_) return;
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", error.message().c_str());
    Finish(false);
    return;
  }
  bool known = true;
  {
    Lock lock(session_mutex_);
    try {
      response_->SetMyIpAddress(tcp_socket_.local_endpoint().address().to_string());
    } catch (std::exception const& e) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", e.what());
      known = false;
    }
  }
  if (!known) {
    Finish(false);
    return;
  }
  ReadNext();
}

void OutgoingSession::ReadNext() {
  bool started = false;
  {
    Lock lock(session_mutex_);
    if (!stopped_) {
      std::memset(recv_buffer_, 0, sizeof recv_buffer_);
      tcp_socket_.async_read_some(
          boost::asio::buffer(recv_buffer_, sizeof recv_buffer_),
          boost::asio::bind_executor(
              strand_, boost::bind(&OutgoingSession::CallbackRead, shared_from_this(),
                                   boost::asio::placeholders::error,
                                   boost::asio::placeholders::bytes_transferred)));
      started = true;
    }
  }
  if (!started) Finish(false);
}

void OutgoingSession::CallbackRead(boost::system::error_code const& error, std::size_t bytes) {
  if (finished_) return;
  // Cancelled, timed out or shut down: whatever the read brought is not a reply.
  if (Stopped()) {
    Finish(false);
    return;
  }
  if (!error && bytes > 0) {
    switch (reader_.Feed(recv_buffer_, static_cast<unsigned>(bytes), response_)) {
      case ReplyReader::kMore:
        ReadNext();
        return;
      case ReplyReader::kComplete:
        Finish(true);
        return;
      case ReplyReader::kTooLong:
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Reply to request %d exceeds %llu bytes", get_handler_id(),
                static_cast<unsigned long long>(settings_.limits.max_reply_bytes));
        Finish(false);
        return;
      case ReplyReader::kParseError: {
        std::string start_line;
        if (response_->GetStartLine(start_line) != 0 || start_line.empty()) start_line = "\"\"";
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "PARSER FAILURE for data %.*s and start line is %s",
                static_cast<int>(bytes), recv_buffer_, start_line.c_str());
        Finish(false);
        return;
      }
    }
  }
  if (!error || error == boost::asio::error::eof) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "Bytes Read is Equal to 0 and End of File Error Recieved");
    Finish(true);
    return;
  }
  response_->CleanInfo();
  response_->SetClientPort(client_port_);
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "CallbackRead: %s", error.message().c_str());
  std::string fault(kActionFailedFaultResponse, sizeof(kActionFailedFaultResponse) - 1);
  const utils::FeedResult fed =
      utils::HTTPParser::Feed(&fault[0], static_cast<unsigned>(fault.size()), response_);
  Finish(fed.outcome == utils::FeedResult::kComplete);
}

void OutgoingSession::OnDeadline(boost::system::error_code const& error) {
  if (error == boost::asio::error::operation_aborted || finished_) return;
  KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Request %d got no complete reply within %d ms",
          get_handler_id(), settings_.limits.deadline_ms);
  Finish(false);
  stop();
}

void OutgoingSession::Finish(bool deliver) {
  if (finished_) return;
  finished_ = true;
  {
    Lock lock(session_mutex_);
    boost::system::error_code ignored;
    deadline_.cancel(ignored);
  }
  const int id = get_handler_id();
  CallBackHandler* hub = CallBackHandler::GetInstance();
  if (deliver) {
    if (hub->InvokeResponseHandler(id, response_) != 0) {
      KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Invocation of Response Handler failed.");
    }
  } else {
    hub->UnRegisterResponseListener(id);
  }
  if (owner_ != nullptr) owner_->SessionCompleted(id);
}

void OutgoingSession::connect_callback(boost::system::error_code const& error,
                                       EndpointIterator next) {
  Lock lock(session_mutex_);
  if (!error) {
    // The connection stays open until the probe stops the session.
    remote_address_valid_ = true;
    return;
  }
  if (stopped_) return;
  if (next == endpoints_.end()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "connect_callback: %s", error.message().c_str());
    return;
  }
  boost::system::error_code close_error;
  tcp_socket_.close(close_error);
  if (close_error) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error TCP close socket failed!");
  AsyncConnect(next, &OutgoingSession::connect_callback);
}

void OutgoingSession::SetProtocol(utils::Protocol const& protocol) {
  Lock lock(session_mutex_);
  protocol_ = protocol;
  if (protocol_ == utils::PROTOCOL_TCP || !tcp_socket_.is_open()) return;
  boost::system::error_code error;
  tcp_socket_.close(error);
  if (error) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Error in closing TCP socket!");
}

void OutgoingSession::stop() {
  Lock lock(session_mutex_);
  stopped_ = true;
  if (protocol_ != utils::PROTOCOL_TCP || !tcp_socket_.is_open()) return;
  try {
    boost::system::error_code error;
    // Linger 0: the close resets the connection at once.
    tcp_socket_.set_option(boost::asio::socket_base::linger(true, 0), error);
    if (error) {
      KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "socket set_option failed for linger, [%s]!",
              error.message().c_str());
    }
    tcp_socket_.shutdown(tcp::socket::shutdown_both, error);
    if (error) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "TCP Socket shutdown error, possibly shutdown already!");
    }
    tcp_socket_.close(error);
    if (error) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "TCP Socket close error, possibly closed already!");
  } catch (std::exception const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", e.what());
  }
}

void OutgoingSession::set_handler_id(int const& id) { handler_id_ = id; }

int OutgoingSession::get_handler_id() const { return handler_id_; }

bool OutgoingSession::IsRemoteAddressValid() {
  Lock lock(session_mutex_);
  return remote_address_valid_;
}

void OutgoingSession::OnSyncRequestTimeOut(int, void* session) {
  KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "sync request timed out!");
  static_cast<OutgoingSession*>(session)->stop();
}

// Blocking request ---------------------------------------------------------

template <typename Start>
boost::system::error_code OutgoingSession::RunOne(Start start) {
  boost::system::error_code outcome = boost::asio::error::would_block;
  {
    Lock lock(session_mutex_);
    if (stopped_) return boost::asio::error::operation_aborted;
    start(outcome);
  }
  // The completion runs here, on the calling thread; a stop() from another
  // thread aborts the operation and so ends the run.
  io_service_ptr_->restart();
  io_service_ptr_->run();
  return outcome;
}

boost::system::error_code OutgoingSession::SyncConnect(tcp::endpoint const& endpoint) {
  boost::system::error_code result = RunOne([&](boost::system::error_code& outcome) {
    boost::system::error_code ignored;
    if (tcp_socket_.is_open()) tcp_socket_.close(ignored);
    tcp_socket_.open(tcp::v4(), outcome);
    if (outcome) return;
    outcome = boost::asio::error::would_block;
    tcp_socket_.async_connect(endpoint,
                              [&outcome](boost::system::error_code const& error) { outcome = error; });
  });
  if (!result) {
    Lock lock(session_mutex_);
    boost::system::error_code option_error;
    tcp_socket_.set_option(tcp::no_delay(true), option_error);
    if (option_error) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "socket set_option failed for tcp::no_delay, [%s]!",
              option_error.message().c_str());
    }
  }
  return result;
}

boost::system::error_code OutgoingSession::SyncWrite() {
  return RunOne([&](boost::system::error_code& outcome) {
    boost::asio::async_write(tcp_socket_, request_streambuf_,
                             [&outcome](boost::system::error_code const& error, std::size_t) {
                               outcome = error;
                             });
  });
}

boost::system::error_code OutgoingSession::SyncRead(std::size_t& bytes) {
  bytes = 0;
  return RunOne([&](boost::system::error_code& outcome) {
    std::memset(recv_buffer_, 0, sizeof recv_buffer_);
    tcp_socket_.async_read_some(boost::asio::buffer(recv_buffer_, sizeof recv_buffer_),
                                [&outcome, &bytes](boost::system::error_code const& error,
                                                   std::size_t count) {
                                  outcome = error;
                                  bytes = count;
                                });
  });
}

int OutgoingSession::SyncRequest(std::string const& host, int const& port,
                                 std::string const& data,
                                 boost::shared_ptr<utils::HTTPInfo>& response) {
  bool connected = false;
  try {
    const Endpoints endpoints = Resolve(host, port);
    for (const tcp::resolver::results_type::value_type& entry : endpoints) {
      if (!SyncConnect(entry.endpoint())) {
        connected = true;
        break;
      }
      if (Stopped()) break;
    }
  } catch (boost::system::system_error const& e) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", e.code().message().c_str());
    return NET_EXCHANGE_FAILED;
  } catch (boost::bad_lexical_cast const&) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid port number");
    return NET_EXCHANGE_FAILED;
  } catch (...) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Unknown exception caught!");
    return NET_EXCHANGE_FAILED;
  }
  if (!connected) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "network layer connect failed.");
    return NET_EXCHANGE_FAILED;
  }
  return SendAndRecv(data, response);
}

int OutgoingSession::SendAndRecv(std::string const& data,
                                 boost::shared_ptr<utils::HTTPInfo>& response) {
  if (!response) response = boost::make_shared<utils::HTTPInfo>();
  int port = 0;
  response->GetClientPort(port);
  reader_ = ReplyReader(settings_.limits.max_reply_bytes, port);
  AppendRequest(request_streambuf_, data);
  const boost::system::error_code write_error = SyncWrite();
  if (write_error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception:%s", write_error.message().c_str());
    return NET_SOCKET_FAILED;
  }
  // Reads until the reply is complete, the server closes, or the guard stops
  // the session.
  for (;;) {
    std::size_t bytes = 0;
    const boost::system::error_code error = SyncRead(bytes);
    // The guard's shutdown may read as the end of the stream: still a failure.
    if (error == boost::asio::error::eof && !Stopped()) return 0;
    if (error) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Failed to read sync tcp response");
      return NET_SOCKET_FAILED;
    }
    switch (reader_.Feed(recv_buffer_, static_cast<unsigned>(bytes), response)) {
      case ReplyReader::kMore:
        break;
      case ReplyReader::kComplete:
        return 0;
      case ReplyReader::kTooLong:
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Sync reply exceeds %llu bytes",
                static_cast<unsigned long long>(settings_.limits.max_reply_bytes));
        return NET_REPLY_UNPARSABLE;
      case ReplyReader::kParseError:
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "HTTP Parsing failed");
        return NET_REPLY_UNPARSABLE;
    }
  }
}

// Datagrams ------------------------------------------------------------------

int OutgoingSession::SendDatagram(std::string const& local_ip, std::string const& remote,
                                  int const& port, std::string const& data) {
  boost::system::error_code error;
  const boost::asio::ip::address_v4 remote_address =
      boost::asio::ip::make_address_v4(remote, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid remote ip");
    return NET_EXCHANGE_FAILED;
  }
  const udp::endpoint to(remote_address, static_cast<unsigned short>(port));
  const int id = get_handler_id();
  const int server_port = local_ip == kAnyAddress ? 0 : ServerPortOf(local_ip);
  // From a running server's port only through its own socket: no second
  // socket on the port can take what is sent to the server.
  if (server_port != 0) {
    const boost::shared_ptr<UDPServer> server =
        settings_.Routes()->FindUdpServer(local_ip, server_port);
    if (server && server->SendFromPort(server_port, to, data, error)) {
      if (!error) return 0;
      KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "send_to failed for session id %d", id);
      return NET_EXCHANGE_FAILED;
    }
  }
  udp::socket socket(*io_service_ptr_);
  socket.open(udp::v4(), error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "socket open failed for session id %d", id);
    return NET_EXCHANGE_FAILED;
  }
  boost::system::error_code ignored;
  socket.set_option(boost::asio::socket_base::reuse_address(true), error);
  if (error) {
    socket.close(ignored);
    KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "setsockopt failed for session id %d", id);
    return NET_EXCHANGE_FAILED;
  }
  if (local_ip != kAnyAddress && BindSource(socket, local_ip, server_port) != 0) {
    socket.close(ignored);
    KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "UDPBind failed for session id %d", id);
    return NET_EXCHANGE_FAILED;
  }
  socket.send_to(boost::asio::buffer(data), to, 0, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "send_to failed for session id %d", id);
    socket.close(ignored);
    return NET_EXCHANGE_FAILED;
  }
  socket.close(error);
  if (error) KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "close failed for session id %d", id);
  return 0;
}

bool OutgoingSession::BindOnce(udp::socket& socket, boost::asio::ip::address_v4 const& address,
                               int port, boost::system::error_code& error) {
  if (!IsValidPort(port)) {
    error = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    return false;
  }
  socket.bind(udp::endpoint(address, static_cast<unsigned short>(port)), error);
  return !error;
}

int OutgoingSession::UDPBind(udp::socket& socket, std::string const& local_ip) {
  return BindSource(socket, local_ip, ServerPortOf(local_ip));
}

int OutgoingSession::ServerPortOf(std::string const& local_ip) {
  std::list<boost::shared_ptr<IpInfo>> servers;
  if (settings_.Routes()->GetConfiguredUdpPorts(servers) != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "GetConfiguredUdpPorts failed!");
  }
  // The last entry of the interface wins.
  int server_port = 0;
  for (const boost::shared_ptr<IpInfo>& server : servers) {
    if (server && server->ip_address == local_ip) server_port = server->port;
  }
  return server_port;
}

int OutgoingSession::BindSource(udp::socket& socket, std::string const& local_ip,
                                int candidate) {
  boost::system::error_code error;
  const boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(local_ip, error);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", error.message().c_str());
    return NET_EXCHANGE_FAILED;
  }
  if (candidate != 0) {
    if (BindOnce(socket, address, candidate, error)) return 0;
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", error.message().c_str());
    return NET_EXCHANGE_FAILED;
  }
  for (int port = kFirstFallbackSourcePort;
       port < kFirstFallbackSourcePort + kFallbackSourcePortCount; ++port) {
    if (BindOnce(socket, address, port, error)) return 0;
    KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Warning: %s", error.message().c_str());
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Warning sending multicast in WiFiDirect network may be failed");
  // Still from the interface's own address, so that it leaves that interface.
  if (BindOnce(socket, address, 0, error)) {
    boost::system::error_code ignored;
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "No source port of %d to %d free on %s, sending from port %u",
            kFirstFallbackSourcePort, kFirstFallbackSourcePort + kFallbackSourcePortCount - 1,
            local_ip.c_str(), static_cast<unsigned>(socket.local_endpoint(ignored).port()));
    return 0;
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception: %s", error.message().c_str());
  return NET_EXCHANGE_FAILED;
}

}  // namespace network_layer
}  // namespace kel_upnp
