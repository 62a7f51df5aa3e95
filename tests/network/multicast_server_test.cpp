#include "network/detail/multicast_server.h"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/network/datagram_test_support.h"
#include "tests/support/host_features.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::Delivered;
using kel_test::Peer;
using kel_test::Search;
using kel_test::UdpSocket;
using kel_upnp::network_layer::ALT_MULTICAST_GROUP;
using kel_upnp::network_layer::MulticastServer;
using kel_upnp::network_layer::SSDP_MULTICAST_GROUP;
using kel_upnp::network_layer::SSDP_PORT;

class MulticastServerTest : public kel_test::DatagramServerTest {
 protected:
  // Sends a search from the peer to group:1900.
  void SendSearch(const Peer& peer, const std::string& group, const std::string& tag) {
    // Each call sends from a new socket. A failed assertion here returns only from this helper;
    // the calling test runs on and fails when it waits for the tag.
    std::unique_ptr<UdpSocket> socket = peer.OpenUdp();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->SendTo(group, SSDP_PORT, Search(tag, group)));
  }
};

// Four servers share port 1900, one for each pair of link and group. search-a fits only kel_a with
// the SSDP group and search-b only kel_b with the alternative group, so a server that ignored its
// link or its group would add a second record for a tag.
TEST_F(MulticastServerTest, EachSearchReachesOnlyTheServerOfItsInterfaceAndGroup) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  struct Endpoint {
    const Peer* peer;
    std::string ip, name, group;
  };
  const std::vector<Endpoint> endpoints = {
      {&bed().a(), "10.1.0.1", "kel_a", SSDP_MULTICAST_GROUP},
      {&bed().a(), "10.1.0.1", "kel_a", ALT_MULTICAST_GROUP},
      {&bed().b(), "10.2.0.1", "kel_b", SSDP_MULTICAST_GROUP},
      {&bed().b(), "10.2.0.1", "kel_b", ALT_MULTICAST_GROUP},
  };
  for (const Endpoint& e : endpoints) {
    int port = SSDP_PORT;
    ASSERT_EQ(0, MakeMulticast(e.ip, e.name, e.group)->Start(port)) << e.name << " " << e.group;
    EXPECT_EQ(SSDP_PORT, port);
  }

  std::unique_ptr<UdpSocket> from_a = bed().a().OpenUdp();
  std::unique_ptr<UdpSocket> from_b = bed().b().OpenUdp();
  ASSERT_TRUE(from_a && from_b);
  ASSERT_TRUE(from_a->SendTo(SSDP_MULTICAST_GROUP, SSDP_PORT, Search("search-a", SSDP_MULTICAST_GROUP)));
  ASSERT_TRUE(from_b->SendTo(ALT_MULTICAST_GROUP, SSDP_PORT, Search("search-b", ALT_MULTICAST_GROUP)));
  ASSERT_TRUE(delivered().WaitFor("search-a"));
  ASSERT_TRUE(delivered().WaitFor("search-b"));
  // A copy for another server would be queued on its socket before that
  // server's marker, and each server hands its datagrams on in order.
  for (const Endpoint& e : endpoints) {
    SendSearch(*e.peer, e.group, "marker " + e.name + " " + e.group);
  }
  for (const Endpoint& e : endpoints) {
    ASSERT_TRUE(delivered().WaitFor("marker " + e.name + " " + e.group));
  }
  // The counts below are final only once the hub has handed on what it still holds; a duplicate in
  // its queue would otherwise be missed.
  DrainHub();

  const std::vector<Delivered> a = delivered().Tagged("search-a");
  // WaitFor is content with one record. Exactly one shows that the other three servers did not
  // deliver the search as well.
  ASSERT_EQ(1u, a.size());
  EXPECT_EQ("10.1.0.1", a[0].my_ip);
  EXPECT_EQ("10.1.0.2", a[0].client_ip);
  EXPECT_EQ(from_a->port(), a[0].client_port);
  const std::vector<Delivered> b = delivered().Tagged("search-b");
  ASSERT_EQ(1u, b.size());
  EXPECT_EQ("10.2.0.1", b[0].my_ip);
  EXPECT_EQ("10.2.0.2", b[0].client_ip);
  EXPECT_EQ(from_b->port(), b[0].client_port);
  for (const Endpoint& e : endpoints) {
    const std::vector<Delivered> marker = delivered().Tagged("marker " + e.name + " " + e.group);
    ASSERT_EQ(1u, marker.size()) << e.name << " " << e.group;
    EXPECT_EQ(e.ip, marker[0].my_ip);
  }
}

