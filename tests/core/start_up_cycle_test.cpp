// The stack started and shut down by the framework core as the Java binding
// does it, twice in one process, on the namespace test bed: the servers on
// their ports, the roles answering searches, subscriptions and description
// requests, and nothing left behind.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/framework_core.h"
#include "discovery/cd_discovery.h"
#include "network/detail/client_manager.h"
#include "network/detail/network_interface.h"
#include "network/detail/server_manager.h"
#include "network/detail/tcp_server.h"
#include "network/net_constants.h"
#include "network/network_layer.h"
#include "network/result_codes.h"
#include "tests/network/layer_test_support.h"
#include "tests/support/device_description.h"
#include "tests/support/host_features.h"
#include "tests/support/net_test_bed.h"
#include "tests/support/temp_dir.h"

namespace {

namespace cdd = kel_upnp::cd_discovery;
namespace fc = kel_upnp::framework_core;
namespace nl = kel_upnp::network_layer;
using kel_test::Datagram;
using kel_test::PortFree;
using kel_test::UdpSocket;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const char kDeviceType[] = "urn:orlavin-com:device:FileTransferServer:1";

std::string Search(const std::string& host) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: " + host + "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " +
         kDeviceType + "\r\n\r\n";
}

std::string Request(const std::string& method, const std::string& uri,
                    const std::string& headers = "") {
  return method + " " + uri + " HTTP/1.1\r\nHOST: 10.1.0.1\r\n" + headers + "\r\n";
}

