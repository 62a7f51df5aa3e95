// How every download ends: its place goes to the next waiting item whatever
// ended it, a slow event receiver holds no place, each started download
// reports its own end once with its own figures, a cancel stops offers still
// under way, and an unfinished download leaves no file behind.
#include <future>
#include <map>
#include <thread>

#include <gmock/gmock.h>

#include "tests/filetransfer/file_transport_test_support.h"
#include "tests/support/loopback_ports.h"

namespace kel_test {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

std::string UrlOn(const std::string& ip, int port, const std::string& path) {
  return "http://" + ip + ":" + std::to_string(port) + path;
}

std::string Url(int port, const std::string& path = "/item") {
  return UrlOn("127.0.0.1", port, path);
}

PeerScript Stalling(std::size_t length, const std::string& sent) {
  return PeerScript().ReadHead().Send(LengthHead(length) + sent).KeepOpen();
}

class DownloadEndsTest : public FileTransportTest {
 protected:
  // Until the actions already answered have run to their end.
  void WaitActionsDone() {
    ASSERT_TRUE(WaitUntil([] { return CallsUnderWay() == 0; }));
  }
  std::vector<ListenerCall> Of(ListenerCall::Kind kind, const std::string& session_id) const {
    std::vector<ListenerCall> out;
    for (const ListenerCall& call : listener_.Of(kind)) {
      if (call.session.session_id == session_id) out.push_back(call);
    }
    return out;
  }
  // The finish report of `name` carries exactly its own item: the stored
  // file's path and the bytes written.
  void ExpectOwnFinish(const ListenerCall& call, const std::string& name, std::size_t size) {
    ASSERT_EQ(call.items.size(), 1u);
    EXPECT_EQ(call.items[0].name, name);
    EXPECT_EQ(call.items[0].target, InDownloads(name));
    EXPECT_EQ(call.items[0].received_bytes, static_cast<std::int64_t>(size));
  }
};

// Fault: a cancel or close of the session holding every place left the next
// waiting item of another session unrequested for good.
TEST_F(DownloadEndsTest, WaitingItemStartsWhenTheSessionHoldingThePlacesEnds) {
  ftd::FTDStreamingClient::max_concurrent_downloads_ = 2;
  enum End { kCancelAction, kCloseAction, kLocalCancel };
  for (End end : {kCancelAction, kCloseAction, kLocalCancel}) {
    SCOPED_TRACE(end);
    listener_.Reset();
    const std::string part = RandomBytes(100, 1);
    ScriptedPeer stalling(Stalling(100000, part));
    const std::string body = RandomBytes(3000, 2);
    ScriptedPeer waiting(PeerScript().ReadHead().Send(LengthResponse(body)).Close());
    const std::string a = Create("127.0.0.1", "3");
    const std::string b = Create();
    // a's third item waits behind its first two; b's item behind a's third.
    std::string items;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "a" + std::to_string(i) + ".bin";
      items += ItemXml(name, UrlOn("127.0.0.1", stalling.port(), "/" + name), "100000");
    }
    ASSERT_THAT(Offer(a, items), StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(stalling.WaitRequests(2));
    WaitActionsDone();
    const std::string name = "b" + std::to_string(end) + ".bin";
    ASSERT_THAT(Offer(b, ItemXml(name, UrlOn("127.0.0.1", waiting.port(), "/b"), "3000")),
                StartsWith("HTTP/1.1 200 OK\r\n"));
    WaitActionsDone();
    EXPECT_TRUE(waiting.Requests().empty());

    if (end == kLocalCancel) {
      EXPECT_EQ(handler_->CancelSession(a), 0);
    } else {
      EXPECT_THAT(Action(end == kCancelAction ? "CancelSession" : "CloseSession",
                         {{"SessionID", a}}),
                  StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    ASSERT_TRUE(waiting.WaitRequests(1)) << "the waiting item was never requested";
    ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 1));
    EXPECT_EQ(ReadFile(InDownloads(name)), body);
    // a's own waiting item left the queue with its session.
    EXPECT_EQ(stalling.Requests().size(), 2u);
    EXPECT_TRUE(stalling.WaitScriptsDone(2));
  }
}

// Fault: the place was held until the synchronous FINISHED NOTIFY was
// answered, so a control point that never answers held every place.
TEST_F(DownloadEndsTest, SilentEventReceiverHoldsNoPlace) {
  ftd::FTDStreamingClient::max_concurrent_downloads_ = 1;
  kel_upnp::network_layer::ExchangeLimits limits;
  limits.deadline_ms = 3000;
  limits.sync_guard_ms = 3000;
  kel_upnp::network_layer::ClientManager::GetInstance()->SetExchangeLimits(limits);
  EventSink silent(true, "127.0.0.1");
  SubscribeFrom(silent, "127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(silent.WaitRequests(1));
  const std::string s = Create("127.0.0.1");
  const std::string t = Create("127.0.0.2");
  const std::string first = RandomBytes(2000, 3);
  const std::string second = RandomBytes(2000, 4);
  ScriptedPeer from_s(PeerScript().ReadHead().Send(LengthResponse(first)).Close(), "127.0.0.1");
  ScriptedPeer from_t(PeerScript().ReadHead().Send(LengthResponse(second)).Close(), "127.0.0.2");
  ASSERT_THAT(Offer(s, ItemXml("s.bin", UrlOn("127.0.0.1", from_s.port(), "/s"), "2000")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& value : Values(silent)) {
      if (value == s + ":FINISHED") return true;
    }
    return false;
  }));
  ASSERT_THAT(Offer(t, ItemXml("t.bin", UrlOn("127.0.0.2", from_t.port(), "/t"), "2000"),
                    "127.0.0.2"),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  std::size_t finished_at = 0;
  const std::vector<std::string> values = Values(silent);
  while (values[finished_at] != s + ":FINISHED") ++finished_at;
  ASSERT_TRUE(from_t.WaitRequests(1));
  // t's item was fetched while s's FINISHED NOTIFY still went unanswered:
  // the NOTIFYs before it are closed first, at the same deadline.
  EXPECT_LE(silent.Closed(), finished_at);
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 2));
  EXPECT_EQ(ReadFile(InDownloads("t.bin")), second);
}

