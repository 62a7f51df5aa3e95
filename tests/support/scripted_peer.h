// The tests' own HTTP server on loopback: every accepted connection plays the
// same script, step by step. It records the bytes of the request before it
// answers, plays bytes back at the split points the script names, pauses,
// closes, half-closes, resets or holds the connection open. Every wait is
// bounded by kPeerWaitLimit.
#ifndef KEL_TESTS_SUPPORT_SCRIPTED_PEER_H
#define KEL_TESTS_SUPPORT_SCRIPTED_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kel_test {

constexpr std::chrono::seconds kPeerWaitLimit(20);

struct PeerStep {
  enum Kind {
    kReadHead,     // reads up to and including the empty line of the request
    kReadBody,     // reads the body the head announced (Content-Length or chunked)
    kSend,         // sends `bytes` with one send call
    kPause,        // waits `pause`
    kClose,        // closes (FIN)
    kHalfClose,    // shuts its sending side, then waits for the client to close
    kReset,        // closes with a reset
    kKeepOpen,     // holds the connection until the client closes it
    kAwait,        // waits until `until` holds
    kReadToClose,  // records every byte until the client closes
  };
  Kind kind;
  std::string bytes;
  std::chrono::milliseconds pause{0};
  std::function<bool()> until{};
};

class PeerScript {
 public:
  PeerScript& ReadHead() { return Add({PeerStep::kReadHead, {}, {}}); }
  PeerScript& ReadBody() { return Add({PeerStep::kReadBody, {}, {}}); }
  PeerScript& ReadRequest() { return ReadHead().ReadBody(); }
  PeerScript& Send(const std::string& bytes) { return Add({PeerStep::kSend, bytes, {}}); }
  // Sends `bytes` cut at the given offsets, pausing `gap` between the parts so
  // that each arrives as a packet of its own.
  PeerScript& SendSplit(const std::string& bytes, std::vector<std::size_t> cuts,
                        std::chrono::milliseconds gap = std::chrono::milliseconds(20)) {
    std::size_t from = 0;
    cuts.push_back(bytes.size());
    for (std::size_t cut : cuts) {
      if (cut <= from || cut > bytes.size()) continue;
      if (from != 0) Pause(gap);
      Send(bytes.substr(from, cut - from));
      from = cut;
    }
    return *this;
  }
  // Sends `bytes` in writes of `size` bytes, back to back.
  PeerScript& SendInWrites(const std::string& bytes, std::size_t size) {
    for (std::size_t at = 0; at < bytes.size(); at += size) Send(bytes.substr(at, size));
    return *this;
  }
  PeerScript& Pause(std::chrono::milliseconds pause) {
    return Add({PeerStep::kPause, {}, pause});
  }
  // Waits (bounded) until the test has seen what the bytes so far caused.
  PeerScript& Await(std::function<bool()> until) {
    return Add({PeerStep::kAwait, {}, {}, std::move(until)});
  }
  PeerScript& Close() { return Add({PeerStep::kClose, {}, {}}); }
  PeerScript& HalfClose() { return Add({PeerStep::kHalfClose, {}, {}}); }
  PeerScript& Reset() { return Add({PeerStep::kReset, {}, {}}); }
  PeerScript& KeepOpen() { return Add({PeerStep::kKeepOpen, {}, {}}); }
  PeerScript& ReadToClose() { return Add({PeerStep::kReadToClose, {}, {}}); }

  const std::vector<PeerStep>& steps() const { return steps_; }

 private:
  PeerScript& Add(PeerStep step) {
    steps_.push_back(std::move(step));
    return *this;
  }
  std::vector<PeerStep> steps_;
};

class ScriptedPeer {
 public:
  // Listens on `ip` (a loopback address by default).
  explicit ScriptedPeer(PeerScript script, const std::string& ip = "127.0.0.1")
      : script_(std::move(script)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "listen: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~ScriptedPeer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return port_; }

  // The bytes each connection's request brought, in the order the scripts
  // read them. Complete once the scripts are done (WaitScriptsDone).
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  bool WaitRequests(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPeerWaitLimit, [&] { return recorded_ >= count; });
  }
  // Waits until `count` scripts have run to their end.
  bool WaitScriptsDone(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPeerWaitLimit, [&] { return done_ >= count; });
  }
  // Whether some send of a script failed (the client had gone).
  bool SendFailed() const { return send_failed_; }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::size_t index = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = requests_.size();
        requests_.emplace_back();
      }
      connections_.emplace_back([this, fd, index] { Run(fd, index); });
    }
  }

  void Run(int fd, std::size_t index) {
    std::string received;
    for (const PeerStep& step : script_.steps()) {
      if (fd < 0) break;
      switch (step.kind) {
        case PeerStep::kReadHead:
          ReadUntil(fd, received, [&] { return received.find("\r\n\r\n") != std::string::npos; });
          Record(index, received);
          break;
        case PeerStep::kReadBody:
          ReadUntil(fd, received, [&] { return BodyComplete(received); });
          Record(index, received);
          break;
        case PeerStep::kSend:
          if (!SendAll(fd, step.bytes)) send_failed_ = true;
          break;
        case PeerStep::kPause:
          std::this_thread::sleep_for(step.pause);
          break;
        case PeerStep::kClose:
          ::close(fd);
          fd = -1;
          break;
        case PeerStep::kHalfClose:
          ::shutdown(fd, SHUT_WR);
          WaitForClose(fd);
          break;
        case PeerStep::kReset: {
          linger reset{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          ::close(fd);
          fd = -1;
          break;
        }
        case PeerStep::kKeepOpen:
          WaitForClose(fd);
          break;
        case PeerStep::kReadToClose:
          ReadUntil(fd, received, [] { return false; });
          Record(index, received);
          break;
        case PeerStep::kAwait: {
          const auto limit = std::chrono::steady_clock::now() + kPeerWaitLimit;
          while (!step.until() && !stopping_ && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          break;
        }
      }
    }
    if (fd >= 0) ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    changed_.notify_all();
  }

  void Record(std::size_t index, const std::string& received) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (requests_[index].empty()) ++recorded_;
    requests_[index] = received;
    changed_.notify_all();
  }

  // Whether `data` holds a whole request: its head and the body it announced.
  static bool BodyComplete(const std::string& data) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = data.substr(0, end + 2);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string body = data.substr(end + 4);
    const std::size_t length = head.find("\r\ncontent-length:");
    if (length != std::string::npos) {
      return body.size() >= std::stoull(head.substr(length + 17));
    }
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      return body.size() >= 5 && body.compare(body.size() - 5, 5, "0\r\n\r\n") == 0 &&
             (body.size() == 5 || body.compare(body.size() - 7, 2, "\r\n") == 0);
    }
    return true;
  }

  template <typename Done>
  void ReadUntil(int fd, std::string& received, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    char buffer[65536];
    while (!done() && !stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }

  bool SendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    while (sent < bytes.size() && !stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const ssize_t n =
          ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return sent == bytes.size();
  }

  void WaitForClose(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerWaitLimit;
    char buffer[4096];
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
      pollfd entry{fd, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  const PeerScript script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> send_failed_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // the acceptor's only
  mutable std::mutex mutex_;              // guards the fields below
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  std::size_t recorded_ = 0;  // connections that recorded some request bytes
  std::size_t done_ = 0;
};

}  // namespace kel_test

#endif
