// HTTP exchanges the client manager starts, against the tests' own peers in
// the namespace test bed.
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "log/kel_log.h"
#include "network/net_constants.h"
#include "tests/network/client_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::HttpPeer;
using kel_test::PeerConnection;
using kel_test::RecordedReply;
using kel_upnp::network_layer::ExchangeLimits;
using kel_upnp::network_layer::LOOPBACK_ADDRESS;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::MESSAGE_COMPLETE;
using ::testing::HasSubstr;

// Exercises the client manager's two request paths over real sockets: SendTCPPacket hands out a
// session id and the reply comes to a listener later, while SendSyncTCPPacket gives back a result
// code and fills the caller's HTTPInfo. A scripted peer plays the server, so a test decides when
// bytes, a close or a reset reach the client. Because the client's threads work alongside the test
// body, checks wait for the peer's script, the listener or an empty session count before they look
// at the log and the replies.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
// Interim reply: its blank line ends a head but not the exchange, so the client must go on reading
// for the final one.
const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

class ClientExchangeTest : public kel_test::ClientTest {};

struct AsyncCase {
  const char* name;
  HttpPeer::Script script;
  bool delivered;
  int status;
  // 1 where the reply came whole or was made after the reset, 0 where the connection closed inside
  // the body.
  int state;
  std::string body;
};

TEST_F(ClientExchangeTest, AsynchronousRepliesReachTheListenerAsTheServerGaveThem) {
  const std::vector<AsyncCase> cases = {
      {"200", [](PeerConnection& c) { c.Send(kOk); c.WaitForClientClose(); }, true, 200, 1,
       "hello"},
      {"100 then 200",
       [](PeerConnection& c) {
         c.Send(kContinue);
         // The pause makes it likely that the 100 is read on its own; the next case puts both
         // heads into one send.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         c.Send(kOk);
         // Holding the connection open means that the reply must end by its Content-Length of 5,
         // not by a close.
         c.WaitForClientClose();
       },
       true, 200, 1, "hello"},
      {"100 and 200 in one packet",
       [](PeerConnection& c) { c.Send(std::string(kContinue) + kOk); c.WaitForClientClose(); }, true,
       200, 1, "hello"},
      {"close inside the body",
       [](PeerConnection& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"); },
       true, 200, 0, "partial"},
      {"reset while the reply is awaited", [](PeerConnection& c) { c.Reset(); }, true, 500, 1, ""},
  };
  for (const AsyncCase& test : cases) {
    SCOPED_TRACE(test.name);
    auto listener = boost::make_shared<kel_test::ReplyRecorder>();
    HttpPeer peer(bed().a(), test.script);
    int id = 0;
    ASSERT_EQ(0, client_->SendTCPPacket("10.1.0.2", peer.port(), Request(), listener, id));
    ASSERT_TRUE(listener->WaitFor(1));
    EXPECT_TRUE(NoSessionLeft());
    // WaitFor returns at the first reply. Settled watches 300 ms longer, so a second delivery, say
    // one for the 100 besides the one for the 200, would make the size 2.
    const std::vector<RecordedReply> replies = listener->Settled();
    ASSERT_EQ(1u, replies.size());
    const RecordedReply& reply = replies[0];
    EXPECT_EQ(id, reply.session_id);
    EXPECT_EQ(test.status, reply.status);
    EXPECT_EQ(test.state, reply.state);
    // The peer reset without sending a byte, so this 500 comes from the client's side; 501 is the
    // error code within its body, not the HTTP status.
    if (test.status == 500) {
      EXPECT_THAT(reply.body, HasSubstr("<errorCode>501</errorCode>"));
      EXPECT_THAT(reply.body, HasSubstr("<errorDescription>Action Failed</errorDescription>"));
    } else {
      EXPECT_EQ(test.body, reply.body);
    }
    // In a recorded reply client_ip is the far end that answered and my_ip the local address of
    // the connection.
    EXPECT_EQ("10.1.0.2", reply.client_ip);
    EXPECT_EQ(peer.port(), reply.client_port);
    EXPECT_EQ("10.1.0.1", reply.my_ip);
    ASSERT_TRUE(peer.WaitScriptsDone(1));
    EXPECT_EQ(Request(), peer.Requests().at(0));
  }
}

// A port of the peer's address that is bound but not listening: a connect
// to it is refused.
class ClosedPort {
 public:
  explicit ClosedPort(const kel_test::Peer& peer) : fd_(peer.Socket(AF_INET, SOCK_STREAM)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, peer.ip().c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    // The port was left at zero, so the kernel picks a free one, and getsockname must follow to
    // learn which.
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length));
    port_ = ntohs(address.sin_port);
  }
  // The descriptor stays open until here because the port is reserved only while the socket is
  // bound.
  ~ClosedPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(ClientExchangeTest, RefusedConnectionDeliversNothingAndLeavesNothing) {
  ClosedPort refused(bed().a());
  kel_test::LogCapture log;
  int id = 0;
  // Accepting the request gives 0; the refusal comes later, so it shows only in the log.
  ASSERT_EQ(0, Send(refused.port(), id));
  EXPECT_TRUE(NoSessionLeft());
  EXPECT_TRUE(kel_test::WaitUntil([&] { return log.Contains("handle_connect exception: "); }));
  // Its probe would reach the listener if the id were still pending. It also waits 300 ms, so a
  // plain Replies is enough next.
  EXPECT_TRUE(NoPendingReply(id));
  EXPECT_TRUE(listener_->Replies().empty());
}

