// The tests' own small HTTP servers in a peer namespace: each accepted
// connection has its request head read and is then handed to a script that
// answers (or does not) as the test needs. Every wait is bounded.
#ifndef KEL_TESTS_SUPPORT_HTTP_PEER_H
#define KEL_TESTS_SUPPORT_HTTP_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/net_test_bed.h"

namespace kel_test {

constexpr std::chrono::seconds kPeerWaitLimit(20);

// One accepted connection, as its script sees it.
class PeerConnection {
 public:
  PeerConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  ~PeerConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  const std::string& request() const { return request_; }

  // Reads the head and a Content-Length body; false when it does not come.
  bool ReadRequest() {
    std::string data;
    char buffer[4096];
    for (;;) {
      const std::size_t head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t body = head_end + 4;
        const std::size_t wanted = body + ContentLength(data.substr(0, body));
        if (data.size() >= wanted) {
          request_ = data;
          return true;
        }
      }
      const ssize_t got = ReadSome(buffer, sizeof buffer);
      if (got <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(got));
    }
  }

  bool Send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Closes with a reset instead of a FIN.
  void Reset() {
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
  }

  // Waits until the client closes or resets the connection, reading and
  // dropping whatever it sends.
  bool WaitForClientClose() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ReadSome(buffer, sizeof buffer);
      if (got == 0 || (got < 0 && errno != ETIMEDOUT)) return true;
      if (got < 0) return false;
    }
  }

  // Sends `chunk` again and again until the client stops taking it; the
  // bytes sent.
  std::uint64_t Flood(const std::string& chunk) {
    std::uint64_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLOUT, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    return sent;
  }

 private:
  static std::size_t ContentLength(const std::string& head) {
    const char kName[] = "\r\ncontent-length:";
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = lower.find(kName);
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::strtoul(lower.c_str() + at + sizeof kName - 1, nullptr, 10));
  }

  // -1 with ETIMEDOUT when nothing came within the wait limit or the peer
  // is stopping.
  ssize_t ReadSome(char* buffer, std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, 50);
      if (ready < 0) return -1;
      if (ready == 0) continue;
      return ::recv(fd_, buffer, size, 0);
    }
    errno = ETIMEDOUT;
    return -1;
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  std::string request_;
};

// Listens on the peer's address, or on an address of a namespace; each
// connection runs on a thread of its own, so that a script that holds its
// connection blocks no other.
class HttpPeer {
 public:
  typedef std::function<void(PeerConnection&)> Script;

  HttpPeer(const Peer& peer, Script script) : HttpPeer(peer.ns(), peer.ip(), std::move(script)) {}

  HttpPeer(const NetNamespace& ns, const std::string& ip, Script script)
      : script_(std::move(script)) {
    listen_fd_ = ns.Socket(AF_INET, SOCK_STREAM);
    if (listen_fd_ < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~HttpPeer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }

  // Requests read so far, in order.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Waits until `count` scripts have ended.
  bool WaitScriptsDone(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPeerWaitLimit, [&] { return done_ >= count; });
  }
  // Waits until some request holds `fragment`.
  bool WaitForRequestWith(const std::string& fragment) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPeerWaitLimit, [&] {
      for (const std::string& request : requests_) {
        if (request.find(fragment) != std::string::npos) return true;
      }
      return false;
    });
  }
  bool WaitRequests(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPeerWaitLimit, [&] { return requests_.size() >= count; });
  }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    PeerConnection connection(fd, stopping_);
    if (connection.ReadRequest()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(connection.request());
      }
      changed_.notify_all();
      script_(connection);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    changed_.notify_all();
  }

  const Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor, then the destructor
  mutable std::mutex mutex_;  // requests_, done_
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::size_t done_ = 0;
};

}  // namespace kel_test

#endif
