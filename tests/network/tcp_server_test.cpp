// The listening server: its ports, its accepting, and its stop, with real
// connections on loopback inside the test's own network namespace.
#include "network/detail/tcp_server.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "tests/network/tcp_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_bed.h"

namespace {

using kel_test::Client;
using kel_test::Exchange;
using kel_test::IoThreads;
using kel_test::KeepingListener;
using kel_test::kGet;
using kel_test::kOkReply;
using kel_test::LogCapture;
using kel_test::ReadResult;
using kel_test::WaitUntil;
using kel_upnp::network_layer::LOOPBACK_ADDRESS;
using namespace kel_upnp::network_layer;

// Tests copy this into a local variable before starting, because Start takes the port by reference
// and writes back the one it reached.
const int kPort = HTTP_SERVER_PORT;

class TCPServerTest : public kel_test::HubTest {
 protected:
  void TearDown() override {
    // Stops and resets the servers before the hub goes. The io threads end last, so that handlers
    // still finishing after a Stop have a thread to run on.
    for (auto& server : servers_) {
      server->Stop();
      server->Reset();
    }
    servers_.clear();
    HubTest::TearDown();
    io_.Stop();
  }

  // Returns a server that is not started yet. The fixture keeps a reference so that TearDown can
  // stop it even if an ASSERT ends the test early.
  boost::shared_ptr<TCPServer> Make(const std::string& ip = LOOPBACK_ADDRESS) {
    servers_.push_back(boost::make_shared<TCPServer>(ip, "lo", io_.io()));
    return servers_.back();
  }

  IoThreads io_;
  std::vector<boost::shared_ptr<TCPServer>> servers_;
};

TEST_F(TCPServerTest, BindsThePortAskedForOrTheFirstFreeOneOfTheRange) {
  KEL_REQUIRE_NET_TEST_BED();  // fixed ports: free only in a namespace of our own
  struct Case {
    const char* what;
    int held_from;
    int held_to;  // exclusive
    int result;
    int port;     // the caller's variable afterwards
  };
  const Case cases[] = {
      {"nothing held", 0, 0, 0, kPort},
      {"the port held", kPort, kPort + 1, 0, kPort + 1},
      {"all but the last of the range held", kPort, kPort + kTCPPortTries - 1, 0,
       kPort + kTCPPortTries - 1},
      {"the whole range held", kPort, kPort + kTCPPortTries, 2005, kPort + kTCPPortTries},
  };
  Listen(boost::make_shared<KeepingListener>(kOkReply));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> held;
    for (int port = c.held_from; port < c.held_to; ++port) {
      held.push_back(kel_test::HoldPort(LOOPBACK_ADDRESS, port));
      ASSERT_GE(held.back(), 0) << port;
    }
    LogCapture capture;
    boost::shared_ptr<TCPServer> server = Make();
    int port = kPort;
    EXPECT_EQ(c.result, server->Start(port));
    EXPECT_EQ(c.port, port);
    if (c.result == 0) {
      EXPECT_EQ(c.port, server->GetPort());
      EXPECT_EQ(kOkReply, Exchange(LOOPBACK_ADDRESS, port, kGet).data);
    } else {
      EXPECT_EQ(0, server->GetPort());
      EXPECT_TRUE(capture.Contains("Accept Failed!!!"));
    }
    server->Stop();
    server->Reset();
    for (int fd : held) ::close(fd);
  }
}

TEST_F(TCPServerTest, ReportsItsAddressNameAndNoPortBeforeStart) {
  boost::shared_ptr<TCPServer> server = Make();
  EXPECT_EQ(LOOPBACK_ADDRESS, server->GetIP());
  EXPECT_EQ("lo", server->GetInterfaceName());
  EXPECT_EQ(0, server->GetPort());
}