TEST_F(ClientExchangeTest, CancelEndsTheExchangeSilently) {
  HttpPeer silent(bed().a(), [](PeerConnection& c) { EXPECT_TRUE(c.WaitForClientClose()); });
  int id = 0;
  ASSERT_EQ(0, Send(silent.port(), id));
  // Cancelling only after the request arrived makes sure that the exchange is already past its
  // connect.
  ASSERT_TRUE(silent.WaitRequests(1));
  EXPECT_EQ(0, client_->CancelTcpPacket(id));
  ASSERT_TRUE(silent.WaitScriptsDone(1));  // the connection was closed
  EXPECT_TRUE(NoSessionLeft());
  EXPECT_TRUE(NoPendingReply(id));
  EXPECT_TRUE(listener_->Replies().empty());
  EXPECT_EQ(1, client_->CancelTcpPacket(id));
  EXPECT_EQ(1, client_->CancelTcpPacket(0));
}

TEST_F(ClientExchangeTest, ServerThatNeverAnswersIsDroppedAtTheDeadline) {
  ExchangeLimits limits;
  limits.deadline_ms = 300;
  client_->SetExchangeLimits(limits);
  kel_test::LogCapture log;
  HttpPeer silent(bed().a(), [](PeerConnection& c) { EXPECT_TRUE(c.WaitForClientClose()); });
  int id = 0;
  ASSERT_EQ(0, Send(silent.port(), id));
  ASSERT_TRUE(silent.WaitScriptsDone(1));
  EXPECT_TRUE(NoSessionLeft());
  EXPECT_TRUE(log.Contains("got no complete reply within 300 ms"));
  EXPECT_TRUE(NoPendingReply(id));
  EXPECT_TRUE(listener_->Replies().empty());
}

TEST_F(ClientExchangeTest, EndlessBodyIsCutAtTheReplyBound) {
  kel_test::LogCapture log;
  std::uint64_t flooded = 0;
  // With 1000000000000 bytes announced, the body cannot end by itself here, so the bound has to
  // stop it.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n";
  HttpPeer endless(bed().a(), [&flooded, &head](PeerConnection& c) {
    c.Send(head);
    flooded = c.Flood(std::string(8192, 'x'));
  });
  int id = 0;
  ASSERT_EQ(0, Send(endless.port(), id));
  // flooded is written by the peer's script, so it may be read only once that script is done.
  ASSERT_TRUE(endless.WaitScriptsDone(1));
  EXPECT_TRUE(NoSessionLeft());
  EXPECT_TRUE(log.Contains("exceeds 65536 bytes"));
  // The bound counts the head too.
  EXPECT_GT(head.size() + flooded, kel_upnp::network_layer::kMaxReplyBytes);
  EXPECT_TRUE(listener_->Settled().empty());
}

