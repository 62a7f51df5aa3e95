// Datagrams and reachability probes of the client manager, seen by the peers
// of the namespace test bed.
#include <gmock/gmock.h>

#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "network/detail/udp_server.h"
#include "network/net_constants.h"
#include "tests/network/client_test_support.h"
#include "tests/network/datagram_test_support.h"
#include "tests/support/host_features.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::Datagram;
using kel_test::FixedRoutes;
using kel_test::UdpSocket;
using kel_upnp::network_layer::NetInfo;
using kel_upnp::network_layer::SSDP_MULTICAST_GROUP;
using kel_upnp::network_layer::SSDP_PORT;
using kel_upnp::network_layer::UNICAST_UDP_PORT;
using kel_upnp::network_layer::valid_address_info;

const char kAlive[] = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n\r\n";

const NetInfo kInterfaceA{"kel_a", "10.1.0.1", "255.255.255.0"};
const NetInfo kInterfaceB{"kel_b", "10.2.0.1", "255.255.255.0"};

// A plain socket bound without SO_REUSEADDR, so that no other socket can
// share its port.
class HeldPort {
 public:
  HeldPort(const std::string& ip, int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    // The result is kept for the caller to check through bound(), since gtest's ASSERT macros
    // can't be used in a constructor.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~HeldPort() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_;
};

class ClientDatagramTest : public kel_test::ClientTest {
 protected:
  // Fixes which interfaces and UDP servers the client is told about. An interface without a server
  // entry sends its multicast from the fallback ports, which begin at 3955.
  void Route(std::vector<NetInfo> interfaces, std::vector<kel_test::UdpServerAt> servers) {
    client_->SetRoutes(boost::make_shared<FixedRoutes>(std::move(interfaces), std::move(servers)));
  }
};

TEST_F(ClientDatagramTest, MulticastLeavesEveryInterfaceFromItsServerPortElseTheFirstFreeOne) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  // Only A has a server entry, so one send covers both cases: A uses the server's port and B the
  // first fallback port.
  Route({kInterfaceA, kInterfaceB}, {{"10.1.0.1", UNICAST_UDP_PORT}});
  std::unique_ptr<UdpSocket> a = bed().a().OpenMulticastReceiver(SSDP_MULTICAST_GROUP, SSDP_PORT);
  std::unique_ptr<UdpSocket> b = bed().b().OpenMulticastReceiver(SSDP_MULTICAST_GROUP, SSDP_PORT);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(0, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "0.0.0.0", kAlive));
  EXPECT_TRUE(kel_test::ReceivedFrom(*a, kAlive, "10.1.0.1", UNICAST_UDP_PORT));
  EXPECT_TRUE(kel_test::ReceivedFrom(*b, kAlive, "10.2.0.1", 3955));
  // One datagram per interface, each on its own link only.
  Datagram got;
  EXPECT_FALSE(a->Receive(&got, kel_test::kQuietPeriod));
  EXPECT_FALSE(b->Receive(&got, kel_test::kQuietPeriod));
}

// A running unicast UDP server on interface A, its io_service on a thread of
// its own, and a hub registration that records what it delivers.
class ServerPortTest : public ClientDatagramTest {
 protected:
  void SetUp() override {
    ClientDatagramTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it must be
    // checked before the client and the bed are used.
    if (IsSkipped() || HasFatalFailure()) return;
    int id = 0;
    // Registered before the server starts, and with a pattern that matches everything, so no
    // datagram can arrive without a listener.
    ASSERT_EQ(0, hub_->RegisterUDPPattern({""}, delivered_, id));
    io_thread_ = std::thread([this] { io_.run(); });
    server_ = boost::make_shared<kel_upnp::network_layer::UDPServer>("10.1.0.1", "kel_a",
                                                                     UNICAST_UDP_PORT, io_);
    int port = UNICAST_UDP_PORT;
    ASSERT_EQ(0, server_->Start(port));
    // The tests send to this port and expect it as the source, so a server that came up on another
    // one would make them meaningless.
    ASSERT_EQ(UNICAST_UDP_PORT, port);
    // Unlike Route, this passes the server object along with its address, so the client is given
    // the running server as well as its port.
    client_->SetRoutes(boost::make_shared<FixedRoutes>(
        std::vector<NetInfo>{kInterfaceA},
        std::vector<kel_test::UdpServerAt>{{"10.1.0.1", UNICAST_UDP_PORT}},
        std::vector<boost::shared_ptr<kel_upnp::network_layer::UDPServer>>{server_}));
  }
  void TearDown() override {
    // Null when SetUp ended early. Otherwise the server is stopped while its io_service still
    // runs; the thread is joined afterwards, before the members it uses are destroyed.
    if (server_) {
      server_->Stop();
      server_->Reset();
    }
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    ClientDatagramTest::TearDown();
  }

