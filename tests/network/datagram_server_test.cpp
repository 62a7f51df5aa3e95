// What the unicast and the multicast server share: each datagram is one
// message, and Stop and Start.
#include <gmock/gmock.h>

#include <atomic>
#include <boost/weak_ptr.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "network/detail/datagram_dispatch.h"
#include "tests/network/datagram_test_support.h"
#include "tests/support/host_features.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::Delivered;
using kel_test::Search;
using kel_test::UdpSocket;
using kel_upnp::network_layer::kMaxDatagramLength;
using kel_upnp::network_layer::ServerNotify;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Chooses the server that a test instance runs against; each TEST_P below runs once for each
// value.
enum class Kind { kUnicast, kMulticast };

// The returned text ends the test's name, as in
// Servers/DatagramTest.EachDatagramIsOneMessage/Multicast, so it may hold only letters, digits and
// underscores.
std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kUnicast ? "Unicast" : "Multicast";
}

// One server on kel_a of the parameter's kind, and peer A sending to it.
class DatagramTest : public kel_test::DatagramServerTest,
                     public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    DatagramServerTest::SetUp();
    // A skip or fatal failure in the base SetUp only leaves that function, so it has to be checked
    // here before anything uses the bed.
    if (IsSkipped() || HasFatalFailure()) return;
    if (GetParam() == Kind::kUnicast) {
      server_ = MakeUdp("10.1.0.1", "kel_a");
      destination_ = "10.1.0.1";
      port_ = kel_upnp::network_layer::UNICAST_UDP_PORT;
    } else {
      // Skips the multicast instances alone; the unicast ones still run on a host without the
      // feature.
      KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
      server_ = MakeMulticast("10.1.0.1", "kel_a", kel_upnp::network_layer::SSDP_MULTICAST_GROUP);
      destination_ = kel_upnp::network_layer::SSDP_MULTICAST_GROUP;
      port_ = kel_upnp::network_layer::SSDP_PORT;
    }
    // Start gets a copy, so port_ keeps the number that Send uses, whatever Start does to its
    // argument.
    int port = port_;
    ASSERT_EQ(0, server_->Start(port));
    peer_ = bed().a().OpenUdp();
    ASSERT_TRUE(peer_);
  }

  ::testing::AssertionResult Send(const std::string& data) {
    return peer_->SendTo(destination_, static_cast<uint16_t>(port_), data);
  }
  // The server's texts differ only in their punctuation.
  bool Logged(const kel_test::LogCapture& log, const std::string& unicast,
              const std::string& multicast) const {
    return log.Contains(GetParam() == Kind::kUnicast ? unicast : multicast);
  }

  // The fixture's list holds another reference, so resetting this one does not yet destroy the
  // server.
  boost::shared_ptr<ServerNotify> server_;
  std::string destination_;
  int port_ = 0;
  std::unique_ptr<UdpSocket> peer_;
};

// A datagram that must not reach the listener. `parses` selects the log line expected for it: an
// incomplete message, or a parser failure.
struct Dropped {
  const char* name;
  std::string datagram;
  bool parses;  // a head that parses but holds no whole message
};

// A message tagged `tag` whose head announces `length` body bytes, with
// `body` after it.
std::string Notify(const std::string& tag, const std::string& length, const std::string& body) {
  // The announced length is independent of `body`, so a caller can announce 99999 bytes and send
  // none.
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: " + tag +
         "\r\nContent-Length: " + length + "\r\n\r\n" + body;
}

// Entries with an ST header all carry "dropped", so that a wrong delivery can be found by its tag.
// The explicit length of 10 keeps the zero byte inside the binary entry and the text behind it,
// where a plain C string would end.
const Dropped kDropped[] = {
    {"not_http", "this is not HTTP\r\n\r\n", false},
    {"binary_without_line_end", std::string("\x16\x03\x01\x00\x05hello", 10), true},
    {"body_never_sent", Notify("dropped", "99999", ""), true},
    {"body_cut_short", Notify("dropped", "4294967295", "a little of it"), true},
    {"head_without_end", "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: dropped\r\n",
     true},
    {"chunked_without_last_chunk",
     "NOTIFY * HTTP/1.1\r\nST: dropped\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", true},
};

TEST_P(DatagramTest, EachDatagramIsOneMessage) {
  for (const Dropped& c : kDropped) {
    SCOPED_TRACE(c.name);
    // A new capture in each round, so that a log line from an earlier entry cannot satisfy this
    // entry's check.
    kel_test::LogCapture log;
    const std::string next = std::string("next ") + c.name;
    ASSERT_TRUE(Send(c.datagram));
    // The good search follows at once: bytes or parser state kept from the bad datagram would
    // spoil it. Its arrival also tells the test when to look at the log.
    ASSERT_TRUE(Send(Search(next)));
    Delivered got;
    ASSERT_TRUE(delivered().WaitFor(next, &got));
    // The search arrived whole, with nothing of the dropped datagram before it.
    EXPECT_THAT(got.head, StartsWith("M-SEARCH * HTTP/1.1\r\n"));
    EXPECT_THAT(got.head, Not(HasSubstr("Content-Length")));
    EXPECT_EQ("", got.body);
    if (c.parses) {
      EXPECT_TRUE(log.Contains("Incomplete message dropped, Status:"));
    } else {
      EXPECT_TRUE(Logged(log, "PARSER FAILURE Status:", "PARSER FAILURE Status "));
    }
  }
  DrainHub();
  EXPECT_TRUE(delivered().Tagged("dropped").empty());
  // Some entries have no ST and would not show up under "dropped". The total catches them too: six
  // bad datagrams, six searches, six deliveries.
  EXPECT_EQ(sizeof kDropped / sizeof kDropped[0], delivered().All().size());
}