// As either server may receive the datagram, my_ip can match in both rounds only if it is taken
// from the datagram's destination and not from the address the server was made with.
TEST_F(MulticastServerTest, AUnicastDatagramToThePortCarriesTheAddressItWasSentTo) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  struct Endpoint {
    const Peer* peer;
    std::string ip, name;
  };
  const std::vector<Endpoint> endpoints = {
      {&bed().a(), "10.1.0.1", "kel_a"},
      {&bed().b(), "10.2.0.1", "kel_b"},
  };
  for (const Endpoint& e : endpoints) {
    int port = SSDP_PORT;
    ASSERT_EQ(0, MakeMulticast(e.ip, e.name, SSDP_MULTICAST_GROUP)->Start(port)) << e.name;
  }
  // Both servers are bound to the wildcard address: either socket may take
  // a datagram sent to either interface's address.
  for (const Endpoint& e : endpoints) {
    SCOPED_TRACE(e.name);
    std::unique_ptr<UdpSocket> socket = e.peer->OpenUdp();
    ASSERT_TRUE(socket);
    const std::string tag = "unicast to " + e.ip;
    ASSERT_TRUE(socket->SendTo(e.ip, SSDP_PORT, Search(tag, e.ip)));
    Delivered got;
    ASSERT_TRUE(delivered().WaitFor(tag, &got));
    EXPECT_EQ(e.ip, got.my_ip);
    EXPECT_EQ(e.peer->ip(), got.client_ip);
    EXPECT_EQ(socket->port(), got.client_port);
  }
  DrainHub();
  for (const Endpoint& e : endpoints) {
    // Unlike a multicast datagram, which is copied to each joined socket, a unicast one goes to a
    // single socket, so two servers on the port must still give one record.
    EXPECT_EQ(1u, delivered().Tagged("unicast to " + e.ip).size()) << e.name;
  }
}

// Holds 0.0.0.0:1900 without allowing reuse, so that no server can bind it.
class PortHolder {
 public:
  // A failed socket or bind is only remembered, since a constructor cannot use ASSERT; the test
  // has to check bound() before it relies on the port being taken.
  PortHolder() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(SSDP_PORT);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~PortHolder() { Release(); }
  bool bound() const { return bound_; }
  // May be called more than once: the descriptor is set to -1, so the destructor does not close a
  // number that the process may have given to another socket meanwhile.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool bound_ = false;
};

struct StartFailure {
  const char* name;
  const char* ip;
  const char* group;
  // When true, a PortHolder takes port 1900 before the first Start.
  bool hold_port;
  int result;
  const char* log;
  // Mends the cause, after which a Start succeeds; none when it cannot be mended.
  std::function<::testing::AssertionResult(kel_test::NetTestBed&)> mend;
};

void PrintTo(const StartFailure& c, std::ostream* out) { *out << c.name; }

class MulticastStartFailureTest : public MulticastServerTest,
                                  public ::testing::WithParamInterface<StartFailure> {};

