// Many senders at once, each from an address of its own: one never answers
// its NOTIFYs, one cancels a session midway, one offers again while its first
// items still download, and one item fails. Every other item is stored whole
// and ends exactly once, on its own item.
#include <future>
#include <map>
#include <set>

#include <gmock/gmock.h>

#include "tests/filetransfer/file_transport_test_support.h"

namespace kel_test {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr int kSenders = 4;
constexpr int kSessionsEach = 4;
constexpr int kItemsEach = 5;

struct Offered {
  int slot;  // the session's place in the run
  std::string name;
  std::string body;
  bool lands;  // stored whole and reported finished
  bool second;  // offered by the second TransportItems
  std::unique_ptr<ScriptedPeer> peer;
};

TEST_F(FileTransportTest, MixedSendersEveryItemEndsOnceOnItsOwn) {
  const std::string ips[kSenders] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  const int kSilentSender = 0;
  const int kCancelSlot = 1 * kSessionsEach;    // the second sender's first session
  const int kReofferSlot = 2 * kSessionsEach;   // the third sender's first session
  const int kFailingSlot = 3 * kSessionsEach;   // its first item fails midway
  std::unique_ptr<EventSink> sinks[kSenders];
  for (int s = 0; s < kSenders; ++s) {
    sinks[s].reset(new EventSink(s == kSilentSender, ips[s]));
    SubscribeFrom(*sinks[s], ips[s], ips[s]);
    ASSERT_TRUE(sinks[s]->WaitRequests(1));
  }

  std::atomic<bool> reoffered{false};
  std::vector<Offered> items;
  const int sessions = kSenders * kSessionsEach;
  for (int slot = 0; slot < sessions; ++slot) {
    const std::string ip = ips[slot / kSessionsEach];
    const int count = slot == kReofferSlot ? 2 * kItemsEach : kItemsEach;
    for (int i = 0; i < count; ++i) {
      Offered item{slot, "m" + std::to_string(slot) + "_" + std::to_string(i) + ".bin",
                   RandomBytes(8000 + 4000 * static_cast<std::size_t>(i), 100 + slot * 16 + i),
                   true, i >= kItemsEach, nullptr};
      const std::string head = LengthHead(item.body.size());
      PeerScript script;
      if (slot == kCancelSlot) {
        item.lands = false;
        script = PeerScript().ReadHead().Send(head + item.body.substr(0, 100)).KeepOpen();
      } else if (slot == kFailingSlot && i == 0) {
        item.lands = false;
        script = PeerScript().ReadHead().Send(head + item.body.substr(0, 100)).Pause(50ms).Reset();
      } else if (slot == kReofferSlot && i == 0) {
        // Still downloading when the second offer comes.
        script = PeerScript().ReadHead().Send(head + item.body.substr(0, 100))
                     .Await([&] { return reoffered.load(); }).Send(item.body.substr(100)).Close();
      } else {
        script = PeerScript().ReadHead().Send(head).Pause(10ms).SendInWrites(item.body, 4096)
                     .Close();
      }
      item.peer.reset(new ScriptedPeer(script, ip));
      items.push_back(std::move(item));
    }
  }

  // One answer built first: the standard library fills a formatting cache
  // on first use without a lock (harmless, but ThreadSanitizer sees it).
  const std::string warm = Create(ips[3]);
  ASSERT_THAT(Action("CloseSession", {{"SessionID", warm}}, ips[3]),
              StartsWith("HTTP/1.1 200 OK\r\n"));

  // Every session at once, each offering its items.
  std::vector<std::string> ids(sessions);
  std::vector<std::future<void>> senders;
  for (int slot = 0; slot < sessions; ++slot) {
    senders.push_back(std::async(std::launch::async, [&, slot] {
      const std::string ip = ips[slot / kSessionsEach];
      std::string first, second;
      for (const Offered& item : items) {
        if (item.slot != slot) continue;
        (item.second ? second : first) +=
            ItemXml(item.name,
                    "http://" + ip + ":" + std::to_string(item.peer->port()) + "/" + item.name,
                    std::to_string(item.body.size()));
      }
      ids[slot] = Create(ip, second.empty() ? "5" : "10");
      EXPECT_THAT(Offer(ids[slot], first, ip), StartsWith("HTTP/1.1 200 OK\r\n"));
      if (!second.empty()) {
        EXPECT_THAT(Offer(ids[slot], second, ip), StartsWith("HTTP/1.1 200 OK\r\n"));
        reoffered = true;
      }
    }));
  }
  for (auto& sender : senders) sender.get();

  // Midway: once one of its items downloads.
  const auto cancelled = std::find_if(items.begin(), items.end(),
                                      [&](const Offered& item) { return item.slot == kCancelSlot; });
  ASSERT_TRUE(cancelled->peer->WaitRequests(1));
  EXPECT_THAT(Action("CancelSession", {{"SessionID", ids[kCancelSlot]}}, ips[1]),
              StartsWith("HTTP/1.1 200 OK\r\n"));

  std::map<int, std::size_t> landing;  // by slot
  std::size_t total = 0, silent = 0;
  for (const Offered& item : items) {
    if (!item.lands) continue;
    ++landing[item.slot];
    ++total;
    silent += item.slot / kSessionsEach == kSilentSender;
  }
  auto finished_events = [&](const std::vector<std::string>& values, int slot) {
    std::size_t finished = 0;
    for (const std::string& value : values) finished += value == ids[slot] + ":FINISHED";
    return finished;
  };
  // The silent receiver's own items are told to the application once their
  // FINISHED NOTIFY has ended; every other item is stored and told before.
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, total - silent, 60s));
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kError, 1));
  std::vector<std::string> silent_values;
  ASSERT_TRUE(WaitUntil([&] {
    silent_values = Values(*sinks[kSilentSender]);
    for (int slot = 0; slot < kSessionsEach; ++slot) {
      if (finished_events(silent_values, slot) < landing[slot]) return false;
    }
    return true;
  }));
  // No item waited for the silent receiver: none of its NOTIFYs has ended.
  EXPECT_EQ(sinks[kSilentSender]->Closed(), 0u);
  // Its NOTIFYs end with it.
  sinks[kSilentSender].reset();
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, total));

  std::map<int, std::size_t> landed;  // by slot
  for (const Offered& item : items) {
    SCOPED_TRACE(item.name);
    std::vector<ListenerCall> finishes;
    for (const ListenerCall& call : listener_.Of(ListenerCall::kFinish)) {
      for (const ftd::ItemDescriptor& copy : call.items) {
        if (copy.name == item.name) finishes.push_back(call);
      }
    }
    if (!item.lands) {
      EXPECT_TRUE(finishes.empty());
      EXPECT_FALSE(std::filesystem::exists(InDownloads(item.name)));
      continue;
    }
    ++landed[item.slot];
    ASSERT_EQ(finishes.size(), 1u);
    ASSERT_EQ(finishes[0].items.size(), 1u);
    EXPECT_EQ(finishes[0].session.session_id, ids[item.slot]);
    EXPECT_EQ(finishes[0].items[0].target, InDownloads(item.name));
    EXPECT_EQ(finishes[0].items[0].received_bytes, static_cast<std::int64_t>(item.body.size()));
    EXPECT_EQ(ReadFile(InDownloads(item.name)), item.body);
  }
  const std::vector<ListenerCall> errors = listener_.Of(ListenerCall::kError);
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(errors[0].items.size(), 1u);
  EXPECT_EQ(errors[0].items[0].name, "m" + std::to_string(kFailingSlot) + "_0.bin");

  // One FINISHED event per stored item, to its own sender.
  for (int slot = 0; slot < sessions; ++slot) {
    if (slot / kSessionsEach == kSilentSender) {
      EXPECT_EQ(finished_events(silent_values, slot), landed[slot]) << ids[slot];
      continue;
    }
    const EventSink& sink = *sinks[slot / kSessionsEach];
    EXPECT_TRUE(WaitUntil([&] { return finished_events(Values(sink), slot) == landed[slot]; }))
        << ids[slot];
  }
  // Nothing of an item follows its final report.
  std::set<std::string> ended;
  for (const ListenerCall& call : listener_.Calls()) {
    for (const ftd::ItemDescriptor& item : call.items) {
      EXPECT_EQ(ended.count(item.name), 0u) << item.name << " reported after its end";
      if (call.kind == ListenerCall::kFinish || call.kind == ListenerCall::kError) {
        ended.insert(item.name);
      }
    }
  }
}

}  // namespace
}  // namespace kel_test
