// The tests' raw HTTP client of a streaming server: plain blocking sockets,
// so that the bytes on the wire are exactly what a test sends and sees.
// Every wait is bounded by kPeerWaitLimit (scripted_peer.h).
#ifndef KEL_TESTS_STREAMING_RAW_CLIENT_H
#define KEL_TESTS_STREAMING_RAW_CLIENT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scripted_peer.h"

namespace kel_test {

class RawClient {
 public:
  RawClient() = default;
  RawClient(const std::string& ip, int port) { Connect(ip, port); }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(const std::string& ip, int port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "connect " << ip << ":" << port << ": " << std::strerror(errno);
      Close();
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    while (fd_ >= 0 && sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLOUT, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return sent == bytes.size();
  }

  // Reads until the server closes; `closed` tells whether it did (by FIN)
  // within the wait.
  std::string ReadToEnd(bool* closed = nullptr) {
    return Read([](const std::string&) { return false; }, closed);
  }
  // Reads until `marker` has arrived (or the server closed).
  std::string ReadUntil(const std::string& marker) {
    return Read([&](const std::string& got) { return got.find(marker) != std::string::npos; },
                nullptr);
  }
  // Whether the server closed without sending anything within the wait.
  bool ClosedSilently() {
    bool closed = false;
    return ReadToEnd(&closed).empty() && closed;
  }

  // Closes with a reset.
  void Reset() {
    if (fd_ < 0) return;
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  template <typename Done>
  std::string Read(Done done, bool* closed) {
    std::string got = pending_;
    pending_.clear();
    if (closed != nullptr) *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    char buffer[65536];
    while (fd_ >= 0 && !done(got) && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed != nullptr) *closed = n == 0;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace kel_test

#endif
