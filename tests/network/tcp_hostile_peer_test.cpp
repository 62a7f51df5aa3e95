// Peers that misbehave on purpose: each must cost the server bounded memory
// and descriptors, and the next ordinary request must still be served.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/detail/tcp_server.h"
#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "tests/network/tcp_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::Client;
using kel_test::Exchange;
using kel_test::HeapInUse;
using kel_test::IoThreads;
using kel_test::KeepingListener;
using kel_test::kGet;
using kel_test::kOkReply;
using kel_test::LogCapture;
using kel_test::OpenDescriptors;
using kel_test::WaitUntil;
using kel_upnp::network_layer::LOOPBACK_ADDRESS;
using namespace kel_upnp::network_layer;

class HostilePeerTest : public kel_test::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    listener_ = Listen(boost::make_shared<KeepingListener>(kOkReply));
  }
  void TearDown() override {
    Stop();
    HubTest::TearDown();
    io_.Stop();
  }

  void Stop() {
    if (!server_) return;
    server_->Stop();
    server_->Reset();
    server_.reset();
  }

  void Start(const TCPServer::Limits& limits = TCPServer::Limits()) {
    server_ = boost::make_shared<TCPServer>(LOOPBACK_ADDRESS, "lo", io_.io(), limits);
    port_ = HTTP_SERVER_PORT;
    ASSERT_EQ(0, server_->Start(port_));
    descriptors_before_ = OpenDescriptors();
  }

  void ExpectStillServing() {
    EXPECT_EQ(kOkReply, Exchange(LOOPBACK_ADDRESS, port_, kGet).data);
    // Every descriptor the peer cost has been given back.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptors_before_; }));
  }

  // CPU time the io_service's threads have used.
  std::chrono::nanoseconds IoCpuTime() {
    std::chrono::nanoseconds total(0);
    for (std::thread& thread : io_.threads()) {
      clockid_t clock;
      timespec used = {};
      if (pthread_getcpuclockid(thread.native_handle(), &clock) == 0 &&
          clock_gettime(clock, &used) == 0) {
        total += std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
      }
    }
    return total;
  }

  IoThreads io_;
  boost::shared_ptr<KeepingListener> listener_;
  boost::shared_ptr<TCPServer> server_;
  int port_ = 0;
  std::size_t descriptors_before_ = 0;
};

TEST_F(HostilePeerTest, ARequestThatCannotBeTakenCostsOnlyItsOwnConnection) {
  std::string endless_head = "GET / HTTP/1.1\r\n";
  while (endless_head.size() < 1024 * 1024) {
    endless_head += "X-FILLER: " + std::string(100, 'x') + "\r\n";
  }
  struct Case {
    const char* what;
    std::string sent;
    std::chrono::milliseconds request_deadline;
    const char* logged;
  };
  const Case cases[] = {
      {"a 1 MiB head without an end", endless_head, kRequestDeadline, "PARSER FAILURE Status: "},
      {"content length 2^63",
       "POST /control HTTP/1.1\r\nCONTENT-LENGTH: 9223372036854775808\r\n\r\n", kRequestDeadline,
       "Request body of 9223372036854775808 bytes is over the bound"},
      {"an idle half-request", "POST /control HTTP/1.1\r\nCONTENT-LENGTH: 100\r\n\r\nhalf",
       std::chrono::milliseconds(300), "Request not complete within 300 ms, closing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TCPServer::Limits limits;
    limits.session.request_deadline = c.request_deadline;
    Start(limits);
    LogCapture capture;
    Client client = Client::Connect(LOOPBACK_ADDRESS, port_);
    client.Send(c.sent);  // the server may close before all of it is taken
    // Those not waiting for their deadline go well before it.
    EXPECT_TRUE(client.WaitClosed(kRequestDeadline / 3));
    EXPECT_TRUE(capture.Contains(c.logged));
    client.Close();
    ExpectStillServing();
    Stop();
  }
  EXPECT_EQ(3u, listener_->Count());
}

TEST_F(HostilePeerTest, IdleConnectionsBeyondTheSessionBoundAreClosedAtOnce) {
  TCPServer::Limits limits;
  limits.session.request_deadline = std::chrono::seconds(5);
  Start(limits);
  const std::size_t heap_before = HeapInUse();
  LogCapture capture;
  std::vector<Client> kept;
  std::vector<Client> refused;
  for (std::size_t i = 0; i < 500; ++i) {
    Client client = Client::Connect(LOOPBACK_ADDRESS, port_);
    ASSERT_TRUE(client.valid()) << i;
    (i < kMaxSessionsPerServer ? kept : refused).push_back(std::move(client));
  }
  // Accepted in the order they connected: the first ones fill the bound.
  for (Client& client : refused) EXPECT_TRUE(client.WaitClosed());
  for (Client& client : kept) EXPECT_FALSE(client.WaitClosed(std::chrono::milliseconds(0)));
  EXPECT_TRUE(capture.Contains("Session limit of 64 reached"));
  // The server holds its listener, the kept sessions and the one waiting in
  // the accept (which has no descriptor yet); the test holds the clients.
  // A refused client sees its end before the server has closed its side.
  const std::size_t descriptor_bound = descriptors_before_ + kept.size() * 2 + refused.size();
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() <= descriptor_bound; }));
  EXPECT_LE(OpenDescriptors(), descriptor_bound);
  EXPECT_LT(HeapInUse() - std::min(heap_before, HeapInUse()), 8u * 1024 * 1024);

  refused.clear();
  // Recovery: the idle ones go at their deadline, then service resumes.
  for (Client& client : kept) EXPECT_TRUE(client.WaitClosed());
  kept.clear();
  ExpectStillServing();
}

