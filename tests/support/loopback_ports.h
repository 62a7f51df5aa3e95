// Loopback ports for tests that need one bound, or one nobody listens on.
#ifndef KEL_TESTS_SUPPORT_LOOPBACK_PORTS_H
#define KEL_TESTS_SUPPORT_LOOPBACK_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kel_test {

// A TCP socket bound to a free loopback port, and that address.
inline int BoundLoopbackSocket(sockaddr_in& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "bind failed";
  }
  return fd;
}

// A loopback port with no listener on it.
inline int ClosedPort() {
  sockaddr_in address{};
  ::close(BoundLoopbackSocket(address));
  return ntohs(address.sin_port);
}

}  // namespace kel_test

#endif
