// Requests per second on loopback with 64 concurrent connections, each
// carrying one GET and a fixed 2 KiB reply, as the description server sees
// them: the TCP server with its sessions, the parser and the dispatch hub,
// beside a bare Boost.Asio server that only finds the end of the head and
// writes the same reply. Failed requests are counted, and must be none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "bench/ratio_reporter.h"
#include "network/detail/callback_handler.h"
#include "network/detail/tcp_server.h"
#include "network/net_constants.h"
#include "network/network_layer.h"

namespace {

using boost::asio::ip::tcp;
using kel_upnp::network_layer::LOOPBACK_ADDRESS;

constexpr int kConnections = 64;
// With 64 clients this makes 3,200 requests per iteration, which is what one reported time stands
// for.
constexpr int kRequestsPerConnection = 50;  // per iteration
constexpr int kServerThreads = 3;            // as the TCP io_service runs
constexpr char kRequest[] =
    "GET /description.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\nUSER-AGENT: bench\r\n\r\n";

const std::string& Reply() {
  static const std::string reply = [] {
    const std::string head_start = "HTTP/1.1 200 OK\r\nCONTENT-TYPE: text/xml\r\nCONTENT-LENGTH: ";
    // The body fills what the head leaves of 2,048 bytes. The opening text has 57 characters, so
    // the body gets 2048 - 57 - 4 - 4 = 1983, and that number does have the four digits allowed
    // for it.
    const std::size_t body = 2048 - head_start.size() - 4 - 4;  // 4 digits, CR LF CR LF
    return head_start + std::to_string(body) + "\r\n\r\n" + std::string(body, 'x');
  }();
  return reply;
}

// The io_service of a server and the threads that run it.
class ServerThreads {
 public:
  // The work object keeps run() from returning while no handler is pending. Without it the threads
  // could end before the server has queued its first accept.
  ServerThreads() : work_(new boost::asio::io_service::work(io_)) {
    for (int i = 0; i < kServerThreads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServerThreads() {
    work_.reset();
    // stop() makes the threads return even when handlers are still queued, so the joins do not
    // wait on open connections. Servers using io() must be gone before this object is.
    io_.stop();
    for (std::thread& thread : threads_) thread.join();
  }
  boost::asio::io_service& io() { return io_; }

 private:
  // Declared first because work_ is built on it, and so destroyed last of the three.
  boost::asio::io_service io_;
  std::unique_ptr<boost::asio::io_service::work> work_;
  std::vector<std::thread> threads_;
};

// One GET, read to the end of the stream; true when the reply came whole.
bool OneRequest(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
            ::send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) ==
                static_cast<ssize_t>(sizeof(kRequest) - 1);
  std::string got;
  char buffer[4096];
  while (ok) {
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero means the peer closed in an orderly way, and the loop ends with success. A negative
      // result other than an interrupted call, such as a reset, makes the request fail.
      ok = n == 0;
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Compared byte for byte, so a truncated or altered reply counts as failed just like a broken
  // connection.
  return ok && got == Reply();
}

// kConnections clients at once, each making its requests one after another.
void RunClients(benchmark::State& state, int port) {
  std::atomic<long> failed(0);
  for (auto _ : state) {
    // The threads are created and joined within the timed loop, at the same cost for both servers.
    // An iteration lasts until its slowest client is done.
    std::vector<std::thread> clients;
    for (int c = 0; c < kConnections; ++c) {
      clients.emplace_back([&] {
        for (int r = 0; r < kRequestsPerConnection; ++r) {
          if (!OneRequest(port)) ++failed;
        }
      });
    }
    for (std::thread& client : clients) client.join();
  }
  state.SetItemsProcessed(state.iterations() * kConnections * kRequestsPerConnection);
  // Failures are added up over all iterations and only reported; they do not stop the run, so the
  // counter must be looked at before the ratio is trusted.
  state.counters["failed"] = static_cast<double>(failed.load());
}

// Answers every request with the fixed reply, from the hub's worker.
class FixedReplyListener : public kel_upnp::network_layer::TCPRequestListener {
 public:
  void OnTCPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo>,
                            void* session_context) override {
    // Allocated for each request because a successful SendResponsePacket takes the string over. On
    // a non-zero result it still belongs to the caller and is deleted here.
    std::string* reply = new std::string(Reply());
    if (kel_upnp::network_layer::SendResponsePacket(reply, static_cast<int>(reply->size()),
                                                    session_context) != 0) {
      delete reply;
    }
  }
};

// The library may call this function several times while it looks for an iteration count, so every
// step has to be undone by the end: the hub is started and destroyed, and the fixed port is taken
// and released, on each call.
void BM_TCPServerWithHub(benchmark::State& state) {
  using namespace kel_upnp::network_layer;
  CallBackHandler::GetInstance()->StartCallbackThreads();
  int id = 0;
  RegisterTCPRequestListener({"GET"}, boost::make_shared<FixedReplyListener>(), id);
  {
    // The inner scope ends before the hub is destroyed. By then the server has been stopped and
    // the io threads joined, so no session can still pass a request to the hub.
    ServerThreads threads;
    boost::shared_ptr<TCPServer> server = boost::make_shared<TCPServer>(LOOPBACK_ADDRESS, "lo", threads.io());
    int port = 18387;
    if (server->Start(port) != 0) {
      state.SkipWithError("no port to listen on");
    } else {
      RunClients(state, port);
    }
    server->Stop();
    server->Reset();
  }
  CallBackHandler::DestroyInstance();
}
BENCHMARK(BM_TCPServerWithHub)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The peer: find the end of the head, write the reply, close.
class BareConnection : public boost::enable_shared_from_this<BareConnection> {
 public:
  explicit BareConnection(boost::asio::io_service& io) : socket_(io) {}
  tcp::socket& socket() { return socket_; }
  void Read() {
    boost::shared_ptr<BareConnection> self = shared_from_this();
    socket_.async_read_some(boost::asio::buffer(buffer_), [self](boost::system::error_code e, std::size_t n) {
      if (e) return;
      self->head_.append(self->buffer_, n);
      // A head may arrive in several reads, so the text is collected in head_ and searched again
      // each time. One operation is pending at a time, which is why no lock is needed with three
      // io threads.
      if (self->head_.find("\r\n\r\n") == std::string::npos) return self->Read();
      // The buffer only refers to the string, which is static and so outlives the asynchronous
      // write.
      boost::asio::async_write(self->socket_, boost::asio::buffer(Reply()),
                               [self](boost::system::error_code, std::size_t) {
                                 boost::system::error_code ignored;
                                 self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
                                 // Closing is what ends the client's read loop. The forms taking
                                 // an error code are used because a client that has already left
                                 // must not raise an exception on an io thread.
                                 self->socket_.close(ignored);
                               });
    });
  }