  boost::asio::io_service io_;
  // Keeps run() from returning while there is nothing to do, as is the case before the server
  // starts. It is declared after io_, so it is destroyed first.
  std::unique_ptr<boost::asio::io_service::work> work_{new boost::asio::io_service::work(io_)};
  std::thread io_thread_;
  boost::shared_ptr<kel_test::RecordingListener> delivered_ =
      boost::make_shared<kel_test::RecordingListener>();
  boost::shared_ptr<kel_upnp::network_layer::UDPServer> server_;
};

// Announcements leave from the UDP server's own port; a search sent to that
// port meanwhile still reaches the server.
TEST_F(ServerPortTest, DatagramsToTheServerPortArriveWhileAnnouncementsLeaveFromIt) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  std::unique_ptr<UdpSocket> peer = bed().a().OpenUdp();
  ASSERT_TRUE(peer);
  // Shared between the two threads, as is the counter below, hence the atomics.
  std::atomic<bool> announcing(true);
  std::atomic<int> refused(0);
  std::thread announcer([&] {
    // Paced, so that the link's queue never overflows and drops a search.
    while (announcing) {
      if (client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "10.1.0.1", kAlive) != 0) ++refused;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  // Each from another CPU: the kernel favours the socket that last took a
  // datagram on the same CPU, which would hide a second socket on the port.
  cpu_set_t allowed;
  // The original CPU set is saved, both to choose from and to be restored after the loop.
  ASSERT_EQ(0, sched_getaffinity(0, sizeof allowed, &allowed));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  const int searches = 300;
  int lost = 0;
  for (int i = 0; i < searches; ++i) {
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the allowed CPUs in turn: with four of them, search 5 is sent from the second. Only
    // this sending thread is moved.
    CPU_SET(cpus[static_cast<std::size_t>(i) % cpus.size()], &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    // A tag of its own for each search keeps a late arrival from being taken for the one now
    // awaited.
    const std::string tag = "search-" + std::to_string(i);
    if (!peer->SendTo("10.1.0.1", UNICAST_UDP_PORT, kel_test::Search(tag, "10.1.0.1"))) {
      ++lost;
      continue;
    }
    // A search counts as lost if it hasn't been delivered within two seconds. One that could not
    // even be sent is counted above, without this wait.
    if (!delivered_->WaitFor(tag, nullptr, std::chrono::milliseconds(2000))) ++lost;
  }
  pthread_setaffinity_np(pthread_self(), sizeof allowed, &allowed);
  announcing = false;
  // Joined before the counts are judged, so that no announcement is still changing them.
  announcer.join();
  EXPECT_EQ(0, lost) << "of " << searches;
  EXPECT_EQ(0, refused.load());
}

TEST_F(ServerPortTest, AnnouncementsLeaveFromTheServerPortWhetherItRunsOrNot) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  std::unique_ptr<UdpSocket> a = bed().a().OpenMulticastReceiver(SSDP_MULTICAST_GROUP, SSDP_PORT);
  ASSERT_TRUE(a);
  ASSERT_EQ(0, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "10.1.0.1", kAlive));
  EXPECT_TRUE(kel_test::ReceivedFrom(*a, kAlive, "10.1.0.1", UNICAST_UDP_PORT));
  // Stopped, it holds the port no more: a socket of the send's own takes it.
  ASSERT_EQ(0, server_->Stop());
  ASSERT_EQ(0, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "10.1.0.1", kAlive));
  EXPECT_TRUE(kel_test::ReceivedFrom(*a, kAlive, "10.1.0.1", UNICAST_UDP_PORT));
  // Started again, it still receives on the port it sent from.
  ASSERT_EQ(0, server_->Start());
  ASSERT_EQ(0, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "10.1.0.1", kAlive));
  EXPECT_TRUE(kel_test::ReceivedFrom(*a, kAlive, "10.1.0.1", UNICAST_UDP_PORT));
  std::unique_ptr<UdpSocket> peer = bed().a().OpenUdp();
  ASSERT_TRUE(peer && peer->SendTo("10.1.0.1", UNICAST_UDP_PORT, kel_test::Search("after")));
  EXPECT_TRUE(delivered_->WaitFor("after"));
}

