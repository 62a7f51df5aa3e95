// The terminal-event contract over random responses, split points and ends:
// exactly one terminal event, nothing after it, and the bytes delivered are
// the body bytes sent. Seeded, so a failing run can be replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/streaming_client_support.h"

namespace kel_test {
namespace {

namespace streaming = kel_upnp::streaming;

typedef StreamingClientTest AsyncClientContractTest;

constexpr unsigned kSeed = 20261227;
constexpr int kRuns = 300;

// The test draws both enums by number, with pick(3) and pick(5), so a new enumerator is not drawn
// until its bound grows. A failing run's name prints the same numbers.
enum class Framing { kLength, kChunked, kToEnd };
enum class Ending { kCloseAfterAll, kKeepOpenAfterAll, kHalfCloseAfterAll, kCutThenClose, kCutThenReset };

TEST_F(AsyncClientContractTest, OneTerminalEventAndExactBytesOverRandomRuns) {
  std::mt19937 random(kSeed);
  // All choices come from one generator in sequence, so adding, dropping or moving a pick changes
  // every later choice. The bound must not be 0, as it is a divisor.
  auto pick = [&random](std::size_t below) {
    return static_cast<std::size_t>(random() % static_cast<unsigned>(below));
  };
  for (int run = 0; run < kRuns; ++run) {
    const Framing framing = static_cast<Framing>(pick(3));
    Ending ending = static_cast<Ending>(pick(5));
    // A body that ends with the stream cannot end while the peer holds it.
    if (framing == Framing::kToEnd && ending == Ending::kKeepOpenAfterAll) ending = Ending::kCloseAfterAll;
    // A quarter of the runs get a body of 0 to 15 bytes, where the edge cases sit; the others
    // reach up to 1228799 bytes.
    const std::size_t size = pick(4) == 0 ? pick(16) : pick(1200 * 1024);
    const std::string body = RandomBytes(size, static_cast<unsigned>(run));
    std::string response;
    switch (framing) {
      case Framing::kLength: response = LengthResponse(body); break;
      case Framing::kChunked: response = ChunkedResponse(body, 1 + pick(150000)); break;
      case Framing::kToEnd: response = "HTTP/1.1 200 OK\r\nServer: random\r\n\r\n" + body; break;
    }
    const bool cut = ending == Ending::kCutThenClose || ending == Ending::kCutThenReset;
    // A cut leaves out at least the last byte, and may fall inside the head or before the first
    // byte.
    const std::size_t sent = cut ? pick(response.size()) : response.size();
    std::vector<std::size_t> cuts;
    // Up to five split points, each from 1 to sent - 1, so none lies at either end; two may
    // coincide. With sent at 0 or 1 there is nothing to split.
    for (std::size_t n = pick(6); n > 0 && sent > 1; --n) cuts.push_back(1 + pick(sent - 1));
    std::sort(cuts.begin(), cuts.end());
    const std::string name = "run " + std::to_string(run) + " framing " +
                             std::to_string(static_cast<int>(framing)) + " ending " +
                             std::to_string(static_cast<int>(ending)) + " size " +
                             std::to_string(size) + " sent " + std::to_string(sent) + " of " +
                             std::to_string(response.size());
    SCOPED_TRACE(name);

    PeerScript script;
    script.ReadRequest().SendSplit(response.substr(0, sent), cuts,
                                   std::chrono::milliseconds(pick(3)));
    switch (ending) {
      case Ending::kCloseAfterAll:
      case Ending::kCutThenClose: script.Close(); break;
      case Ending::kKeepOpenAfterAll: script.KeepOpen(); break;
      case Ending::kHalfCloseAfterAll: script.HalfClose(); break;
      // A pause of 0 to 2 ms lets the reset come before or after the client has read the data, so
      // only a prefix of the body can be expected.
      case Ending::kCutThenReset: script.Pause(std::chrono::milliseconds(pick(3))).Reset(); break;
    }
    ScriptedPeer peer(script);
    const int id = StartGet(peer.port());
    ASSERT_GT(id, 0);
    const ClientRecord record = FinishedRecord(id);

    // An ASSERT, because the checks below read the last event.
    ASSERT_TRUE(OneTerminalEventLast(record));
    for (const ClientEvent& event : record.events) EXPECT_EQ(event.handler, 100);
    const ClientEvent& last = LastEvent(record);
    if (last.kind == ClientEvent::kException) {
      EXPECT_EQ(last.code, streaming::SOCKET_CLOSED) << "a clean stream never fails to parse";
      EXPECT_TRUE(cut) << "the whole response was sent";
      EXPECT_EQ(body.compare(0, record.body.size(), record.body), 0) << "not a prefix of the body";
      EXPECT_LE(record.body.size(), body.size());
    } else if (framing == Framing::kToEnd && cut) {
      // What came before the end of the stream is the body.
      EXPECT_EQ(ending, Ending::kCutThenClose);
      // The head of this framing is 35 bytes, so with 1035 sent the expected body is its first
      // 1000 bytes.
      const std::size_t head = response.size() - body.size();
      ASSERT_GE(sent, head);
      EXPECT_TRUE(record.body == body.substr(0, sent - head));
    } else {
      // A length or chunked response that was cut yet ended normally also lands here, and passes
      // only if its whole body came. EXPECT_TRUE keeps a mismatch from printing up to a megabyte
      // of random bytes.
      EXPECT_TRUE(record.body == body) << record.body.size() << " bytes delivered";
    }
  }
}

}  // namespace
}  // namespace kel_test