// A listening socket on ip:port, so that a server there must move up. It
// reuses the address: connections closed earlier may linger in TIME_WAIT.
int Hold(const std::string& ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits, at most kHearLimit, for a datagram that carries both fragments;
// it lands in *heard.
constexpr std::chrono::milliseconds kHearLimit(5000);
bool HeardWith(UdpSocket& socket, const std::string& first, const std::string& second,
               Datagram* heard = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + kHearLimit;
  Datagram local;
  Datagram& datagram = heard != nullptr ? *heard : local;
  for (auto left = kHearLimit; left.count() > 0;
       left = std::chrono::duration_cast<std::chrono::milliseconds>(
           deadline - std::chrono::steady_clock::now())) {
    if (!socket.Receive(&datagram, left)) return false;
    if (datagram.data.find(first) != std::string::npos &&
        datagram.data.find(second) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// How the stack is taken down.
enum class ShutDown {
  kAsTheBindingDoes,  // TerminateUPnP, StopFrameworkCore, TerminateFrameworkCore
  kTerminateOnly,     // TerminateFrameworkCore alone
};

class StartUpCycleTest : public kel_test::NetnsTest {
 protected:
  void TearDown() override {
    fc::TerminateUPnP();
    fc::TerminateFrameworkCore();
    NetnsTest::TearDown();
  }

  // The groups the device end of the link has joined.
  std::string Groups(const std::string& device_name) {
    return bed().device().Command({"ip", "maddr", "show", "dev", device_name}).output;
  }

  std::string Exchange(const kel_test::Peer& peer, const std::string& ip, int port,
                       const std::string& request) {
    return kel_test::ExchangeOn(peer.Socket(AF_INET, SOCK_STREAM), ip, port, request).reply;
  }

  // One start-up and shut-down; with hold_http, 8387 is taken on kel_a.
  void RunOnce(bool hold_http, bool multicast, ShutDown shut_down) {
    const int held = hold_http ? Hold("10.1.0.1", nl::HTTP_SERVER_PORT) : -1;
    if (hold_http) {
      ASSERT_GE(held, 0);
    }
    const std::string port_a = hold_http ? "8388" : "8387";

    ASSERT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
    ASSERT_EQ(0, fc::ConfigureServers(nl::HTTP_SERVER_PORT, nl::SSDP_PORT, nl::UNICAST_UDP_PORT,
                                      multicast));
    ASSERT_EQ(0, fc::StartFrameworkCore());
    ASSERT_EQ(0, fc::InitializeUPnP(fc::INIT_CD_DISCOVERY_AND_CONTROL));
    ASSERT_EQ(0, fc::NotifyNICAdded("kel_a", "10.1.0.1", kel_test::kMask));
    ASSERT_EQ(0, fc::NotifyNICAdded("kel_b", "10.2.0.1", kel_test::kMask));

    // HTTP on each interface, moved up where its port was taken.
    std::list<boost::shared_ptr<nl::IpInfo>> tcp;
    ASSERT_EQ(0, nl::GetConfiguredTcpPorts(tcp));
    EXPECT_THAT(kel_test::Describe(tcp),
                ElementsAre("kel_a 10.1.0.1:" + port_a + "/8387", "kel_b 10.2.0.1:8387/8387"));
    // Both groups joined on each link, the second only when asked for.
    for (const char* link : {"kel_a", "kel_b"}) {
      const std::string groups = Groups(link);
      EXPECT_THAT(groups, HasSubstr(nl::SSDP_MULTICAST_GROUP)) << link;
      if (multicast) {
        EXPECT_THAT(groups, HasSubstr(nl::ALT_MULTICAST_GROUP)) << link;
      } else {
        EXPECT_THAT(groups, Not(HasSubstr(nl::ALT_MULTICAST_GROUP))) << link;
      }
    }

    // A device of the roles, found by search on the group and on the unicast
    // port, its LOCATION naming the port actually bound.
    kel_test::TempDir folder;
    kel_test::CopyDescriptionFixture(folder.path());
    cdd::RegisteredDeviceInfo device;
    ASSERT_EQ(0, cdd::RegisterDevice(folder.path().string(), "ftd/", device));
    // Listening from before the start: on a loaded machine the searches below
    // can outlast the start's alive burst, and the next is far away.
    std::unique_ptr<UdpSocket> listener =
        bed().a().OpenMulticastReceiver(nl::SSDP_MULTICAST_GROUP, nl::SSDP_PORT);
    ASSERT_TRUE(listener);
    ASSERT_EQ(0, cdd::StartDevice(device.udn));
    std::unique_ptr<UdpSocket> searcher = bed().a().OpenUdp();
    ASSERT_TRUE(searcher);
    const std::string location = "LOCATION: http://10.1.0.1:" + port_a + "/";
    ASSERT_TRUE(searcher->SendTo(nl::SSDP_MULTICAST_GROUP, nl::SSDP_PORT,
                                 Search("239.255.255.250:1900")));
    Datagram reply;
    ASSERT_TRUE(searcher->Receive(&reply));
    EXPECT_THAT(reply.data, HasSubstr(location));
    ASSERT_TRUE(searcher->SendTo("10.1.0.1", nl::UNICAST_UDP_PORT, Search("10.1.0.1:4842")));
    ASSERT_TRUE(searcher->Receive(&reply));
    EXPECT_THAT(reply.data, HasSubstr(location));

    // Description serving and GENA answer on the HTTP server.
    const int http_a = std::stoi(port_a);
    EXPECT_THAT(Exchange(bed().a(), "10.1.0.1", http_a, Request("GET", "/ftd/")),
                HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(Exchange(bed().a(), "10.1.0.1", http_a,
                         Request("SUBSCRIBE", "/nowhere", "NT: upnp:event\r\nCALLBACK: <http://10.1.0.2/>\r\n")),
                AllOf(HasSubstr("HTTP/1.1 "), Not(HasSubstr("Invalid Args"))));

    // The device's byebye leaves before the layer stops, whichever call
    // terminates the roles: from the unicast UDP server's port, which is gone
    // once the servers stop. The start's own byebye burst is over once an
    // alive has come.
    ASSERT_TRUE(HeardWith(*listener, "NTS: ssdp:alive", device.udn));
    Datagram byebye;
    if (shut_down == ShutDown::kAsTheBindingDoes) {
      EXPECT_EQ(0, fc::TerminateUPnP());
      EXPECT_TRUE(HeardWith(*listener, "NTS: ssdp:byebye", device.udn, &byebye));
      // Without the roles, GENA is gone.
      EXPECT_THAT(Exchange(bed().b(), "10.2.0.1", nl::HTTP_SERVER_PORT,
                           Request("SUBSCRIBE", "/nowhere", "NT: upnp:event\r\n")),
                  HasSubstr("Invalid Args"));
      EXPECT_EQ(0, fc::StopFrameworkCore());
      EXPECT_EQ(0, fc::TerminateFrameworkCore());
    } else {
      EXPECT_EQ(0, fc::TerminateFrameworkCore());
      EXPECT_TRUE(HeardWith(*listener, "NTS: ssdp:byebye", device.udn, &byebye));
    }
    EXPECT_EQ("10.1.0.1", byebye.from_ip);
    EXPECT_EQ(nl::UNICAST_UDP_PORT, byebye.from_port);

    EXPECT_EQ(nullptr, nl::ServerManager::FindInstance());
    EXPECT_EQ(nullptr, nl::ClientManager::FindInstance());
    EXPECT_EQ(nullptr, nl::NetworkInterface::FindInstance());
    if (held >= 0) ::close(held);
    for (int port : {8387, 8388}) EXPECT_TRUE(PortFree(SOCK_STREAM, port)) << port;
    EXPECT_TRUE(PortFree(SOCK_DGRAM, nl::UNICAST_UDP_PORT));
    EXPECT_TRUE(PortFree(SOCK_DGRAM, nl::SSDP_PORT));
    EXPECT_THAT(Groups("kel_a"), Not(HasSubstr(nl::SSDP_MULTICAST_GROUP)));
  }
};

TEST_F(StartUpCycleTest, RunsTwiceInOneProcess) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    RunOnce(round == 2, true, round == 1 ? ShutDown::kAsTheBindingDoes : ShutDown::kTerminateOnly);
    if (HasFatalFailure()) return;
  }
}

TEST_F(StartUpCycleTest, WithoutMulticastTheSecondGroupIsLeftOut) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  RunOnce(false, false, ShutDown::kAsTheBindingDoes);
}

// A server that cannot start ends the configuration there, with its code.
TEST_F(StartUpCycleTest, AFailingServerSkipsTheLaterOnes) {
  // Every port the HTTP server may move up to is taken on kel_a's address.
  std::vector<int> held;
  for (int port = nl::HTTP_SERVER_PORT; port < nl::HTTP_SERVER_PORT + nl::kTCPPortTries; ++port) {
    held.push_back(Hold("10.1.0.1", port));
    ASSERT_GE(held.back(), 0) << port;
  }
  ASSERT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
  ASSERT_EQ(0, fc::NotifyNICAdded("kel_a", "10.1.0.1", kel_test::kMask));
  EXPECT_EQ(nl::NET_START_FAILED, fc::ConfigureServers(nl::HTTP_SERVER_PORT, nl::SSDP_PORT,
                                                       nl::UNICAST_UDP_PORT, true));
  EXPECT_TRUE(PortFree(SOCK_DGRAM, nl::UNICAST_UDP_PORT));
  EXPECT_TRUE(PortFree(SOCK_DGRAM, nl::SSDP_PORT));
  EXPECT_THAT(Groups("kel_a"), Not(HasSubstr(nl::SSDP_MULTICAST_GROUP)));
  for (int fd : held) ::close(fd);

  // Without the TCP and multicast ports only the UDP server is configured.
  EXPECT_EQ(0, fc::ConfigureServers(0, 0, nl::UNICAST_UDP_PORT, true));
  EXPECT_FALSE(PortFree(SOCK_DGRAM, nl::UNICAST_UDP_PORT));
  EXPECT_TRUE(PortFree(SOCK_DGRAM, nl::SSDP_PORT));
  EXPECT_TRUE(PortFree(SOCK_STREAM, nl::HTTP_SERVER_PORT));
}

}  // namespace