// Fault: a second TransportItems while the first item still downloaded lost
// the first item's end (no FINISHED, no finish call, "1/2 done").
TEST_F(DownloadEndsTest, SecondOfferKeepsTheFirstItemsEnd) {
  DeliverEachPiece();
  EventSink sink;
  const std::string id = ReadySession(sink, "2");
  const std::string one = RandomBytes(4000, 5);
  const std::string two = RandomBytes(3000, 6);
  std::atomic<bool> second_offered{false};
  ScriptedPeer slow(PeerScript().ReadHead().Send(LengthHead(one.size()) + one.substr(0, 1000))
                        .Await([&] { return second_offered.load(); })
                        .Pause(20ms).Send(one.substr(1000)).Close());
  ScriptedPeer fast(PeerScript().ReadHead().Send(LengthResponse(two)).Close());
  ASSERT_THAT(Offer(id, ItemXml("one.bin", Url(slow.port()), "4000")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(slow.WaitRequests(1));
  ASSERT_THAT(Offer(id, ItemXml("two.bin", Url(fast.port()), "3000")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 1));
  second_offered = true;
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 2)) << "the first item's end was lost";
  ASSERT_TRUE(WaitUntil([&] {
    std::size_t finished = 0;
    for (const std::string& value : Values(sink)) finished += value == id + ":FINISHED";
    return finished == 2;
  }));
  const std::vector<ListenerCall> finishes = listener_.Of(ListenerCall::kFinish);
  ExpectOwnFinish(finishes[0], "two.bin", two.size());
  ExpectOwnFinish(finishes[1], "one.bin", one.size());
  EXPECT_EQ(finishes[1].session.completed_count, 2);
  EXPECT_EQ(ReadFile(InDownloads("one.bin")), one);
  EXPECT_EQ(ReadFile(InDownloads("two.bin")), two);
  ASSERT_TRUE(ftd::FTDStreamingClient::WaitForCompletions(kWaitLimit));
  EXPECT_EQ(listener_.Of(ListenerCall::kFinish).size(), 2u);
  // No report of an item follows its final one.
  for (const char* name : {"one.bin", "two.bin"}) {
    bool ended = false;
    for (const ListenerCall& call : listener_.Calls()) {
      for (const ftd::ItemDescriptor& item : call.items) {
        if (item.name != name) continue;
        EXPECT_FALSE(ended) << name << " reported after its finish";
        if (call.kind == ListenerCall::kFinish) ended = true;
      }
    }
  }
}

