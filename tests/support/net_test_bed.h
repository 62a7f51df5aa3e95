// A private network for tests: the test process runs in a network namespace
// of its own (kel_netns_main enters it before any thread exists), and a test
// builds veth links from it to two peer namespaces:
//
//   device namespace (the test's)          peer A                peer B
//   kel_a 10.1.0.1/24  <--- veth --->  eth0 10.1.0.2/24
//   kel_b 10.2.0.1/24  <--- veth ---------------------------> eth0 10.2.0.2/24
//
// Each peer has a route for 224.0.0.0/4 on its link, so it sends and joins
// multicast groups without naming an interface. The device namespace has no
// such route: its sockets choose the link by their bound address or by
// IP_MULTICAST_IF, as the product's do. Nothing here reaches any other
// network, and the fixed ports (1900, 4842, 8387...) are free.
//
// The peer namespaces are held by file descriptors of the test process, not
// by processes, so nothing outlives the test process even when it is killed.
// Every change runs `ip` (iproute2) from a thread that has entered the
// namespace concerned, so a test never touches the machine's own network.
#ifndef KEL_TESTS_SUPPORT_NET_TEST_BED_H
#define KEL_TESTS_SUPPORT_NET_TEST_BED_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kel_test {

// Bounds of every wait of the bed; tests may lower them.
extern std::chrono::milliseconds g_net_command_timeout;  // one `ip` or other command
extern std::chrono::milliseconds g_net_settle_timeout;   // a link reaching its state
extern std::chrono::milliseconds g_net_receive_timeout;  // UdpSocket::Receive default

// Called first in main by kel_netns_main: moves the process into a private
// network namespace and brings lo up there. Records why when it cannot. With
// the environment variable below set, it first drops every capability, so a
// test can see how the suite behaves without privilege.
void EnterPrivateNetworkNamespace();
constexpr const char* kDropPrivilegeVariable = "KEL_NETNS_DROP_PRIVILEGE";

// Empty when a bed can be built here; otherwise why not (no private
// namespace, no `ip`, no veth support).
std::string NetTestBedUnavailableReason();

// Without privilege a test that needs a bed fails, unless this variable is 1:
// then it is skipped, and a binary that skipped any ends with kSkipExitCode,
// which ctest reports as skipped (SKIP_RETURN_CODE).
constexpr const char* kUnprivilegedVariable = "KEL_TEST_UNPRIVILEGED";
constexpr int kSkipExitCode = 77;
bool UnprivilegedSubsetAsked();

// Fails the current test with the reason when no bed can be built (skips it
// when the unprivileged subset was asked for).
#define KEL_REQUIRE_NET_TEST_BED()                                                     \
  do {                                                                                \
    const std::string kel_reason = ::kel_test::NetTestBedUnavailableReason();         \
    if (!kel_reason.empty()) {                                                        \
      if (::kel_test::UnprivilegedSubsetAsked()) GTEST_SKIP() << kel_reason;          \
      FAIL() << kel_reason << " (" << ::kel_test::kUnprivilegedVariable               \
             << "=1 runs only the tests that need no privilege)";                     \
    }                                                                                 \
  } while (0)
// The same under the name the older tests use.
#define KEL_SKIP_WITHOUT_NET_TEST_BED() KEL_REQUIRE_NET_TEST_BED()

struct CommandResult {
  int exit_status = -1;  // -1 when it could not run, was killed or timed out
  std::string output;    // stdout and stderr together
  bool ok() const { return exit_status == 0; }
};

// Runs argv (looked up in PATH) in the calling thread's namespace, waiting at
// most g_net_command_timeout; kills it after that.
CommandResult RunCommand(const std::vector<std::string>& argv);

struct Datagram {
  std::string data;
  std::string from_ip;
  uint16_t from_port = 0;
};

// A UDP socket, wherever it was created; closed on destruction.
class UdpSocket {
 public:
  // Bound to bind_ip:port (port 0: any). SO_REUSEADDR is set; bound to a group
  // or to any address, IP_MULTICAST_ALL is off (only joined groups are
  // received); when multicast_if is given it is the interface multicast leaves
  // from. Null on failure, with errno.
  static std::unique_ptr<UdpSocket> Open(const std::string& bind_ip, uint16_t port,
                                         const std::string& multicast_if = "");
  explicit UdpSocket(int fd);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const;
  ::testing::AssertionResult SendTo(const std::string& ip, uint16_t port, const std::string& data);
  // Joins group on the interface with address interface_ip.
  ::testing::AssertionResult Join(const std::string& group, const std::string& interface_ip);
  // Waits for one datagram; false when none came in time.
  bool Receive(Datagram* out) { return Receive(out, g_net_receive_timeout); }
  bool Receive(Datagram* out, std::chrono::milliseconds timeout);

 private:
  int fd_;
};

// A network namespace held by a file descriptor.
class NetNamespace {
 public:
  explicit NetNamespace(int fd) : fd_(fd) {}
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // A new, empty namespace with lo up. Null on failure, with *error.
  static std::unique_ptr<NetNamespace> Create(std::string* error);

  int fd() const { return fd_; }
  ino_t inode() const;
  // Runs fn on a thread that has entered this namespace, and waits for it.
  // Sockets fn creates stay in this namespace wherever they are used later.
  // Exceptions of fn reach the caller.
  ::testing::AssertionResult Run(const std::function<void()>& fn) const;
  CommandResult Command(const std::vector<std::string>& argv) const;
  // `ip args...` here; the failure carries the command and its output.
  ::testing::AssertionResult Ip(const std::vector<std::string>& args) const;
  // A socket of this namespace; the caller owns it. -1 on failure, with errno.
  int Socket(int domain, int type, int protocol = 0) const;
  // UdpSocket::Open inside this namespace.
  std::unique_ptr<UdpSocket> OpenUdp(const std::string& bind_ip, uint16_t port,
                                     const std::string& multicast_if = "") const;
  // Waits until the link's IFF_RUNNING agrees with its state (up with
  // carrier), since the kernel sets it shortly after the change.
  ::testing::AssertionResult WaitSettled(const std::string& interface_name) const;