TEST_F(TCPServerTest, ServesAPeerOnItsInterfaceAndStampsBothAddresses) {
  KEL_REQUIRE_NET_TEST_BED();
  std::string error;
  std::unique_ptr<kel_test::NetTestBed> bed = kel_test::NetTestBed::Create(true, &error);
  ASSERT_TRUE(bed) << error;
  const kel_test::Peer& peer = bed->a();
  auto listener = Listen(boost::make_shared<KeepingListener>(kOkReply));
  boost::shared_ptr<TCPServer> server = Make(peer.link().device_ip);
  int port = kPort;
  ASSERT_EQ(0, server->Start(port));

  ReadResult reply;
  int peer_port = 0;
  ASSERT_TRUE(peer.Run([&] {
    Client client = Client::Connect(peer.link().device_ip, port);
    ASSERT_TRUE(client.valid());
    peer_port = client.LocalPort();
    ASSERT_TRUE(client.Send(kGet));
    reply = client.ReadToEnd();
  }));
  EXPECT_EQ(kOkReply, reply.data);
  ASSERT_EQ(1u, listener->Count());
  const boost::shared_ptr<kel_upnp::utils::HTTPInfo> request = listener->All()[0].request;
  std::string ip;
  request->GetMyIpAddress(ip);
  EXPECT_EQ(peer.link().device_ip, ip);
  request->GetClientIpAddress(ip);
  EXPECT_EQ(peer.ip(), ip);
  int client_port = 0;
  request->GetClientPort(client_port);
  EXPECT_EQ(peer_port, client_port);
  server->Stop();
  EXPECT_TRUE(bed->Remove());
}

TEST_F(TCPServerTest, ARequestNoListenerWantsGetsTheInvalidArgsReplyThenTheEnd) {
  // No listener is registered in this test, so nobody claims the request and the server has to
  // answer by itself.
  boost::shared_ptr<TCPServer> server = Make();
  int port = kPort;
  ASSERT_EQ(0, server->Start(port));
  ReadResult reply = Exchange(LOOPBACK_ADDRESS, port,
                              "POST /control/unknown HTTP/1.1\r\nHOST: 127.0.0.1\r\n"
                              "CONTENT-LENGTH: 4\r\n\r\nbody");
  EXPECT_TRUE(reply.ended);
  // The size pins the whole reply; the checks below compare its first 27 bytes, including the
  // blank before the line end, and its last 13.
  EXPECT_EQ(557u, reply.data.size());
  EXPECT_EQ("HTTP/1.0 400 Bad Request \r\n", reply.data.substr(0, 27));
  EXPECT_EQ("</s:Envelope>", reply.data.substr(reply.data.size() - 13));
}

TEST_F(TCPServerTest, ServesConnectionsOneAfterAnotherAndOutlivesAMalformedOne) {
  auto listener = Listen(boost::make_shared<KeepingListener>(kOkReply));
  // One session at a time: a session leaves the bound before its peer sees
  // the end, so the peer's next connection is never refused.
  TCPServer::Limits limits;
  limits.max_sessions = 1;
  servers_.push_back(boost::make_shared<TCPServer>(LOOPBACK_ADDRESS, "lo", io_.io(), limits));
  int port = kPort;
  ASSERT_EQ(0, servers_.back()->Start(port));
  std::vector<std::string> requests(20, kGet);
  // The fourth of twenty requests is malformed, which leaves sixteen good ones after it to show
  // that the server survived.
  requests[3] = "NOBLANKS\r\n\r\n";
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    ReadResult reply = Exchange(LOOPBACK_ADDRESS, port, request);
    EXPECT_TRUE(reply.ended);
    // The malformed request gets a closed connection with no data, not an error reply.
    EXPECT_EQ(request == kGet ? std::string(kOkReply) : std::string(), reply.data);
  }
  // Nineteen of the twenty reach the listener; the malformed one is dropped before that.
  EXPECT_EQ(requests.size() - 1, listener->Count());
}

TEST_F(TCPServerTest, AServerStoppedAndStartedAgainServesAsBefore) {
  Listen(boost::make_shared<KeepingListener>(kOkReply));
  TCPServer::Limits limits;
  limits.max_sessions = 1;  // a session that never left would refuse the next
  servers_.push_back(boost::make_shared<TCPServer>(LOOPBACK_ADDRESS, "lo", io_.io(), limits));
  TCPServer& server = *servers_.back();
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    // Set afresh in each round, since Start may have moved the previous value on to another port.
    int port = kPort;
    ASSERT_EQ(0, server.Start(port));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kOkReply, Exchange(LOOPBACK_ADDRESS, port, kGet).data);
    EXPECT_EQ(0, server.Stop());
  }
}