// Connections of a client that reconnects as soon as it has read its whole
// reply, while all other sessions of the bound are held idle.
constexpr int kReconnectCycles = 2000;
constexpr std::chrono::seconds kReconnectTimeBudget(120);

TEST_F(HostilePeerTest, AClientWithinTheBoundIsNeverRefusedWhenItReconnectsAtOnce) {
  TCPServer::Limits limits;
  // The idle ones stay for the whole test.
  limits.session.request_deadline = std::chrono::minutes(10);
  Start(limits);
  std::vector<Client> idle;
  for (std::size_t i = 0; i + 1 < limits.max_sessions; ++i) {
    idle.push_back(Client::Connect(LOOPBACK_ADDRESS, port_));
    ASSERT_TRUE(idle.back().valid()) << i;
  }
  const std::string reply = kOkReply;
  const auto give_up = std::chrono::steady_clock::now() + kReconnectTimeBudget;
  int cycles = 0;
  int unserved = 0;
  for (; cycles < kReconnectCycles && std::chrono::steady_clock::now() < give_up; ++cycles) {
    Client client = Client::Connect(LOOPBACK_ADDRESS, port_);
    ASSERT_TRUE(client.valid()) << cycles;
    // The server may have closed it before the whole request was taken.
    client.Send(kGet);
    // Read by its length: the client does not wait for the server's close.
    if (client.Read(reply.size()).data != reply) ++unserved;
  }
  EXPECT_EQ(0, unserved) << "of " << cycles << " connections";
  EXPECT_GT(cycles, 0);
  for (Client& client : idle) EXPECT_FALSE(client.WaitClosed(std::chrono::milliseconds(0)));
  // The listener records each request after its reply.
  EXPECT_TRUE(WaitUntil([&] { return listener_->Count() == static_cast<std::size_t>(cycles); }));
}

TEST_F(HostilePeerTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
  TCPServer::Limits limits;
  limits.accept_retry_pause = std::chrono::milliseconds(100);
  Start(limits);
  rlimit previous = {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &previous));

  LogCapture capture;
  Client client;
  std::vector<int> fillers;
  {
    const int probe = ::dup(0);
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit lowered = previous;
    lowered.rlim_cur = static_cast<rlim_t>(probe) + 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
    int client_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_fd, 0);
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(EMFILE, errno);
    // The connect needs no descriptor, the server's accept does.
    client = Client(client_fd);
    const sockaddr_in address = kel_test::Address(LOOPBACK_ADDRESS, port_);
    ASSERT_EQ(0, ::connect(client_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ASSERT_TRUE(client.Send(kGet));
  }

  ASSERT_TRUE(WaitUntil([&] { return capture.Contains("Accept Error [Too many open files]"); }));
  const auto cpu_before = IoCpuTime();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const long long cpu_ms = duration_cast<milliseconds>(IoCpuTime() - cpu_before).count();
  const long long wall_ms =
      duration_cast<milliseconds>(std::chrono::steady_clock::now() - wall_before).count();
  // A thread that retried at once would use all of it.
  EXPECT_LT(cpu_ms * 10, wall_ms) << cpu_ms << " ms of CPU in " << wall_ms << " ms";

  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &previous));
  // The connection that waited in the backlog is served once there is room.
  EXPECT_EQ(kOkReply, client.ReadToEnd().data);
  client.Close();
  ExpectStillServing();
}

}  // namespace
