// One exchange the network layer starts on its own: an HTTP request over TCP
// (asynchronous or blocking), one datagram, or one reachability probe.
#ifndef KEL_NETWORK_DETAIL_OUTGOING_SESSION_H
#define KEL_NETWORK_DETAIL_OUTGOING_SESSION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "network/detail/reply_reader.h"
#include "network/detail/server_notify.h"
#include "network/ip_info.h"
#include "network/net_info.h"
#include "utils/http_info.h"
#include "utils/protocol.h"

namespace kel_upnp {
namespace network_layer {

class UDPServer;

// An asynchronous exchange ends as a failure this long after its connect
// started; a server that accepts and never answers holds no socket for ever.
constexpr int kExchangeDeadlineMs = 30000;
// The guard of a blocking exchange.
constexpr int kSyncRequestGuardMs = 30000;
// Bytes an exchange reads from its server, interim replies included.
constexpr std::uint64_t kMaxReplyBytes = 64 * 1024;

// SSDP datagrams leave an interface without a unicast UDP server from the
// first of these ports that binds.
constexpr int kFirstFallbackSourcePort = 3955;
constexpr int kFallbackSourcePortCount = 50;

struct ExchangeLimits {
  int deadline_ms = kExchangeDeadlineMs;
  int sync_guard_ms = kSyncRequestGuardMs;
  std::uint64_t max_reply_bytes = kMaxReplyBytes;
};

// What the outgoing side asks of the rest of the layer; tests lay it out
// themselves.
class OutgoingRoutes {
 public:
  virtual ~OutgoingRoutes() {}
  // Appends an entry (interface address, bound port) per running unicast UDP
  // server. 0, or non-zero when there is none or no server manager; out may
  // still have been filled.
  virtual int GetConfiguredUdpPorts(std::list<boost::shared_ptr<IpInfo>>& out) = 0;
  // Appends the interfaces that are up and selected; false without the
  // interface list.
  virtual bool GetActiveSelectedNetworkInterfaces(std::vector<NetInfo>* out) = 0;
  // The unicast UDP server of that address and port, if there is one; a
  // datagram from its port leaves through its socket while it runs.
  virtual boost::shared_ptr<UDPServer> FindUdpServer(std::string const& ip, int port) = 0;
};

// The layer's own answers: the server manager and the interface list.
boost::shared_ptr<OutgoingRoutes> LayerRoutes();

struct SessionSettings {
  ExchangeLimits limits;
  // Empty: LayerRoutes().
  boost::shared_ptr<OutgoingRoutes> routes;

  boost::shared_ptr<OutgoingRoutes> Routes() const { return routes ? routes : LayerRoutes(); }
};

class OutgoingSession : public boost::enable_shared_from_this<OutgoingSession> {
 public:
  static constexpr std::size_t kReceiveBufferSize = 8192;

  // Held by boost::shared_ptr: the completions keep their session alive.
  OutgoingSession(boost::asio::io_service& io_service, Notify* owner,
                  utils::Protocol const& protocol,
                  SessionSettings const& settings = SessionSettings());
  // A session on an io_service of its own, which only SyncRequest runs, on
  // the calling thread; the session keeps it until its sockets are gone.
  OutgoingSession(boost::shared_ptr<boost::asio::io_service> own_io_service, Notify* owner,
                  utils::Protocol const& protocol,
                  SessionSettings const& settings = SessionSettings());
  ~OutgoingSession();
  OutgoingSession(const OutgoingSession&) = delete;
  OutgoingSession& operator=(const OutgoingSession&) = delete;

  // TCP: starts the asynchronous request `data` to remote:port (local_ip is
  // ignored); 0 once the connect is under way. UDP: sends `data` as one
  // datagram from local_ip ("INADDR_ANY": any address and port), at once.
  int Connect(std::string const& local_ip, std::string const& remote, int const& port,
              std::string const& data);
  int TCPConnect(std::string const& host, int const& port);
  // The connect of a reachability probe.
  int InitiateConnection(std::string const& host, int const& port);
  // The blocking request, on the calling thread, for a session on an
  // io_service of its own; the reply is parsed into
  // response (made when empty). 0, 2000 (no connection), 2004 (write or read
  // failed), 2009 (the reply does not parse or is too long).
  int SyncRequest(std::string const& host, int const& port, std::string const& data,
                  boost::shared_ptr<utils::HTTPInfo>& response);
  int SendAndRecv(std::string const& data, boost::shared_ptr<utils::HTTPInfo>& response);
  // Binds a datagram socket to local_ip and the source port of its interface.
  int UDPBind(boost::asio::ip::udp::socket& socket, std::string const& local_ip);