TEST_F(TCPServerTest, AConnectionAtTheBoundWaitsForASessionStillWritingInsteadOfBeingRefused) {
  // This listener gives no reply of its own, so the test decides when a session starts writing by
  // answering through the kept handle.
  auto listener = Listen(boost::make_shared<KeepingListener>());
  TCPServer::Limits limits;
  limits.max_sessions = 1;
  // More than the socket buffers take, so that its session keeps writing.
  const std::size_t kLargeReply = 16 * 1024 * 1024;
  // Runs on across both rounds because the listener is shared: the first round takes requests 1
  // and 2, the second takes request 3.
  std::size_t requests = 0;
  for (const bool stop_while_waiting : {false, true}) {
    SCOPED_TRACE(stop_while_waiting ? "stopped while it waits" : "served");
    LogCapture capture;
    boost::weak_ptr<TCPServer> watched;
    Client slow;
    {
      // Not made through the fixture, whose reference would keep the server alive and defeat the
      // expiry check at the end.
      auto server = boost::make_shared<TCPServer>(LOOPBACK_ADDRESS, "lo", io_.io(), limits);
      watched = server;
      int port = kPort;
      ASSERT_EQ(0, server->Start(port));
      slow = Client::Connect(LOOPBACK_ADDRESS, port, 4096);
      ASSERT_TRUE(slow.Send(kGet));
      ASSERT_TRUE(listener->WaitReceived(++requests));
      std::string* reply = new std::string(kLargeReply, 'x');
      ASSERT_EQ(0, SendResponsePacket(reply, static_cast<int>(reply->size()),
                                      listener->All().back().handle));

      Client next = Client::Connect(LOOPBACK_ADDRESS, port);
      ASSERT_TRUE(next.Send(kGet));
      // Still open after 300 ms although the single session is busy: the connection is waiting,
      // not refused.
      EXPECT_FALSE(next.WaitClosed(std::chrono::milliseconds(300)));
      if (stop_while_waiting) {
        EXPECT_EQ(0, server->Stop());
        // Stopping must also close a connection that was waiting and has no session yet.
        EXPECT_TRUE(next.WaitClosed());
      } else {
        // Reading the large reply to its end lets the first session finish. That frees the one
        // place, and the waiting connection's request can then reach the listener.
        EXPECT_EQ(kLargeReply, slow.ReadToEnd().data.size());
        ASSERT_TRUE(listener->WaitReceived(++requests));
        std::string* ok = new std::string(kOkReply);
        ASSERT_EQ(0, SendResponsePacket(ok, static_cast<int>(ok->size()),
                                        listener->All().back().handle));
        EXPECT_EQ(kOkReply, next.ReadToEnd().data);
        EXPECT_EQ(0, server->Stop());
      }
    }
    EXPECT_FALSE(capture.Contains("Session limit of 1 reached"));
    // Stopped, not reset: once its sessions are gone nothing holds the server.
    slow.Close();
    // In the stopped round the first session still has unsent data, and closing its peer ends that
    // write. If the server stays alive after this, something still holds a reference to it.
    EXPECT_TRUE(WaitUntil([&] { return watched.expired(); }));
  }
}

TEST_F(TCPServerTest, StopDuringAPendingRequestSendsNothingAndTheLateReplyIsFreed) {
  auto listener = Listen(boost::make_shared<KeepingListener>());
  // A weak pointer, so that the test can watch the server's lifetime without prolonging it.
  boost::weak_ptr<TCPServer> watched;
  Client client;
  {
    boost::shared_ptr<TCPServer> server = boost::make_shared<TCPServer>(LOOPBACK_ADDRESS, "lo", io_.io());
    watched = server;
    int port = kPort;
    ASSERT_EQ(0, server->Start(port));
    client = Client::Connect(LOOPBACK_ADDRESS, port);
    ASSERT_TRUE(client.Send(kGet));
    // Stopping before the request has reached the listener would leave no handle for the late
    // reply below.
    ASSERT_TRUE(listener->WaitReceived(1));

    LogCapture capture;
    EXPECT_EQ(0, server->Stop());
    // The peer must see a plain end of the connection, with no partial or error reply.
    ReadResult reply = client.ReadToEnd();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ("", reply.data);
    EXPECT_TRUE(WaitUntil([&] { return capture.Contains("Incoming sessions cleared. returning handle_accept"); }));
  }
  // Stopped but not reset: the pending session still holds its server.
  EXPECT_FALSE(watched.expired());
  LogCapture capture;
  // The four bytes are left unset because they are not sent. The call still returns 0 and takes
  // over the buffer, although the session's socket is closed, so the caller must not free it.
  EXPECT_EQ(0, SendBinaryResponsePacket(static_cast<char*>(std::malloc(4)), 4,
                                        listener->All()[0].handle));
  EXPECT_TRUE(capture.Contains("Socket Closed resetting self ref "));
  // The handle was what kept the session, and through it the server, alive. Once the late reply
  // has consumed it, both can go, and the handle value still stored in the listener must not be
  // used again.
  EXPECT_TRUE(WaitUntil([&] { return watched.expired(); }));
}

}  // namespace