TEST_F(ClientDatagramTest, MulticastFromOneInterfaceTakesTheNextFreeFallbackPort) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  Route({kInterfaceA, kInterfaceB}, {});
  // Occupies the first fallback port on B, so the send has to move on from 3955 to 3956.
  HeldPort taken("10.2.0.1", 3955);
  ASSERT_TRUE(taken.bound());
  std::unique_ptr<UdpSocket> b = bed().b().OpenMulticastReceiver(SSDP_MULTICAST_GROUP, SSDP_PORT);
  ASSERT_TRUE(b);
  kel_test::LogCapture log;
  ASSERT_EQ(0, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "10.2.0.1", kAlive));
  EXPECT_TRUE(kel_test::ReceivedFrom(*b, kAlive, "10.2.0.1", 3956));
  EXPECT_TRUE(log.Contains("sent mulicast packet to 239.255.255.250, interface addr 10.2.0.1"));
}

TEST_F(ClientDatagramTest, WithEverySourcePortHeldItStillLeavesTheRightInterface) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  Route({kInterfaceA, kInterfaceB}, {});
  // Held through pointers because each HeldPort closes its descriptor when destroyed; a copy made
  // as the vector grows would close the port early.
  std::vector<std::unique_ptr<HeldPort>> held;
  // Takes all 50 fallback ports, 3955 to 4004, on B's address.
  for (int port = 3955; port <= 4004; ++port) {
    held.emplace_back(new HeldPort("10.2.0.1", port));
    ASSERT_TRUE(held.back()->bound()) << port;
  }
  std::unique_ptr<UdpSocket> a = bed().a().OpenMulticastReceiver(SSDP_MULTICAST_GROUP, SSDP_PORT);
  std::unique_ptr<UdpSocket> b = bed().b().OpenMulticastReceiver(SSDP_MULTICAST_GROUP, SSDP_PORT);
  ASSERT_TRUE(a && b);
  kel_test::LogCapture log;
  ASSERT_EQ(0, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "10.2.0.1", kAlive));
  Datagram got;
  ASSERT_TRUE(b->Receive(&got));
  EXPECT_EQ("10.2.0.1", got.from_ip);
  // With no fallback port left, the datagram still goes out, from a port outside the range. The
  // checks around this one show that it kept B's address and did not appear on A.
  EXPECT_TRUE(got.from_port < 3955 || got.from_port > 4004) << got.from_port;
  EXPECT_FALSE(a->Receive(&got, kel_test::kQuietPeriod));
  EXPECT_TRUE(log.Contains("Warning sending multicast in WiFiDirect network may be failed"));
  EXPECT_TRUE(log.Contains("No source port of 3955 to 4004 free on 10.2.0.1, sending from port"));
}

TEST_F(ClientDatagramTest, MulticastRefusals) {
  kel_test::LogCapture log;
  Route({}, {});
  // Two different failures: with no interface to send from the result is 1, while a source address
  // that doesn't exist gives 2000.
  EXPECT_EQ(1, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "0.0.0.0", kAlive));
  EXPECT_EQ(2000, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "10.9.9.9", kAlive));  // no such address
  EXPECT_TRUE(log.Contains("Multicasting failed!"));
  Route({kInterfaceA}, {});
  // Switching multicast off succeeds with 0, and from then on both forms of the send are refused
  // with 1 even though interface A is available.
  EXPECT_EQ(0, client_->ConfigureMulticastSupport(false));
  EXPECT_EQ(1, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "0.0.0.0", kAlive));
  EXPECT_EQ(1, client_->SendMulticastPacket(SSDP_MULTICAST_GROUP, "10.1.0.1", kAlive));
  EXPECT_TRUE(log.Contains("Multicasting is disabled by application"));
}