TEST_F(ClientExchangeTest, UnparsableReplyIsLoggedWithItsLengthAndDropped) {
  kel_test::LogCapture log;
  const std::string garbage = "garbage line\r\n" + std::string(3 * 8192, 'g');
  HttpPeer peer(bed().a(), [&garbage](PeerConnection& c) {
    c.Send(garbage);
    c.WaitForClientClose();
  });
  int id = 0;
  ASSERT_EQ(0, Send(peer.port(), id));
  ASSERT_TRUE(peer.WaitScriptsDone(1));
  EXPECT_TRUE(NoSessionLeft());
  EXPECT_TRUE(log.Contains("PARSER FAILURE for data garbage line"));
  EXPECT_TRUE(listener_->Settled().empty());
}

TEST_F(ClientExchangeTest, BlockingExchangeReturnsAtTheCompleteReply) {
  kel_test::LogCapture log;
  HttpPeer peer(bed().a(), [](PeerConnection& c) {
    c.Send(std::string(kContinue) + kOk);
    EXPECT_TRUE(c.WaitForClientClose());  // the client closes first
  });
  boost::shared_ptr<HTTPInfo> response = boost::make_shared<HTTPInfo>();
  EXPECT_EQ(0, client_->SendSyncTCPPacket("10.1.0.2", peer.port(), Request(), response));
  EXPECT_EQ(MESSAGE_COMPLETE, response->GetState());
  EXPECT_EQ(200, response->GetStatusCode());
  std::string body;
  response->ReadBody(body);
  EXPECT_EQ("hello", body);
  ASSERT_TRUE(peer.WaitScriptsDone(1));
  // A full reply could also come back after waiting out the guard; the missing log line shows that
  // it did not.
  EXPECT_FALSE(log.Contains("sync request timed out!"));
  EXPECT_EQ(0u, client_->GetSessionCount());
}

TEST_F(ClientExchangeTest, BlockingExchangeEndsAtItsGuard) {
  // The guard runs from before the connect: long enough that a loaded
  // machine still connects within it, so that it ends the wait for a reply.
  ExchangeLimits limits;
  limits.sync_guard_ms = 2000;
  client_->SetExchangeLimits(limits);
  kel_test::LogCapture log;
  HttpPeer silent(bed().a(), [](PeerConnection& c) { EXPECT_TRUE(c.WaitForClientClose()); });
  boost::shared_ptr<HTTPInfo> response;
  // A reset gives 2004 as well, so the log line is what tells this end from that one.
  EXPECT_EQ(2004, client_->SendSyncTCPPacket("10.1.0.2", silent.port(), Request(), response));
  EXPECT_TRUE(log.Contains("sync request timed out!"));
  ASSERT_TRUE(silent.WaitScriptsDone(1));
  EXPECT_EQ(0u, client_->GetSessionCount());
}

