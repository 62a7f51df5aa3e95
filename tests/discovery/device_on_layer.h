// A registered device served by the real network layer in the test's own
// namespace: HTTP on port 8387 and SSDP on 4842 and 1900 of each interface
// given, and clients that talk to it over sockets.
#ifndef KEL_TESTS_DISCOVERY_DEVICE_ON_LAYER_H
#define KEL_TESTS_DISCOVERY_DEVICE_ON_LAYER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "network/net_constants.h"
#include "network/network_layer.h"
#include "tests/discovery/discovery_test_support.h"
#include "tests/support/net_test_bed.h"
#include "tests/support/temp_dir.h"

namespace kel_test {

namespace nl = kel_upnp::network_layer;

// A client address on lo that passes the filters against the device itself.
constexpr const char* kLoopbackClient = "127.0.1.5";

struct HttpReply {
  bool connected = false;
  std::string bytes;
  bool closed = false;  // the server closed after its reply
};

// One request from from_ip (any port) to ip:port over a fresh connection;
// reads until the server closes. Every call is bounded.
inline HttpReply HttpExchange(const std::string& from_ip, const std::string& ip, int port,
                              const std::string& request) {
  HttpReply result;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return result;
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, from_ip.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return result;
  }
  result.connected = true;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got == 0) result.closed = true;
      if (got <= 0) break;
      result.bytes.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(fd);
  return result;
}

inline std::string GetRequest(const std::string& uri, const std::string& extra_headers = "") {
  return "GET " + uri + " HTTP/1.1\r\nHOST: 127.0.0.1:8387\r\n" + extra_headers + "\r\n";
}

// The layer as the framework core starts it, discovery initialised, and the
// fixture's device registered from a folder of the test's own and started.
// Interfaces are added by the test.
class DeviceOnLayerTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    CopyDescriptionFixture(folder_.path());
    ASSERT_EQ(0, nl::InitializeNetworkLayer());
    layer_up_ = true;
    ASSERT_EQ(0, nl::StartNetworkLayer());
    ASSERT_EQ(0, nl::ConfigureTCPServer(nl::HTTP_SERVER_PORT, true));
    ASSERT_EQ(0, nl::ConfigureUPnPMulticastServer(nl::SSDP_PORT, true));
    ASSERT_EQ(0, nl::ConfigureUDPServer(nl::UNICAST_UDP_PORT, true));
    ASSERT_EQ(0, cdd::Initialize());
  }

  void TearDown() override {
    if (layer_up_) {
      cdd::Terminate();
      nl::StopNetworkLayer();
      nl::TerminateNetworkLayer();
    }
    NetnsTest::TearDown();
  }

  // Registers and starts the device; false on failure.
  bool RegisterAndStart() {
    if (cdd::RegisterDevice(dir(), kDescriptionUrl, device_) != 0) return false;
    return cdd::StartDevice(device_.udn) == 0;
  }

  // The bound HTTP port on the interface with that address, or 0.
  static int HttpPortOn(const std::string& ip) {
    std::list<boost::shared_ptr<nl::IpInfo>> endpoints;
    nl::GetConfiguredTcpPorts(endpoints);
    for (const auto& endpoint : endpoints) {
      if (endpoint->ip_address == ip) return endpoint->port;
    }
    return 0;
  }

  std::string dir() const { return folder_.path().string(); }
  std::string PathOf(const std::string& name) const { return folder_.PathOf(name); }

  TempDir folder_;
  cdd::RegisteredDeviceInfo device_;
  bool layer_up_ = false;
};

// The layer with lo (127.0.0.1/8) as its one interface and no device
// registered; clients at kLoopbackClient. For tests that write the
// description first.
class LoopbackLayerTest : public DeviceOnLayerTest {
 protected:
  bool WithLinks() const override { return false; }

  void SetUp() override {
    DeviceOnLayerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(0, nl::NotifyNICAdded("lo", "127.0.0.1", "255.0.0.0"));
    port_ = HttpPortOn("127.0.0.1");
    ASSERT_NE(0, port_);
  }

  std::string DescriptionFile() const {
    return ReadFileBytes(PathOf(cdd::detail::kDescriptionFileName));
  }
  void WriteDescriptionFile(const std::string& bytes) const {
    WriteFileBytes(PathOf(cdd::detail::kDescriptionFileName), bytes);
  }
  // The whole reply to a GET of the description.
  std::string FetchDescription() const {
    return HttpExchange(kLoopbackClient, "127.0.0.1", port_,
                        GetRequest("/" + std::string(kDescriptionUrl)))
        .bytes;
  }

  int port_ = 0;
};

}  // namespace kel_test

#endif