// Works in two halves. The first Start must fail with the given result and log text and leave the
// caller's port as it was. Then the cause is removed and the same server object is started again,
// which shows that a failed Start leaves nothing behind that blocks a later one.
TEST_P(MulticastStartFailureTest, FailsAndCanBeStartedLater) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  const StartFailure& c = GetParam();
  std::unique_ptr<PortHolder> holder;
  if (c.hold_port) {
    holder.reset(new PortHolder);
    ASSERT_TRUE(holder->bound());
  }
  kel_test::LogCapture log;
  auto server = MakeMulticast(c.ip, "kel_a", c.group);
  int port = SSDP_PORT;
  EXPECT_EQ(c.result, server->Start(port));
  EXPECT_EQ(SSDP_PORT, port);
  EXPECT_TRUE(log.Contains(c.log)) << c.log;
  // An empty function marks a cause that lies in the server's own arguments, such as a group that
  // does not parse; no change to the network could help there.
  if (!c.mend) return;

  // For port_taken this release is the whole cure, which is why its mend does nothing.
  if (holder) holder->Release();
  ASSERT_TRUE(c.mend(bed()));
  // No port is passed this time; the search sent next to port 1900 arrives only if the server
  // listens there.
  ASSERT_EQ(0, server->Start());
  SendSearch(bed().a(), c.group, "later");
  Delivered got;
  ASSERT_TRUE(delivered().WaitFor("later", &got));
  EXPECT_EQ(c.ip, got.my_ip);
}

::testing::AssertionResult NothingToMend(kel_test::NetTestBed&) {
  return ::testing::AssertionSuccess();
}

INSTANTIATE_TEST_SUITE_P(
    Causes, MulticastStartFailureTest,
    ::testing::Values(
        StartFailure{"port_taken", "10.1.0.1", SSDP_MULTICAST_GROUP, true, 2006,
                     "MulticastServer::Start:UDP Socket bind error, [", NothingToMend},
        // As when the interface's address is not configured yet.
        StartFailure{
            "address_on_no_interface", "10.1.0.9", SSDP_MULTICAST_GROUP, false, 2005,
            "MulticastServer::Start:UDP Socket joingroup set_option error, [",
            [](kel_test::NetTestBed& bed) { return bed.AddAddress("kel_a", "10.1.0.9/24"); }},
        StartFailure{"group_does_not_parse", "10.1.0.1", "239.255.255", false, 2006,
                     "Invalid multicast ip, error [", nullptr},
        StartFailure{"address_does_not_parse", "10.1.0", SSDP_MULTICAST_GROUP, false, 2006,
                     "Invalid local ip, error [", nullptr}),
    [](const ::testing::TestParamInfo<StartFailure>& info) {
      return std::string(info.param.name);
    });

TEST_F(MulticastServerTest, StartingARunningServerFailsAndLeavesItReceiving) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  auto server = MakeMulticast("10.1.0.1", "kel_a", SSDP_MULTICAST_GROUP);
  int port = SSDP_PORT;
  ASSERT_EQ(0, server->Start(port));
  kel_test::LogCapture log;
  // The second Start fails at opening the socket, before it could bind or join anything; the
  // search below shows that the first socket still receives.
  EXPECT_EQ(2004, server->Start());
  EXPECT_TRUE(log.Contains("MulticastServer::Start:UDP Socket Open error, ["));

  SendSearch(bed().a(), SSDP_MULTICAST_GROUP, "still");
  EXPECT_TRUE(delivered().WaitFor("still"));
}

TEST_F(MulticastServerTest, StopLeavesTheGroupOnItsInterface) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  auto server = MakeMulticast("10.2.0.1", "kel_b", ALT_MULTICAST_GROUP);
  int port = SSDP_PORT;
  ASSERT_EQ(0, server->Start(port));
  kel_test::LogCapture log;
  EXPECT_EQ(0, server->Stop());
  EXPECT_TRUE(log.Contains("Leaving multicast group at interface [kel_b]"));
  EXPECT_FALSE(log.Contains("MulticastServer::Stop failure in leaving multicast group"));
  EXPECT_FALSE(log.Contains("if_nametoindex failed"));
  // Without this, the message of the first Stop would still be there and the last check would
  // fail.
  log.Clear();
  // Nothing is open any more.
  EXPECT_EQ(0, server->Stop());
  EXPECT_FALSE(log.Contains("Leaving multicast group"));
}

}  // namespace