// Fault: an item whose connection was refused while its request was being
// sent was reported twice: by its own end and again as an item that never
// started.
TEST_F(DownloadEndsTest, RefusedItemsReportTheirEndOnce) {
  constexpr int kGone = 6;
  EventSink sink;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    listener_.Reset();
    const std::string id = ReadySession(sink, std::to_string(kGone + 1));
    const std::string body = RandomBytes(2000, 7 + round);
    const std::string good_name = "good" + std::to_string(round) + ".bin";
    ScriptedPeer good(PeerScript().ReadHead().Send(LengthResponse(body)).Close());
    std::string descriptor = ItemXml(good_name, Url(good.port()), "2000");
    for (int i = 0; i < kGone; ++i) {
      descriptor += ItemXml("gone" + std::to_string(i) + ".bin", Url(ClosedPort()), "100");
    }
    ASSERT_THAT(Offer(id, descriptor), StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 1));
    WaitActionsDone();
    ASSERT_TRUE(ftd::FTDStreamingClient::WaitForCompletions(kWaitLimit));
    std::map<std::string, int> ends;
    for (const ListenerCall& call : Of(ListenerCall::kError, id)) {
      for (const ftd::ItemDescriptor& item : call.items) ++ends[item.name];
    }
    for (int i = 0; i < kGone; ++i) {
      EXPECT_EQ(ends["gone" + std::to_string(i) + ".bin"], 1) << "gone" << i << ".bin";
    }
    EXPECT_TRUE(ReadFile(InDownloads(good_name)) == body);
    EXPECT_THAT(Action("CloseSession", {{"SessionID", id}}), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

// Fault: a CloseSession racing the last byte gave the application a finish
// report with an empty path and 0 bytes.
TEST_F(DownloadEndsTest, CloseRacingTheLastByteNeverReportsEmptyFigures) {
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    listener_.Reset();
    const std::string body = RandomBytes(20000, 7 + round);
    std::atomic<bool> go{false};
    ScriptedPeer peer(PeerScript().ReadHead().Send(LengthHead(body.size()) + body.substr(0, 19999))
                          .Await([&] { return go.load(); })
                          .Send(body.substr(19999)).Close());
    const std::string name = "race" + std::to_string(round) + ".bin";
    const std::string id = Create();
    ASSERT_THAT(Offer(id, ItemXml(name, Url(peer.port()), "20000")),
                StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(peer.WaitRequests(1));
    WaitActionsDone();
    go = true;
    EXPECT_THAT(Action("CloseSession", {{"SessionID", id}}), StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(peer.WaitScriptsDone(1));
    WaitActionsDone();
    ASSERT_TRUE(ftd::FTDStreamingClient::WaitForCompletions(kWaitLimit));
    for (const ListenerCall& call : listener_.Of(ListenerCall::kFinish)) {
      ExpectOwnFinish(call, name, body.size());
      EXPECT_EQ(ReadFile(InDownloads(name)), body);
    }
  }
}

// Fault: the application's cancel from inside its item-request call let
// every item download anyway.
TEST_F(DownloadEndsTest, CancelFromInsideTheItemRequestStartsNothing) {
  const std::string id = Create("127.0.0.1", "3");
  std::atomic<int> result{-1};
  listener_.Reset([&](const ListenerCall& call) {
    if (call.kind == ListenerCall::kRequest && call.session.session_id == id) {
      result = handler_->CancelSession(id);
    }
  });
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse("abc")).Close());
  std::string items;
  for (const char* name : {"x.bin", "y.bin", "z.bin"}) {
    items += ItemXml(name, Url(peer.port(), std::string("/") + name), "3");
  }
  ASSERT_THAT(Offer(id, items), StartsWith("HTTP/1.1 200 OK\r\n"));
  WaitActionsDone();
  EXPECT_EQ(result.load(), 0);
  // A later item from another session is fetched: any of the cancelled ones
  // would have been asked for before it.
  ScriptedPeer fence(PeerScript().ReadHead().Send(LengthResponse("fence")).Close());
  const std::string other = Create();
  ASSERT_THAT(Offer(other, ItemXml("fence.bin", Url(fence.port()), "5")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 1));
  EXPECT_TRUE(peer.Requests().empty()) << peer.Requests().size() << " cancelled items fetched";
  EXPECT_TRUE(Of(ListenerCall::kFinish, id).empty());
  EXPECT_FALSE(std::filesystem::exists(InDownloads("x.bin")));
}

