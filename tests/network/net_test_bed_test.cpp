// The private network the network tests stand on.
#include "tests/support/host_features.h"
#include "tests/support/net_test_bed.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "network/net_constants.h"

namespace {

using kel_test::Datagram;
using kel_test::NetTestBed;
using kel_test::Peer;
using kel_test::UdpSocket;
using kel_upnp::network_layer::SSDP_MULTICAST_GROUP;
using kel_upnp::network_layer::SSDP_PORT;
using kel_upnp::network_layer::UNICAST_UDP_PORT;
using ::testing::HasSubstr;
using ::testing::Not;

// A passing multicast test waits this long once for each link, because the receive on the other
// peer has to time out.
const std::chrono::milliseconds kQuiet{300};  // how long "nothing arrives" is watched

class NetTestBedTest : public kel_test::NetnsTest {
 protected:
  // Any letter but 'a' gives the second peer.
  Peer& PeerOf(char which) { return which == 'a' ? bed().a() : bed().b(); }
};

// Sends a ping and a pong over each link and checks the source address at both ends. The last step
// needs no quiet time: without a route the send itself fails at the sender.
TEST_F(NetTestBedTest, EachPeerReachesTheDeviceOverItsOwnLinkOnly) {
  for (char which : {'a', 'b'}) {
    SCOPED_TRACE(std::string("peer ") + which);
    Peer& peer = PeerOf(which);
    Peer& other = PeerOf(which == 'a' ? 'b' : 'a');
    std::unique_ptr<UdpSocket> device = UdpSocket::Open(peer.link().device_ip, UNICAST_UDP_PORT);
    ASSERT_TRUE(device) << strerror(errno);
    std::unique_ptr<UdpSocket> remote = peer.OpenUdp();
    ASSERT_TRUE(remote) << strerror(errno);

    ASSERT_TRUE(remote->SendTo(peer.link().device_ip, UNICAST_UDP_PORT, "ping"));
    Datagram got;
    ASSERT_TRUE(device->Receive(&got));
    EXPECT_EQ("ping", got.data);
    EXPECT_EQ(peer.ip(), got.from_ip);
    // Answers the address and port that the ping came from, so the peer's socket needs no port
    // known beforehand.
    ASSERT_TRUE(device->SendTo(got.from_ip, got.from_port, "pong"));
    ASSERT_TRUE(remote->Receive(&got));
    EXPECT_EQ("pong", got.data);
    EXPECT_EQ(peer.link().device_ip, got.from_ip);

    // The peer has no route beyond its own link.
    EXPECT_FALSE(remote->SendTo(other.link().device_ip, UNICAST_UDP_PORT, "lost"));
  }
}

TEST_F(NetTestBedTest, MulticastCrossesEachLinkInBothDirections) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastInterface);
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  const std::string group = SSDP_MULTICAST_GROUP;
  for (char which : {'a', 'b'}) {
    SCOPED_TRACE(std::string("peer ") + which);
    Peer& peer = PeerOf(which);
    Peer& other = PeerOf(which == 'a' ? 'b' : 'a');
    const std::string device_ip = peer.link().device_ip;

    // Peer to device: a device socket joined on this link hears the peer.
    std::unique_ptr<UdpSocket> device_receiver = UdpSocket::Open(group, SSDP_PORT);
    ASSERT_TRUE(device_receiver) << strerror(errno);
    // Joining by the device's address on this link selects the interface; membership on the other
    // link would not bring this peer's datagrams in.
    ASSERT_TRUE(device_receiver->Join(group, device_ip));
    // Unbound and without IP_MULTICAST_IF: the peer's multicast route decides.
    std::unique_ptr<UdpSocket> peer_sender = peer.ns().OpenUdp("0.0.0.0", 0);
    ASSERT_TRUE(peer_sender) << strerror(errno);
    ASSERT_TRUE(peer_sender->SendTo(group, SSDP_PORT, "M-SEARCH"));
    Datagram got;
    ASSERT_TRUE(device_receiver->Receive(&got));
    EXPECT_EQ("M-SEARCH", got.data);
    EXPECT_EQ(peer.ip(), got.from_ip);

    // Device to peer: it leaves on the link of its bound address, and only there.
    std::unique_ptr<UdpSocket> peer_receiver = peer.OpenMulticastReceiver(group, SSDP_PORT);
    ASSERT_TRUE(peer_receiver) << strerror(errno);
    // Both receivers must have joined before the device sends, since multicast is not kept for
    // sockets that join later.
    std::unique_ptr<UdpSocket> other_receiver = other.OpenMulticastReceiver(group, SSDP_PORT);
    ASSERT_TRUE(other_receiver) << strerror(errno);
    std::unique_ptr<UdpSocket> device_sender = UdpSocket::Open(device_ip, 0, device_ip);
    ASSERT_TRUE(device_sender);
    ASSERT_TRUE(device_sender->SendTo(group, SSDP_PORT, "NOTIFY"));
    ASSERT_TRUE(peer_receiver->Receive(&got));
    EXPECT_EQ("NOTIFY", got.data);
    EXPECT_EQ(device_ip, got.from_ip);
    // Checked after the right peer has its copy, so the silence here cannot come from a datagram
    // that was never sent.
    EXPECT_FALSE(other_receiver->Receive(&got, kQuiet));
  }
}