TEST_P(DatagramTest, AMessageFillingTheBufferIsDeliveredWithItsBody) {
  // "0000" stands in for a length of four digits. The head is then 82 bytes long and the body gets
  // the rest of the buffer; the size assertion below fails if the real length has another number
  // of digits.
  const std::size_t body_length = kMaxDatagramLength - Notify("whole", "0000", "").size();
  const std::string body(body_length, 'b');
  const std::string whole = Notify("whole", std::to_string(body_length), body);
  // "large" is as long as "whole", so the extra body byte is the whole difference in size.
  ASSERT_EQ(kMaxDatagramLength, whole.size());
  // One byte longer: the datagram is cut, and so no longer a whole message.
  const std::string longer = Notify("large", std::to_string(body_length + 1), body + "b");
  ASSERT_EQ(kMaxDatagramLength + 1, longer.size());
  kel_test::LogCapture log;
  // The oversized datagram goes first, so the full one also proves that nothing of it stays in the
  // buffer.
  ASSERT_TRUE(Send(longer));
  ASSERT_TRUE(Send(whole));
  Delivered got;
  ASSERT_TRUE(delivered().WaitFor("whole", &got));
  EXPECT_EQ(body, got.body);
  EXPECT_TRUE(log.Contains("Incomplete message dropped"));
  DrainHub();
  EXPECT_TRUE(delivered().Tagged("large").empty());
}

TEST_P(DatagramTest, NothingIsReceivedAfterStopAndStartReceivesAgain) {
  ASSERT_TRUE(Send(Search("before")));
  ASSERT_TRUE(delivered().WaitFor("before"));
  EXPECT_EQ(0, server_->Stop());
  // Sent while no server should be receiving. "after" is sent later still and serves as the marker
  // that the restarted server has got past this point.
  ASSERT_TRUE(Send(Search("while-stopped")));
  int port = port_;
  ASSERT_EQ(0, server_->Start(port));
  EXPECT_EQ(port_, port);
  ASSERT_TRUE(Send(Search("after")));
  ASSERT_TRUE(delivered().WaitFor("after"));
  DrainHub();
  EXPECT_TRUE(delivered().Tagged("while-stopped").empty());
}

TEST_P(DatagramTest, AStoppedServerLetsGoOfItself) {
  // Capturing starts before Stop, because the cancelled receive may be logged from the io thread
  // at any moment after it.
  kel_test::LogCapture log;
  EXPECT_EQ(0, server_->Stop());
  // The weak pointer watches the count without adding to it. Once the test's own reference is
  // gone, anything above 1 is held elsewhere, such as by a receive still pending.
  boost::weak_ptr<ServerNotify> weak = server_;
  server_.reset();
  // Only the fixture's reference stays.
  EXPECT_TRUE(kel_test::WaitUntil([&] { return weak.use_count() == 1; }));
  EXPECT_TRUE(Logged(log, "[UDPServer::read_handler] Canceled [",
                     "[Multicast Server::receive_handler] Canceled ["));
}

// Races 200 restarts against a sender that never pauses, then checks that exactly one working
// receive is left.
TEST_P(DatagramTest, StopAndStartWhileDatagramsArrive) {
  std::atomic<bool> sending(true);
  std::thread sender([&] {
    while (sending) Send(Search("flood"));
  });
  for (int round = 0; round < 200; ++round) {
    // EXPECT rather than ASSERT: an early return would destroy the sender thread while it is still
    // joinable, which terminates the process.
    EXPECT_EQ(0, server_->Stop());
    int port = port_;
    EXPECT_EQ(0, server_->Start(port));
  }
  sending = false;
  // Joined before the test thread sends again, so the two never use peer_ at the same time.
  sender.join();
  // Once a marker comes through, the flood has been handled.
  bool settled = false;
  // A marker may itself be lost while the flood fills the queues, so up to 20 are tried at 500 ms
  // each, ten seconds at most. Each has its own number, so a late one is not taken for the current
  // one.
  for (int i = 0; i < 20 && !settled; ++i) {
    const std::string marker = "settled " + std::to_string(i);
    ASSERT_TRUE(Send(Search(marker)));
    settled = delivered().WaitFor(marker, nullptr, std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(settled);
  // A receive left over from before a Stop would now compete for the buffer,
  // and datagrams of a burst would be lost.
  const int burst = 50;
  for (int i = 0; i < burst; ++i) ASSERT_TRUE(Send(Search("burst " + std::to_string(i))));
  ASSERT_TRUE(Send(Search("last")));
  EXPECT_TRUE(delivered().WaitFor("last"));
  DrainHub();
  for (int i = 0; i < burst; ++i) {
    // Exactly one: 0 would be a lost datagram, 2 one that was delivered twice.
    EXPECT_EQ(1u, delivered().Tagged("burst " + std::to_string(i)).size()) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DatagramTest, ::testing::Values(Kind::kUnicast, Kind::kMulticast),
                         KindName);

}  // namespace