TEST_F(ClientExchangeTest, BlockingExchangeResults) {
  struct Case {
    const char* name;
    HttpPeer::Script script;
    int result;
    int state;
  };
  // A body cut short still gives 0 as the result; only the state tells the caller that it is
  // incomplete.
  const std::vector<Case> cases = {
      {"garbage", [](PeerConnection& c) { c.Send("garbage line\r\n\r\n"); c.WaitForClientClose(); },
       2009, 2},
      {"close inside the body",
       [](PeerConnection& c) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart"); }, 0, 0},
      {"reset", [](PeerConnection& c) { c.Reset(); }, 2004, 0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    HttpPeer peer(bed().a(), test.script);
    boost::shared_ptr<HTTPInfo> response = boost::make_shared<HTTPInfo>();
    EXPECT_EQ(test.result, client_->SendSyncTCPPacket("10.1.0.2", peer.port(), Request(), response));
    EXPECT_EQ(test.state, response->GetState());
  }
  ClosedPort refused(bed().a());
  boost::shared_ptr<HTTPInfo> response;
  EXPECT_EQ(2000, client_->SendSyncTCPPacket("10.1.0.2", refused.port(), Request(), response));
  EXPECT_EQ(0u, client_->GetSessionCount());
}

TEST_F(ClientExchangeTest, AsynchronousAndBlockingRequestsShareTheIds) {
  HttpPeer peer(bed().a(), [](PeerConnection& c) { c.Send(kOk); c.WaitForClientClose(); });
  int first = 0;
  int last = 0;
  ASSERT_EQ(0, Send(peer.port(), first));
  boost::shared_ptr<HTTPInfo> response;
  ASSERT_EQ(0, client_->SendSyncTCPPacket("10.1.0.2", peer.port(), Request(), response));
  ASSERT_EQ(0, Send(peer.port(), last));
  // The blocking request takes the id in between: if first is 7, it uses 8 and last is 9.
  EXPECT_EQ(first + 2, last);
  ASSERT_TRUE(listener_->WaitFor(2));
  std::vector<int> ids;
  for (const RecordedReply& reply : listener_->Settled()) ids.push_back(reply.session_id);
  // A third entry would fail here, so the blocking reply must not reach the listener; the order of
  // the other two is left open.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre(first, last));
}

TEST_F(ClientExchangeTest, RequestsAfterTheThreadsStoppedAreRefused) {
  HttpPeer peer(bed().a(), [](PeerConnection& c) { c.Send(kOk); c.WaitForClientClose(); });
  client_->StopClientThreads();
  int id = 0;
  EXPECT_EQ(1, Send(peer.port(), id));
  // Even a refused request gets an id, which lets the pending reply be checked below.
  EXPECT_GT(id, 0);
  EXPECT_EQ(0u, client_->GetSessionCount());
  EXPECT_TRUE(NoPendingReply(id));
}

class ClientLoopbackOnlyTest : public kel_test::ClientTest {
 protected:
  bool WithLinks() const override { return false; }
};

TEST_F(ClientLoopbackOnlyTest, ExchangesWithALoopbackAddressWhereOnlyLoopbackIsUp) {
  // Loopback reaches only its own network namespace, so the peer runs on the device's side.
  HttpPeer peer(bed().device(), LOOPBACK_ADDRESS,
                [](PeerConnection& c) { c.Send(kOk); c.WaitForClientClose(); });
  int id = 0;
  ASSERT_EQ(0, Send(peer.port(), id, LOOPBACK_ADDRESS));
  ASSERT_TRUE(listener_->WaitFor(1));
  const RecordedReply reply = listener_->Replies().at(0);
  EXPECT_EQ(id, reply.session_id);
  EXPECT_EQ(200, reply.status);
  EXPECT_EQ("hello", reply.body);
  EXPECT_EQ(LOOPBACK_ADDRESS, reply.client_ip);
  EXPECT_EQ(LOOPBACK_ADDRESS, reply.my_ip);

  boost::shared_ptr<HTTPInfo> response = boost::make_shared<HTTPInfo>();
  ASSERT_EQ(0, client_->SendSyncTCPPacket(LOOPBACK_ADDRESS, peer.port(), Request(), response));
  EXPECT_EQ(200, response->GetStatusCode());
  std::string body;
  response->ReadBody(body);
  EXPECT_EQ("hello", body);
  ASSERT_TRUE(peer.WaitRequests(2));
  EXPECT_EQ(Request(), peer.Requests().at(1));
  EXPECT_TRUE(NoSessionLeft());
}

TEST_F(ClientExchangeTest, HostThatDoesNotResolveFailsAtOnce) {
  int id = 0;
  // The .invalid domain is reserved and never resolves. The failure comes from the call itself,
  // unlike a refused connection, which Send first accepts with 0.
  EXPECT_EQ(2000, Send(80, id, "no-such-host.invalid"));
  EXPECT_EQ(0u, client_->GetSessionCount());
  EXPECT_TRUE(NoPendingReply(id));
}

}  // namespace
