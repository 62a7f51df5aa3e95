#include "network/detail/udp_server.h"

#include <gmock/gmock.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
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
using udp = boost::asio::ip::udp;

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

// gtest finds this by argument-dependent lookup and prints a failing case by its name instead of
// as raw bytes.
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.name; }

class UDPServerPortTest : public kel_test::DatagramServerTest,
                          public ::testing::WithParamInterface<PortCase> {};

TEST_P(UDPServerPortTest, TriesTheNextPortsWhenTaken) {
  const PortCase& c = GetParam();
  std::vector<std::unique_ptr<UdpSocket>> holders;
  for (int i = 0; i < c.held; ++i) {
    // The holders allow reuse themselves; the server still counts them as taken.
    holders.push_back(UdpSocket::Open("10.1.0.1", static_cast<uint16_t>(UNICAST_UDP_PORT + i)));
    // A port that could not be held would leave the server a gap to bind, and the expected port
    // would be wrong, so the case stops here.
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

// The server tries 100 ports in a row. With 99 held, offsets 0 to 98 are refused and the last try
// binds offset 99. With 100 held, the caller's variable ends at offset 100, one past the last port
// tried; no holder sits there, so one more try would have succeeded.
INSTANTIATE_TEST_SUITE_P(Held, UDPServerPortTest,
                         ::testing::Values(PortCase{"free", 0, 0, UNICAST_UDP_PORT},
                                           PortCase{"first_taken", 1, 0, UNICAST_UDP_PORT + 1},
                                           PortCase{"last_try_free", 99, 0, UNICAST_UDP_PORT + 99},
                                           PortCase{"all_taken", 100, 2006, UNICAST_UDP_PORT + 100}),
                         [](const ::testing::TestParamInfo<PortCase>& info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // a new case needs a name of that form, and a unique one.
                           return std::string(info.param.name);
                         });

TEST_F(UDPServerTest, AnAddressThatDoesNotParseFailsWithoutTryingPorts) {
  kel_test::LogCapture log;
  auto server = MakeUdp("10.1.0", "kel_a");
  int port = UNICAST_UDP_PORT;
  EXPECT_EQ(2006, server->Start(port));
  // The result is the same 2006 as with every port taken. The untouched variable tells the two
  // apart, since that case moves it on by 100.
  EXPECT_EQ(UNICAST_UDP_PORT, port);
  EXPECT_TRUE(log.Contains("Invalid local ip"));
}

TEST_F(UDPServerTest, StartingARunningServerFailsAndLeavesItReceiving) {
  auto server = MakeUdp("10.1.0.1", "kel_a");
  int port = UNICAST_UDP_PORT;
  ASSERT_EQ(0, server->Start(port));
  // Capturing starts after the successful Start, so both messages below belong to the second one.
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

TEST_F(UDPServerTest, SendsFromItsSocketOnlyWhileBoundToThePortAsked) {
  auto server = MakeUdp("10.1.0.1", "kel_a");
  std::unique_ptr<UdpSocket> peer = bed().a().OpenUdp();
  ASSERT_TRUE(peer);
  const udp::endpoint to(boost::asio::ip::make_address_v4("10.1.0.2"), peer->port());
  boost::system::error_code error;
  // The return value tells whether the server's socket was used at all, and error tells how that
  // send went. A wrong port or a stopped server gives false; the oversized datagram further down
  // gives true with error set.
  EXPECT_FALSE(server->SendFromPort(UNICAST_UDP_PORT, to, "before", error));  // not started
  int port = UNICAST_UDP_PORT;
  ASSERT_EQ(0, server->Start(port));
  EXPECT_FALSE(server->SendFromPort(UNICAST_UDP_PORT + 1, to, "other port", error));
  ASSERT_TRUE(server->SendFromPort(UNICAST_UDP_PORT, to, "running", error));
  EXPECT_FALSE(error) << error.message();
  kel_test::Datagram got;
  ASSERT_TRUE(peer->Receive(&got));
  EXPECT_EQ("running", got.data);
  EXPECT_EQ("10.1.0.1", got.from_ip);
  // The source port shows that the datagram left through the bound socket and not through a
  // temporary one.
  EXPECT_EQ(UNICAST_UDP_PORT, got.from_port);
  // One the socket refuses is a failure, not a send.
  ASSERT_TRUE(server->SendFromPort(UNICAST_UDP_PORT, to, std::string(70000, 'x'), error));
  // An IPv4 datagram carries at most 65535 - 20 - 8 = 65507 bytes of data, so 70000 cannot go out.
  EXPECT_EQ(boost::system::errc::message_size, error) << error.message();
  ASSERT_EQ(0, server->Stop());
  EXPECT_FALSE(server->SendFromPort(UNICAST_UDP_PORT, to, "stopped", error));
  // The peer's first datagram was "running", so neither earlier attempt got through; this wait
  // covers the oversized and the stopped ones.
  EXPECT_FALSE(peer->Receive(&got, std::chrono::milliseconds(300))) << got.data;
}

// With its link stalled the socket's buffer fills; a send then waits a bounded
// time for room, says why it failed, and leaves the server receiving.
TEST_F(UDPServerTest, ASendFromTheServerSocketGivesUpWhileItsLinkIsStalled) {
  auto server = MakeUdp("10.1.0.1", "kel_a");
  int port = UNICAST_UDP_PORT;
  ASSERT_EQ(0, server->Start(port));
  // A burst of one datagram, then almost nothing: the rest queue on kel_a,
  // counted against the socket that sent them.
  const kel_test::CommandResult stalled =
      bed().device().Command({"tc", "qdisc", "add", "dev", "kel_a", "root", "tbf", "rate",
                              "1kbit", "burst", "1600", "limit", "100000000"});
  if (!stalled.ok()) GTEST_SKIP() << "no token bucket qdisc here: " << stalled.output;
  const udp::endpoint to(boost::asio::ip::make_address_v4("10.1.0.2"), 9);
  // With headers each datagram takes 1042 bytes on the link. The first fits the 1600-byte burst
  // and leaves 558; at 1 kbit/s, or 125 bytes a second, the next waits about four seconds.
  const std::string data(1000, 'x');
  boost::system::error_code error;
  int sent = 0;
  // The cap ends the loop should the stall never take hold; error is then clear and the check
  // below fails.
  while (sent < 100000 && server->SendFromPort(UNICAST_UDP_PORT, to, data, error, 10) && !error) {
    ++sent;
  }
  EXPECT_EQ(boost::asio::error::would_block, error) << error.message() << " after " << sent;
  // The check above is an EXPECT, so the link is freed even when it fails.
  ASSERT_TRUE(bed().device().Command({"tc", "qdisc", "del", "dev", "kel_a", "root"}).ok());
  std::unique_ptr<UdpSocket> peer = bed().a().OpenUdp();
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->SendTo("10.1.0.1", UNICAST_UDP_PORT, Search("after the stall")));
  EXPECT_TRUE(delivered().WaitFor("after the stall"));
}

}  // namespace
