// The benchmarks' sender on loopback: answers every GET of "/bytes/N" with N
// bytes under Content-Length, sent from one preallocated buffer, then closes.
// Each connection is served on a thread of its own, so that several
// downloads run at once. Also the peers the benchmarks measure against:
// curl, a one-thread 512 KiB recv()/write() loop and a splice(2) copy.
#ifndef KEL_BENCH_LOOPBACK_SENDER_H
#define KEL_BENCH_LOOPBACK_SENDER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this; RunCurl passes it on so that curl inherits the
// environment.
extern char** environ;

namespace kel_bench {

// Also the most that one send call is offered.
constexpr std::size_t kSendBuffer = 1 << 20;

class LoopbackSender {
 public:
  LoopbackSender() : buffer_(kSendBuffer, 'z') {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("sender");
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Accept(); });
  }
  ~LoopbackSender() {
    stopping_ = true;
    thread_.join();
    for (std::thread& server : servers_) server.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) servers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string head;
    char in[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, in, sizeof in, 0);
      if (got <= 0) break;
      head.append(in, static_cast<std::size_t>(got));
    }
    const std::size_t at = head.find("/bytes/");
    std::uint64_t size = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 7, nullptr, 10);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    bool ok = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
    while (ok && size > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size()));
      const ssize_t sent = ::send(fd, buffer_.data(), n, MSG_NOSIGNAL);
      if (sent <= 0) break;
      size -= static_cast<std::uint64_t>(sent);
    }
    ::close(fd);
  }

  std::string buffer_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::vector<std::thread> servers_;  // one per connection, joined at the end
};

// Runs curl to fetch `url` into `output`: true when it exited with 0.
inline bool RunCurl(const std::string& url, const std::string& output) {
  // No shell is involved, so the URL needs no quoting. With -f an HTTP error status makes curl
  // exit with a failure.
  const char* argv[] = {"curl", "-s", "-f", "-o", output.c_str(), url.c_str(), nullptr};
  pid_t pid = 0;
  int status = 0;
  // The order matters: pid is valid only once the spawn succeeded, and status only once waitpid
  // returned that pid. Death by a signal counts as failure.
  return posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) ==
             0 &&
         ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr std::size_t kPeerPiece = 512 * 1024;

// Connects to the sender, asks for `size` bytes and reads the head: the
// socket, or -1. Body bytes that came with the head are written to `out`.
inline int OpenBody(int port, std::uint64_t size, int out, std::uint64_t& body) {
  body = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string request = "GET /bytes/" + std::to_string(size) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
    ::close(fd);
    return -1;
  }
  std::string head;
  char in[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, in, sizeof in, 0);
    if (got <= 0) {
      ::close(fd);
      return -1;
    }
    head.append(in, static_cast<std::size_t>(got));
    const std::size_t end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const std::size_t rest = head.size() - end - 4;
    if (rest > 0 && ::write(out, head.data() + end + 4, rest) != static_cast<ssize_t>(rest)) {
      ::close(fd);
      return -1;
    }
    body = rest;
    return fd;
  }
}

// The plain loop: recv() up to 512 KiB, write() it, on one thread. True when
// all `size` bytes are in `output`.
inline bool RunRecvWriteLoop(int port, std::uint64_t size, const std::string& output) {
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return false;
  std::uint64_t done = 0;
  const int fd = OpenBody(port, size, out, done);
  std::vector<char> piece(kPeerPiece);
  bool ok = fd >= 0;
  while (ok && done < size) {
    const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
    ok = got > 0 && ::write(out, piece.data(), static_cast<std::size_t>(got)) == got;
    if (ok) done += static_cast<std::uint64_t>(got);
  }
  if (fd >= 0) ::close(fd);
  ::close(out);
  return ok && done == size;
}

// The kernel's own road: splice(2) from the socket into a pipe and on into
// the file, 512 KiB at a time, no byte through user space.
inline bool RunSplice(int port, std::uint64_t size, const std::string& output) {
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return false;
  std::uint64_t done = 0;
  const int fd = OpenBody(port, size, out, done);
  int pipe_fds[2] = {-1, -1};
  bool ok = fd >= 0 && ::pipe(pipe_fds) == 0;
  if (ok) ::fcntl(pipe_fds[1], F_SETPIPE_SZ, static_cast<int>(kPeerPiece));
  while (ok && done < size) {
    const ssize_t got = ::splice(fd, nullptr, pipe_fds[1], nullptr, kPeerPiece, SPLICE_F_MOVE);
    ok = got > 0;
    for (ssize_t left = got; ok && left > 0;) {
      const ssize_t put = ::splice(pipe_fds[0], nullptr, out, nullptr,
                                   static_cast<std::size_t>(left), SPLICE_F_MOVE);
      ok = put > 0;
      left -= put;
    }
    if (ok) done += static_cast<std::uint64_t>(got);
  }
  for (int end : pipe_fds) {
    if (end >= 0) ::close(end);
  }
  if (fd >= 0) ::close(fd);
  ::close(out);
  return ok && done == size;
}

}  // namespace kel_bench

#endif