// Collects what each open descriptor of this process points to, by reading the links in
// /proc/self/fd. A descriptor that holds a network namespace reads as net:[inode], the form the
// test below builds. The entries "." and ".." are not links, so readlink fails on them and they
// are left out. If the directory cannot be opened, the set is empty.
std::set<std::string> NamespaceLinksOfOurDescriptors() {
  std::set<std::string> links;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return links;
  while (struct dirent* entry = readdir(dir)) {
    char target[256] = {};
    std::string path = std::string("/proc/self/fd/") + entry->d_name;
    // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
    if (readlink(path.c_str(), target, sizeof target - 1) > 0) links.insert(target);
  }
  closedir(dir);
  return links;
}

TEST(NetTestBedRemoveTest, LeavesNoInterfaceNamespaceOrProcessBehind) {
  KEL_REQUIRE_NET_TEST_BED();
  std::string error;
  std::unique_ptr<NetTestBed> bed = NetTestBed::Create(true, &error);
  ASSERT_TRUE(bed) << error;
  ASSERT_TRUE(bed->AddInterface("kel_x0", "10.50.0.1/24"));
  // Loopback outlives the removal of the other interfaces, so an address added to it disappears
  // only if Remove takes it off.
  ASSERT_TRUE(bed->AddAddress("lo", "127.0.0.9/8"));
  const std::string peer_a = "net:[" + std::to_string(bed->a().ns().inode()) + "]";
  const std::string peer_b = "net:[" + std::to_string(bed->b().ns().inode()) + "]";
  // Proves that the listing does find a held namespace; without this, the zero counts after Remove
  // would mean nothing.
  ASSERT_EQ(1u, NamespaceLinksOfOurDescriptors().count(peer_a));

  ASSERT_TRUE(bed->Remove());

  kel_test::CommandResult links = bed->device().Command({"ip", "-o", "link", "show"});
  ASSERT_TRUE(links.ok()) << links.output;
  EXPECT_THAT(links.output, HasSubstr(": lo:"));
  // With -o, ip prints one line for each link, so a single newline together with ": lo:" means
  // that loopback alone is left.
  EXPECT_EQ(1, std::count(links.output.begin(), links.output.end(), '\n')) << links.output;
  kel_test::CommandResult addresses = bed->device().Command({"ip", "-4", "-o", "addr", "show"});
  ASSERT_TRUE(addresses.ok()) << addresses.output;
  EXPECT_THAT(addresses.output, Not(HasSubstr("127.0.0.9")));
  std::set<std::string> held = NamespaceLinksOfOurDescriptors();
  EXPECT_EQ(0u, held.count(peer_a));
  EXPECT_EQ(0u, held.count(peer_b));
  // Every command the bed ran has been reaped.
  int status = 0;
  // With no children at all waitpid fails with ECHILD. A child still running would give 0, and one
  // that ended unreaped would give its pid.
  EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
  EXPECT_EQ(ECHILD, errno);
}

// Starts this test binary again with privilege dropped and looks at its exit status and output.
// The filter picks a different test from this one, so the child does not start further copies.
TEST(NetTestBedPrivilegeTest, WithoutPrivilegeFailsWithTheReasonOrSkipsOnlyWhenAsked) {
  KEL_REQUIRE_NET_TEST_BED();  // without privilege this very run shows it
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kRunSelfAgain);
  char self[4096] = {};
  // The path is resolved here because /proc/self/exe, handed on as it is, would name the env
  // program by the time env runs it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string drop = std::string(kel_test::kDropPrivilegeVariable) + "=1";
  const std::string subset = std::string(kel_test::kUnprivilegedVariable) + "=1";
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    int exit_status;
    std::string shown;
  };
  // The same lack of privilege must fail the run with status 1 by default, and count as a skip
  // only if the second variable is set.
  const Case cases[] = {
      {"subset not asked for", {drop}, 1,
       std::string(kel_test::kUnprivilegedVariable) + "=1 runs only the tests that need no privilege"},
      {"subset asked for", {drop, subset}, kel_test::kSkipExitCode,
       "[  SKIPPED ] NetTestBedTest.EachPeerReachesTheDevice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // env removes variables before it applies assignments. GTEST_OUTPUT goes so that the child
    // does not write its report over this run's; the other goes so that a value inherited from
    // outside cannot turn the first case into the second, which sets it again itself.
    std::vector<std::string> command = {"env", "-u", "GTEST_OUTPUT", "-u",
                                        kel_test::kUnprivilegedVariable};
    command.insert(command.end(), c.environment.begin(), c.environment.end());
    command.push_back(self);
    command.push_back("--gtest_filter=NetTestBedTest.EachPeerReachesTheDeviceOverItsOwnLinkOnly");
    kel_test::CommandResult run = kel_test::RunCommand(command);
    EXPECT_EQ(c.exit_status, run.exit_status) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.shown));
    // Expected in both cases: a skipped run has to give the reason as well.
    EXPECT_THAT(run.output, HasSubstr("unshare(CLONE_NEWNET) failed: Operation not permitted"));
  }
}

}  // namespace
