// How downloads reach the application and the sender: the whole-number
// progress of each item on its own figures, completion counts, and the
// stored event a late subscriber gets once.
#include <functional>
#include <map>
#include <set>

#include <gmock/gmock.h>

#include "tests/filetransfer/file_transport_test_support.h"

namespace kel_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

struct OfferedItem {
  std::string name;
  std::string length;   // the descriptor's Length; empty for none
  std::size_t pieces;   // the body arrives in this many writes
  std::size_t piece_size;
  std::set<int> progress;  // the percentages the application is told
};

struct ProgressCase {
  const char* what;
  std::vector<OfferedItem> items;
};

std::set<int> Range(int from, int to, int step = 1) {
  std::set<int> values;
  for (int v = from; v <= to; v += step) values.insert(v);
  return values;
}

// The head, a pause (so that the offer's own report comes first), then the
// body piece by piece with a pause before each. After a piece that must raise
// the figure, the next waits until `reported(pieces sent)` says the rise was
// seen: on a loaded machine two pieces could otherwise arrive in one read.
PeerScript Pieces(const std::string& body, std::size_t pieces, std::size_t size,
                  const std::function<bool(std::size_t)>& reported) {
  PeerScript script;
  script.ReadHead().Send(LengthHead(body.size())).Pause(200ms);
  for (std::size_t i = 0; i < pieces; ++i) {
    script.Pause(25ms).Send(body.substr(i * size, size));
    if (i + 1 < pieces) script.Await([reported, i] { return reported(i + 1); });
  }
  return script.Close();
}

TEST_F(FileTransportTest, ProgressTable) {
  const ProgressCase cases[] = {
      {"Length 1000 in ten pieces of 100", {{"ten.bin", "1000", 10, 100, Range(10, 90, 10)}}},
      {"no Length: one step per piece, capped at 100", {{"open.bin", "", 130, 1, Range(0, 100)}}},
      {"two items, each on its own figures",
       {{"first.bin", "1000", 10, 100, Range(10, 90, 10)},
        {"second.bin", "400", 4, 100, {25, 50, 75}}}},
  };
  DeliverEachPiece();
  EventSink sink;
  Subscribe(sink);
  ASSERT_TRUE(sink.WaitRequests(1));
  for (const ProgressCase& c : cases) {
    SCOPED_TRACE(c.what);
    listener_.Reset();
    const std::string id = Create("127.0.0.1", std::to_string(c.items.size()));
    ASSERT_TRUE(WaitValue(sink, id + ":READY_FOR_TRANSPORT"));
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::map<std::string, std::string> bodies;
    std::string descriptor;
    unsigned seed = 1;
    for (const OfferedItem& item : c.items) {
      const std::string body = RandomBytes(item.pieces * item.piece_size, seed++);
      bodies[item.name] = body;
      // The figure after `sent` pieces, and whether it is reported at all.
      auto reported = [this, item](std::size_t sent) {
        int expected = 0;
        if (item.length.empty()) {
          // One step per report: the piece before this one has been seen.
          if (sent > 100) return true;
          expected = static_cast<int>(sent) - 1;
        } else {
          expected = static_cast<int>(sent * item.piece_size * 100 / std::stoul(item.length));
          if (expected >= 100) return true;
        }
        for (const ListenerCall& call : listener_.Of(ListenerCall::kProgress)) {
          for (const ftd::ItemDescriptor& copy : call.items) {
            if (copy.name == item.name && copy.progress_percent >= expected) return true;
          }
        }
        return false;
      };
      peers.emplace_back(new ScriptedPeer(Pieces(body, item.pieces, item.piece_size, reported)));
      descriptor += ItemXml(item.name, "http://127.0.0.1:" + std::to_string(peers.back()->port()) +
                                           "/" + item.name,
                            item.length);
    }
    ASSERT_THAT(Offer(id, descriptor), StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, c.items.size(), 60s));

    std::map<std::string, std::set<int>> seen;
    std::size_t reports = 0;
    for (const ListenerCall& call : listener_.Of(ListenerCall::kProgress)) {
      EXPECT_EQ(call.session.status, std::string(1, '\1'));
      bool any = false;
      for (const ftd::ItemDescriptor& item : call.items) {
        if (item.progress_percent < 0) continue;
        seen[item.name].insert(item.progress_percent);
        any = true;
      }
      if (any) ++reports;
    }
    std::size_t expected_reports = 0;
    for (const OfferedItem& item : c.items) {
      EXPECT_EQ(seen[item.name], item.progress) << item.name;
      expected_reports += item.progress.size();
    }
    // One report per rise, and none once an item has reached its cap; the
    // offer's own report comes before any piece.
    EXPECT_EQ(reports, expected_reports);

    const std::vector<ListenerCall> finishes = listener_.Of(ListenerCall::kFinish);
    EXPECT_EQ(finishes.back().session.completed_count,
              static_cast<std::int64_t>(c.items.size()));
    for (const OfferedItem& item : c.items) {
      EXPECT_EQ(ReadFile(InDownloads(item.name)), bodies[item.name]) << item.name;
      bool reported = false;
      for (const ListenerCall& finish : finishes) {
        for (const ftd::ItemDescriptor& copy : finish.items) {
          if (copy.name == item.name && copy.received_bytes ==
                                            static_cast<std::int64_t>(bodies[item.name].size())) {
            reported = true;
          }
        }
      }
      EXPECT_TRUE(reported) << item.name << " finished without its byte count";
    }
    ASSERT_TRUE(WaitValue(sink, id + ":FINISHED"));
  }
}

TEST_F(FileTransportTest, LateSubscriberGetsTheStoredEventOnce) {
  const std::string id = Create();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kCreate, 1));
  EventSink late;
  Subscribe(late);
  ASSERT_TRUE(late.WaitRequests(1));
  EXPECT_THAT(Values(late), ElementsAre(id + ":READY_FOR_TRANSPORT"));
  EventSink second;
  Subscribe(second);
  ASSERT_TRUE(second.WaitRequests(1));
  EXPECT_THAT(Values(second), ElementsAre(""));
  EXPECT_THAT(second.Requests()[0], ::testing::HasSubstr("<e:property><TransportStatus/>"));
  // Events follow the address's latest subscription.
  EXPECT_EQ(handler_->CancelSession(id), 0);
  ASSERT_TRUE(WaitValue(second, id + ":CANCELED"));
  EXPECT_THAT(Values(late), ElementsAre(id + ":READY_FOR_TRANSPORT"));
}

TEST_F(FileTransportTest, EventsForUnknownSessionsAreNotSent) {
  EventSink sink;
  Subscribe(sink);
  ASSERT_TRUE(sink.WaitRequests(1));
  EXPECT_EQ(handler_->SendTransportEvent("99999", ftd::FINISHED, false), 1);
  EXPECT_EQ(handler_->SendTransportEvent("99999", ftd::FINISHED, true), 1);
  const std::string id = Create();
  ASSERT_TRUE(WaitValue(sink, id + ":READY_FOR_TRANSPORT"));
  EXPECT_THAT(Values(sink), ElementsAre("", id + ":READY_FOR_TRANSPORT"));
}

}  // namespace
}  // namespace kel_test
