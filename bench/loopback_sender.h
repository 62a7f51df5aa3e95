// The benchmarks' sender on loopback: answers every GET of "/bytes/N" with N
// bytes under Content-Length, sent from one preallocated buffer, then closes.
// One connection at a time, on its own thread. Also the way the benchmarks
// run curl, the peer they measure against.
#ifndef KEL_BENCH_LOOPBACK_SENDER_H
#define KEL_BENCH_LOOPBACK_SENDER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

// POSIX leaves it to the program to declare this; RunCurl passes it on so that curl inherits the
// environment.
extern char** environ;

namespace kel_bench {

// Also the most that one send call is offered.
constexpr std::size_t kSendBuffer = 1 << 20;

// The socket is already listening when the constructor returns, so a client may connect as soon as
// it knows port().
class LoopbackSender {
 public:
  LoopbackSender() : buffer_(kSendBuffer, 'z') {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one; getsockname then writes the
    // chosen port back into this same structure.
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
  // The thread sees the flag once its current poll or transfer ends. The join comes before the
  // close so that Accept does not poll a closed descriptor.
  ~LoopbackSender() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  void Accept() {
    while (!stopping_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      // The 50 ms limit is how soon an idle thread notices the flag; a time-out or an error just
      // goes round again.
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd >= 0) Serve(fd);
    }
  }
  void Serve(int fd) {
    std::string head;
    char in[4096];
    // The whole text is searched after each read, so a blank line split between two reads is still
    // found.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(fd, in, sizeof in, 0);
      if (got <= 0) break;
      head.append(in, static_cast<std::size_t>(got));
    }
    const std::size_t at = head.find("/bytes/");
    // The 7 skips "/bytes/", and the conversion stops at the first non-digit: "GET /bytes/4096
    // HTTP/1.1" gives 4096. Without that path the body is empty.
    std::uint64_t size = at == std::string::npos ? 0 : std::strtoull(head.c_str() + at + 7, nullptr, 10);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    bool ok = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) > 0;
    while (ok && size > 0) {
      // A size of 2,500,000 is offered as 1,048,576 twice and then 402,848. If send takes less,
      // only what it took is subtracted; restarting at the front of the buffer is fine because
      // every byte is the same.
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

}  // namespace kel_bench

#endif