TEST_F(ClientDatagramTest, UnicastLeavesFromAPortTheSystemPicks) {
  // The server entry is there on purpose: multicast would take its port as the source, and the
  // check below shows that unicast does not.
  Route({kInterfaceA}, {{"10.1.0.1", UNICAST_UDP_PORT}});
  client_->ConfigureMulticastSupport(false);  // does not concern unicast
  std::unique_ptr<UdpSocket> a = bed().a().OpenUdp(4000);
  ASSERT_TRUE(a);
  ASSERT_EQ(0, client_->SendUnicastPacket("10.1.0.2", 4000, "HTTP/1.1 200 OK\r\n\r\n"));
  Datagram got;
  ASSERT_TRUE(a->Receive(&got));
  EXPECT_EQ("10.1.0.1", got.from_ip);
  EXPECT_NE(UNICAST_UDP_PORT, got.from_port);

  kel_test::LogCapture log;
  // Names under .invalid are reserved never to resolve, so this fails with 2000 wherever the test
  // runs.
  EXPECT_EQ(2000, client_->SendUnicastPacket("peer.invalid", 4000, "x"));
  EXPECT_TRUE(log.Contains("Invalid remote ip"));
  EXPECT_TRUE(log.Contains("UDP Unicasting failed!"));
}

class ReachabilityTest : public kel_test::ClientTest {
 protected:
  std::map<std::string, boost::shared_ptr<valid_address_info>> Targets(int open_port,
                                                                       int closed_port) {
    std::map<std::string, boost::shared_ptr<valid_address_info>> targets;
    // Both flags start as the opposite of what the first test expects, false for the open port and
    // true for the closed one, so a probe that left them untouched would fail it.
    targets["uuid:a"] = boost::make_shared<valid_address_info>(
        valid_address_info{"10.1.0.2", open_port, false});
    targets["uuid:b"] = boost::make_shared<valid_address_info>(
        valid_address_info{"10.1.0.2", closed_port, true});
    return targets;
  }

  // The caller owns the lock, the condition and the stop flag and passes them to IsReachable,
  // which lets another thread end the wait.
  boost::mutex mutex_;
  boost::condition_variable condition_;
  bool stop_ = false;
};

TEST_F(ReachabilityTest, EachTargetIsMarkedByWhetherItAccepts) {
  // The handler does nothing because a target counts as reachable once it accepts the connection;
  // no answer is needed.
  kel_test::HttpPeer open(bed().a(), [](kel_test::PeerConnection&) {});
  // The peer lives only inside this lambda. Its port number outlasts it, which gives a port that
  // was just in use and now has no listener.
  const int closed_port = [&] {
    kel_test::HttpPeer gone(bed().a(), [](kel_test::PeerConnection&) {});
    return gone.port();
  }();
  auto targets = Targets(open.port(), closed_port);
  boost::unique_lock<boost::mutex> lock(mutex_);
  EXPECT_EQ(0, client_->IsReachable(targets, 1, lock, condition_, stop_));
  EXPECT_TRUE(targets["uuid:a"]->valid);
  EXPECT_FALSE(targets["uuid:b"]->valid);
}

TEST_F(ReachabilityTest, StopEndsTheWaitEarly) {
  kel_test::HttpPeer open(bed().a(), [](kel_test::PeerConnection&) {});
  auto targets = Targets(open.port(), open.port());
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The flag is changed under the mutex that the waiting side holds, so the change can't fall
    // unseen between its check of the flag and its wait.
    boost::lock_guard<boost::mutex> lock(mutex_);
    stop_ = true;
    condition_.notify_all();
  });
  boost::unique_lock<boost::mutex> lock(mutex_);
  kel_test::LogCapture log;
  // Long enough that only the stop can end it within the test's limits.
  EXPECT_EQ(1, client_->IsReachable(targets, 3600, lock, condition_, stop_));
  // Released before the join because the stopper needs this mutex; joining with it held could
  // leave both threads waiting for each other.
  lock.unlock();
  stopper.join();
  EXPECT_TRUE(log.Contains("Stop requested for IsReachable check"));
}

// Asks nothing of the network, so runs without privilege too.
class ReachabilityWithoutTargetsTest : public ReachabilityTest {
 protected:
  bool NeedsBed() const override { return false; }
};

TEST_F(ReachabilityWithoutTargetsTest, WaitsAndSucceeds) {
  std::map<std::string, boost::shared_ptr<valid_address_info>> none;
  boost::unique_lock<boost::mutex> lock(mutex_);
  // With no targets and a wait of zero, the call still reports success.
  EXPECT_EQ(0, client_->IsReachable(none, 0, lock, condition_, stop_));
}

}  // namespace
