// Around the TCP server and its sessions: an io_service with its own threads,
// a blocking loopback client, listeners that keep or answer requests, and the
// process's descriptor and heap figures.
#ifndef KEL_TESTS_NETWORK_TCP_TEST_SUPPORT_H
#define KEL_TESTS_NETWORK_TCP_TEST_SUPPORT_H

#include <dirent.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "network/detail/callback_handler.h"
#include "network/detail/server_notify.h"
#include "network/net_constants.h"
#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "utils/http_info.h"

namespace kel_test {

// The io_service of the servers under test, run by its own threads, as the
// server manager runs its TCP one with 3.
class IoThreads {
 public:
  explicit IoThreads(int count = 3) : work_(new boost::asio::io_service::work(io_)) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() { Stop(); }
  boost::asio::io_service& io() { return io_; }
  std::vector<std::thread>& threads() { return threads_; }
  // Lets the pending completions run out, then joins.
  void Stop() {
    work_.reset();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  boost::asio::io_service io_;
  std::unique_ptr<boost::asio::io_service::work> work_;
  std::vector<std::thread> threads_;
};

// A session owner that records which sessions ended.
class RecordingOwner : public kel_upnp::network_layer::Notify {
 public:
  void SessionCompleted(int const& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    completed_.push_back(id);
    changed_.notify_all();
  }
  std::vector<int> Completed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }
  bool WaitCompleted(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return completed_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<int> completed_;
};

// One request as a listener got it.
struct Received {
  boost::shared_ptr<kel_upnp::utils::HTTPInfo> request;
  void* handle;
};

// Keeps every request with its handle, for the test to answer; or, given a
// reply, answers each at once with it.
class KeepingListener : public kel_upnp::network_layer::TCPRequestListener {
 public:
  KeepingListener() = default;
  explicit KeepingListener(std::string reply) : reply_(std::move(reply)), answers_(true) {}

  void OnTCPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo> request,
                            void* session_context) override {
    // Recorded before the reply goes, so a client that has its reply finds
    // the request counted.
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(Received{request, answers_ ? nullptr : session_context});
      changed_.notify_all();
    }
    if (answers_) {
      std::string* reply = new std::string(reply_);
      if (kel_upnp::network_layer::SendResponsePacket(reply, static_cast<int>(reply->size()),
                                                      session_context) != 0) {
        delete reply;
      }
    }
  }

  bool WaitReceived(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return received_.size() >= count; });
  }
  std::vector<Received> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }

 private:
  const std::string reply_;
  const bool answers_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
};

// A started hub for each test, and listeners registered for every request.
class HubTest : public HubFixture {
 protected:
  template <typename Listener>
  boost::shared_ptr<Listener> Listen(boost::shared_ptr<Listener> listener) {
    int id = 0;
    EXPECT_EQ(0, kel_upnp::network_layer::RegisterTCPRequestListener({""}, listener, id));
    return listener;
  }
};

// What a client read before the connection ended.
struct ReadResult {
  std::string data;
  bool ended = false;   // end of stream or reset
  bool reset = false;   // ECONNRESET
};

inline sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// A blocking client socket on loopback.
class Client {
 public:
  Client() = default;
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { Close(); }
  Client(Client&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Client& operator=(Client&& other) noexcept {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }

  // Connected to ip:port, Nagle off so that each Send is its own segment;
  // receive_buffer > 0 shrinks the receive buffer first. Invalid on failure.
  static Client Connect(const std::string& ip, int port, int receive_buffer = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Client();
    if (receive_buffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const sockaddr_in address = Address(ip, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return Client();
    }
    return Client(fd);
  }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // False when not all of it could be sent (the server closed, for one).
  bool Send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until the connection ends or `limit` passes.
  ReadResult ReadToEnd(std::chrono::milliseconds limit = kWaitLimit) {
    return Read(std::numeric_limits<std::size_t>::max(), limit);
  }

  // Reads until `length` bytes came, the connection ends or `limit` passes:
  // a reply read by its length, as a client that does not wait for the end.
  ReadResult Read(std::size_t length, std::chrono::milliseconds limit = kWaitLimit) {
    ReadResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (result.data.size() < length) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return result;
      pollfd wait = {fd_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
      const std::size_t wanted = std::min(sizeof(buffer), length - result.data.size());
      ssize_t n = ::recv(fd_, buffer, wanted, 0);
      if (n > 0) {
        result.data.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      result.ended = true;
      result.reset = n < 0 && errno == ECONNRESET;
      return result;
    }
    return result;
  }

  // Whether the server closed the connection within `limit`, reading and
  // dropping whatever comes.
  bool WaitClosed(std::chrono::milliseconds limit = kWaitLimit) { return ReadToEnd(limit).ended; }

  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger hard = {1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string LocalIp() const {
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return text;
  }
  int LocalPort() const {
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

 private:
  int fd_ = -1;
};

// One request, one reply: the reply as read to the end of the stream.
inline ReadResult Exchange(const std::string& ip, int port, const std::string& request) {
  Client client = Client::Connect(ip, port);
  if (!client.valid() || !client.Send(request)) return ReadResult();
  return client.ReadToEnd();
}

// A listening socket holding a port on ip; -1 when it cannot. A listener
// keeps the port even from sockets with SO_REUSEADDR, which it sets itself so
// as not to be kept out by connections of earlier tests in TIME_WAIT.
inline int HoldPort(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  const sockaddr_in address = Address(ip, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::size_t OpenDescriptors() {
  std::size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the directory's own
}

// Bytes the heap has handed out and not had back; 0 under the sanitizers,
// whose allocators do not report it.
inline std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 0;
#else
  return mallinfo2().uordblks;
#endif
}

using kel_upnp::network_layer::LOOPBACK_ADDRESS;
constexpr const char kGet[] = "GET /description.xml HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n";
constexpr const char kOkReply[] = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nok";

}  // namespace kel_test

#endif