 private:
  tcp::socket socket_;
  char buffer_[8192];
  std::string head_;
};

class BareServer {
 public:
  explicit BareServer(boost::asio::io_service& io) : io_(io), acceptor_(io) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    // Port 0 lets the system choose, and port() reads the choice from the open acceptor, so it has
    // to be called before Stop.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen(128);
    Accept();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  void Stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  void Accept() {
    boost::shared_ptr<BareConnection> connection = boost::make_shared<BareConnection>(io_);
    acceptor_.async_accept(connection->socket(), [this, connection](boost::system::error_code e) {
      // Closing the acceptor ends the pending accept with this error. The handler returns without
      // touching the server, and no new accept is queued. After any other error the loop carries
      // on with the next connection.
      if (e == boost::asio::error::operation_aborted) return;
      if (!e) connection->Read();
      Accept();
    });
  }

  boost::asio::io_service& io_;
  tcp::acceptor acceptor_;
};

void BM_BareAsioPeer(benchmark::State& state) {
  ServerThreads threads;
  // Declared after the threads, so it is destroyed before the io_service its acceptor belongs to.
  BareServer server(threads.io());
  RunClients(state, server.port());
  server.Stop();
}
BENCHMARK(BM_BareAsioPeer)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  return kel_bench::RunAndPrintRatios(
      argc, argv, "ratio of times per round of requests (below 1: this library is faster)",
      [](const kel_bench::RatioReporter& reporter) {
        reporter.PrintRatio("TCP server with the hub / bare Asio server", "BM_TCPServerWithHub",
                            "BM_BareAsioPeer");
      });
}