  void SetProtocol(utils::Protocol const& protocol);
  // Resets and closes the connection; a pending operation ends aborted, and
  // the exchange ends without a reply. Any thread.
  void stop();
  void set_handler_id(int const& id);
  int get_handler_id() const;
  bool IsRemoteAddressValid();
  int GetSessionType() const { return 2; }

  // Guard of a blocking request: stops the session (a TimerExpiryCallback).
  static void OnSyncRequestTimeOut(int timer_id, void* session);

 private:
  typedef boost::asio::ip::tcp::resolver::results_type Endpoints;
  typedef Endpoints::const_iterator EndpointIterator;
  typedef void (OutgoingSession::*ConnectHandler)(boost::system::error_code const&,
                                                   EndpointIterator);

  // TCPConnect and InitiateConnection; `probe` leaves out the reply's port.
  int StartConnect(std::string const& host, int const& port, bool probe,
                   ConnectHandler handler);
  Endpoints Resolve(std::string const& host, int const& port);
  // session_mutex_ held.
  void AsyncConnect(EndpointIterator at, ConnectHandler handler);
  bool Stopped();

  void handle_connect(boost::system::error_code const& error, EndpointIterator next);
  void connect_callback(boost::system::error_code const& error, EndpointIterator next);
  void CallbackWrite(boost::system::error_code const& error);
  void CallbackRead(boost::system::error_code const& error, std::size_t bytes);
  void OnDeadline(boost::system::error_code const& error);
  void ReadNext();
  // Ends the exchange once: hands the reply to the hub or forgets its pending
  // context, then tells the owner. Never with session_mutex_ held.
  void Finish(bool deliver);

  // The blocking steps: start one operation, then run the session's own
  // io_service on the calling thread until it completes. stop() from any
  // thread aborts it.
  boost::system::error_code SyncConnect(boost::asio::ip::tcp::endpoint const& endpoint);
  boost::system::error_code SyncWrite();
  boost::system::error_code SyncRead(std::size_t& bytes);
  template <typename Start>
  boost::system::error_code RunOne(Start start);

  int SendDatagram(std::string const& local_ip, std::string const& remote, int const& port,
                   std::string const& data);
  // The port of the interface's unicast UDP server as the routes give it; 0
  // when it has none.
  int ServerPortOf(std::string const& local_ip);
  // UDPBind with the server port already looked up.
  int BindSource(boost::asio::ip::udp::socket& socket, std::string const& local_ip,
                 int candidate);
  bool BindOnce(boost::asio::ip::udp::socket& socket, boost::asio::ip::address_v4 const& address,
                int port, boost::system::error_code& error);

  // Destroyed last.
  boost::shared_ptr<boost::asio::io_service> own_io_service_;
  char recv_buffer_[kReceiveBufferSize];
  boost::asio::streambuf request_streambuf_;
  // tcp_socket_, deadline_, stopped_ and remote_address_valid_: held while a
  // socket operation starts and while the socket is stopped.
  boost::mutex session_mutex_;
  boost::asio::ip::tcp::socket tcp_socket_;
  Notify* const owner_;
  boost::asio::io_service* const io_service_ptr_;
  utils::Protocol protocol_;
  std::atomic<int> handler_id_;
  boost::shared_ptr<utils::HTTPInfo> response_;
  bool remote_address_valid_;  // session_mutex_

  const SessionSettings settings_;
  // Completions and the deadline of an asynchronous exchange never overlap.
  boost::asio::io_service::strand strand_;
  boost::asio::steady_timer deadline_;  // session_mutex_
  Endpoints endpoints_;
  ReplyReader reader_;
  int client_port_;
  bool stopped_;   // session_mutex_
  bool finished_;  // on the strand
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