 private:
  int fd_;
};

// One veth link between the device namespace and a peer.
struct Link {
  std::string device_name;  // in the device namespace: "kel_a", "kel_b"
  std::string device_ip;    // "10.1.0.1", "10.2.0.1"
  std::string peer_name;    // in the peer namespace: "eth0"
  std::string peer_ip;      // "10.1.0.2", "10.2.0.2"
  int prefix_length = 24;
  std::string netmask;      // "255.255.255.0"
};

// A peer namespace with its end of one link.
class Peer {
 public:
  Peer(std::unique_ptr<NetNamespace> ns, Link link) : ns_(std::move(ns)), link_(std::move(link)) {}
  const Link& link() const { return link_; }
  const std::string& ip() const { return link_.peer_ip; }
  const NetNamespace& ns() const { return *ns_; }

  ::testing::AssertionResult Run(const std::function<void()>& fn) const { return ns_->Run(fn); }
  CommandResult Command(const std::vector<std::string>& argv) const { return ns_->Command(argv); }
  ::testing::AssertionResult Ip(const std::vector<std::string>& args) const { return ns_->Ip(args); }
  int Socket(int domain, int type, int protocol = 0) const {
    return ns_->Socket(domain, type, protocol);
  }
  // Bound to the peer's address (port 0: any); multicast leaves on its link.
  std::unique_ptr<UdpSocket> OpenUdp(uint16_t port = 0) const;
  // Bound to group:port and joined on the peer's link: receives that group only.
  std::unique_ptr<UdpSocket> OpenMulticastReceiver(const std::string& group, uint16_t port) const;

 private:
  std::unique_ptr<NetNamespace> ns_;
  Link link_;
};

class NetTestBed {
 public:
  // Builds the bed: with_links gives kel_a to peer A and kel_b to peer B, both
  // up and running; without, the device namespace holds only lo. Null on
  // failure, with *error.
  static std::unique_ptr<NetTestBed> Create(bool with_links, std::string* error);
  // Removes whatever is left (see Remove).
  ~NetTestBed();
  NetTestBed(const NetTestBed&) = delete;
  NetTestBed& operator=(const NetTestBed&) = delete;

  // Only with links.
  Peer& a() { return *peers_.at(0); }
  Peer& b() { return *peers_.at(1); }

  // The device namespace, the test process's own.
  const NetNamespace& device() const { return *device_; }
  ::testing::AssertionResult Ip(const std::vector<std::string>& args) const {
    return device_->Ip(args);
  }

  // Device end of a link (or any device interface) up or down; returns once
  // both ends have settled.
  ::testing::AssertionResult SetLinkUp(const std::string& device_name, bool up);
  // The peer's end up or down: down takes the carrier from the device end, so
  // it stays up but stops running.
  ::testing::AssertionResult SetPeerLinkUp(const Peer& peer, bool up);
  // Replaces every IPv4 address of a device interface with cidr ("10.1.0.9/24").
  ::testing::AssertionResult ReplaceAddress(const std::string& device_name, const std::string& cidr);
  // Adds an address; one in the subnet of an existing one becomes secondary.
  // A label ("kel_a:1") names its own record in the kernel's list.
  ::testing::AssertionResult AddAddress(const std::string& device_name, const std::string& cidr,
                                        const std::string& label = "");
  ::testing::AssertionResult RemoveAddress(const std::string& device_name, const std::string& cidr);
  // A neighbour entry on a device interface; nud is "permanent", "incomplete",
  // "failed", ... (lladdr "aa:bb:cc:dd:ee:ff", empty for none).
  ::testing::AssertionResult AddNeighbour(const std::string& device_name, const std::string& ip,
                                          const std::string& lladdr,
                                          const std::string& nud = "permanent");
  // One more device interface, up and running, with address cidr: a veth whose
  // far end sits in a holding namespace.
  ::testing::AssertionResult AddInterface(const std::string& name, const std::string& cidr);

  // Deletes every interface of the device namespace but lo, the addresses the
  // bed added to lo, and closes the peer and holding namespaces. Reports what
  // could not be removed. Later calls do nothing.
  ::testing::AssertionResult Remove();

 private:
  NetTestBed() = default;
  ::testing::AssertionResult BuildLink(const Link& link);
  const Peer* PeerOf(const std::string& device_name) const;

  std::unique_ptr<NetNamespace> device_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unique_ptr<NetNamespace> holder_;  // far ends of AddInterface
  int holder_links_ = 0;
  std::vector<std::string> loopback_addresses_;
  bool removed_ = false;
};

// Fixture: every test gets a fresh bed with both links, or fails (or is
// skipped) as KEL_REQUIRE_NET_TEST_BED says. The bed is removed, and
// checked, after each test.
class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual bool WithLinks() const { return true; }
  // False for a fixture whose tests use no network of their own: no bed is
  // built (bed() must not be called) and none is required.
  virtual bool NeedsBed() const { return true; }
  NetTestBed& bed() { return *bed_; }

 private:
  std::unique_ptr<NetTestBed> bed_;
};

// The same with only lo in the device namespace.
class NetnsNoLinksTest : public NetnsTest {
 protected:
  bool WithLinks() const override { return false; }
};

}  // namespace kel_test

#endif
