#include "network/udp_server.h"

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/network/datagram_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::Delivered;
using kel_test::Search;
using kel_test::UdpSocket;
using kel_upnp::network_layer::UNICAST_UDP_PORT;
using ::testing::StartsWith;

class UDPServerTest : public kel_test::DatagramServerTest {};

TEST_F(UDPServerTest, DeliversADatagramStampedWithBothEnds) {
  kel_test::LogCapture log;
  auto server = MakeUdp("10.1.0.1", "kel_a");
  EXPECT_EQ(UNICAST_UDP_PORT, server->GetPort());
  int port = UNICAST_UDP_PORT;
  ASSERT_EQ(0, server->Start(port));
  EXPECT_EQ(UNICAST_UDP_PORT, port);
  EXPECT_EQ(UNICAST_UDP_PORT, server->GetPort());
  EXPECT_EQ("10.1.0.1", server->GetIP());
  EXPECT_EQ("kel_a", server->GetInterfaceName());
  EXPECT_TRUE(log.Contains("UDPServer Started:10.1.0.1:4842"));

  std::unique_ptr<UdpSocket> peer = bed().a().OpenUdp();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->SendTo("10.1.0.1", UNICAST_UDP_PORT, Search("unicast", "10.1.0.1")));
  Delivered got;
  ASSERT_TRUE(delivered().WaitFor("unicast", &got));
  EXPECT_THAT(got.head, StartsWith("M-SEARCH * HTTP/1.1\r\n"));
  EXPECT_EQ("10.1.0.2", got.client_ip);
  EXPECT_EQ(peer->port(), got.client_port);
  EXPECT_EQ("10.1.0.1", got.my_ip);
}

struct PortCase {
  const char* name;
  int held;  // ports from UNICAST_UDP_PORT upward held by other sockets
  int result;
  int port;  // the caller's variable afterwards
};

void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class UDPServerPortTest : public kel_test::DatagramServerTest,
                          public ::testing::WithParamInterface<PortCase> {};

TEST_P(UDPServerPortTest, TriesTheNextPortsWhenTaken) {
  const PortCase& c = GetParam();
  std::vector<std::unique_ptr<UdpSocket>> holders;
  for (int i = 0; i < c.held; ++i) {
    // The holders allow reuse themselves; the server still counts them as taken.
    holders.push_back(UdpSocket::Open("10.1.0.1", static_cast<uint16_t>(UNICAST_UDP_PORT + i)));
    ASSERT_TRUE(holders.back()) << UNICAST_UDP_PORT + i;
  }
  kel_test::LogCapture log;
  auto server = MakeUdp("10.1.0.1", "kel_a");
  int port = UNICAST_UDP_PORT;
  EXPECT_EQ(c.result, server->Start(port));
  EXPECT_EQ(c.port, port);
  if (c.result != 0) {
    EXPECT_TRUE(log.Contains("Start Failed!"));
    return;
  }
  EXPECT_EQ(c.port, server->GetPort());
  std::unique_ptr<UdpSocket> peer = bed().a().OpenUdp();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->SendTo("10.1.0.1", static_cast<uint16_t>(port), Search("moved")));
  EXPECT_TRUE(delivered().WaitFor("moved"));
}

INSTANTIATE_TEST_SUITE_P(Held, UDPServerPortTest,
                         ::testing::Values(PortCase{"free", 0, 0, UNICAST_UDP_PORT},
                                           PortCase{"first_taken", 1, 0, UNICAST_UDP_PORT + 1},
                                           PortCase{"last_try_free", 99, 0, UNICAST_UDP_PORT + 99},
                                           PortCase{"all_taken", 100, 2006, UNICAST_UDP_PORT + 100}),
                         [](const ::testing::TestParamInfo<PortCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UDPServerTest, AnAddressThatDoesNotParseFailsWithoutTryingPorts) {
  kel_test::LogCapture log;
  auto server = MakeUdp("10.1.0", "kel_a");
  int port = UNICAST_UDP_PORT;
  EXPECT_EQ(2006, server->Start(port));
  EXPECT_EQ(UNICAST_UDP_PORT, port);
  EXPECT_TRUE(log.Contains("Invalid local ip"));
}

TEST_F(UDPServerTest, StartingARunningServerFailsAndLeavesItReceiving) {
  auto server = MakeUdp("10.1.0.1", "kel_a");
  int port = UNICAST_UDP_PORT;
  ASSERT_EQ(0, server->Start(port));
  kel_test::LogCapture log;
  EXPECT_EQ(2006, server->Start());
  EXPECT_TRUE(log.Contains("UDPServer::Start:UDP Socket open error"));
  EXPECT_TRUE(log.Contains("Start Failed!"));
  EXPECT_EQ(UNICAST_UDP_PORT, server->GetPort());

  std::unique_ptr<UdpSocket> peer = bed().a().OpenUdp();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->SendTo("10.1.0.1", UNICAST_UDP_PORT, Search("still")));
  EXPECT_TRUE(delivered().WaitFor("still"));
}

}  // namespace