// A cancel from inside a waiting item's first report ends that item on the
// reporting thread itself.
TEST_F(DownloadEndsTest, CancelFromInsideAWaitingItemsReportEndsTheSession) {
  ftd::FTDStreamingClient::max_concurrent_downloads_ = 1;
  const std::string id = Create("127.0.0.1", "2");
  std::atomic<int> result{-1};
  listener_.Reset([&](const ListenerCall& call) {
    if (call.kind == ListenerCall::kProgress && call.items.size() == 1 &&
        call.items[0].name == "queued.bin" && result.load() < 0) {
      result = handler_->CancelSession(id);
    }
  });
  ScriptedPeer peer(Stalling(100000, RandomBytes(100, 8)));
  ASSERT_THAT(Offer(id, ItemXml("running.bin", Url(peer.port(), "/r"), "100000") +
                            ItemXml("queued.bin", Url(peer.port(), "/q"), "100000")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  WaitActionsDone();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(peer.WaitScriptsDone(peer.Requests().size()));
  EXPECT_LE(peer.Requests().size(), 1u);
  EXPECT_TRUE(Of(ListenerCall::kFinish, id).empty());
}

// Fault: a cancel on another thread racing TransportItems let downloads start
// after it had returned.
TEST_F(DownloadEndsTest, CancelRacingAnOfferLeavesNothingToStartAfterIt) {
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    listener_.Reset();
    std::atomic<bool> cancelled{false};
    // Only a download that outlives the cancel gets its body.
    ScriptedPeer peer(PeerScript().ReadHead().Send(LengthHead(3))
                          .Await([&] { return cancelled.load(); }).Send("abc").Close());
    const std::string id = Create("127.0.0.1", "5");
    std::string items;
    for (int i = 0; i < 5; ++i) {
      const std::string name = "r" + std::to_string(round) + "_" + std::to_string(i) + ".bin";
      items += ItemXml(name, Url(peer.port(), "/" + name), "3");
    }
    auto offer = std::async(std::launch::async, [&] { return Offer(id, items); });
    // Somewhere inside the offer's own work.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200 * (round % 20));
    while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(handler_->CancelSession(id), 0);
    cancelled = true;
    offer.get();
    WaitActionsDone();
    // Every download there was has ended, and its report has run.
    ASSERT_TRUE(peer.WaitScriptsDone(peer.Requests().size()));
    ftd::SessionInfo info;
    ftd::ItemList started;
    ASSERT_EQ(handler_->GetSessionInfo(id, info, started), 0);
    for (const auto& item : started) {
      if (item->client_id < 0) continue;
      ASSERT_TRUE(WaitUntil([&] {
        std::int64_t received = -7, total = -7;
        std::string path = "untouched";
        client_.GetTransferProgress(item->client_id, received, total, path);
        return received == -7 && path == "untouched";
      }));
    }
    ASSERT_TRUE(ftd::FTDStreamingClient::WaitForCompletions(kWaitLimit));
    EXPECT_TRUE(Of(ListenerCall::kFinish, id).empty()) << "a download started after the cancel";
  }
  EXPECT_TRUE(ftd::FTDStreamingClient::WaitForCompletions(kWaitLimit));
}

// Fault: a download that did not finish left its bytes under the item's
// name, looking like the whole item.
TEST_F(DownloadTest, AnUnfinishedDownloadRemovesOnlyTheFileItCreated) {
  ftd::FTDHttpGetClientSession::tcp_timeout_ = 300;
  const std::string body = RandomBytes(100000, 9);
  const std::string head = LengthHead(body.size()) + body.substr(0, 100);
  enum End { kReset, kClose, kStop, kTimeOut };
  struct Case {
    const char* what;
    End end;
    PeerScript script;
  };
  const Case cases[] = {
      {"connection reset", kReset, PeerScript().ReadHead().Send(head).Pause(100ms).Reset()},
      {"connection closed", kClose, PeerScript().ReadHead().Send(head).Pause(100ms).Close()},
      {"stopped", kStop, PeerScript().ReadHead().Send(head).KeepOpen()},
      {"timed out", kTimeOut, PeerScript().ReadHead().Send(head).KeepOpen()},
  };
  // The user's own files, one of them under the item's name.
  { std::ofstream(InDownloads("photo.jpg")) << "the user's photo"; }
  { std::ofstream(InDownloads("note.txt")) << "a note"; }
  const std::string before = ListTree(download_dir_);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(c.script);
    const std::string session = "s" + std::to_string(round++);
    const int id = Start(peer, "photo.jpg", static_cast<std::int64_t>(body.size()), session);
    ASSERT_GT(id, 0);
    // Its own file exists while it runs.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(InDownloads("photo_1.jpg")); }));
    if (c.end == kStop) {
      EXPECT_EQ(client_.StopStreamingClientSession(session), 0);
    } else {
      EXPECT_EQ(Final(id).status, ftd::ERROR);
    }
    ASSERT_TRUE(WaitGone(id));
    EXPECT_EQ(ListTree(download_dir_), before);
  }
  EXPECT_EQ(ReadFile(InDownloads("photo.jpg")), "the user's photo");
}

}  // namespace
}  // namespace kel_test
