// FileTransport sessions over loopback HTTP against the tests' own sender:
// the events a subscribed sender sees from CreateSession to the stored file,
// refusals and faults, the peer checks, and cancels and stops that end every
// download of a session.
#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "tests/filetransfer/file_transport_test_support.h"

namespace kel_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

std::string Url(int port, const std::string& path = "/item") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// Answers with the head and `sent` bytes of a body of `length`, then holds
// the connection until the device closes it.
PeerScript Stalling(std::size_t length, const std::string& sent) {
  return PeerScript().ReadHead().Send(LengthHead(length) + sent).KeepOpen();
}

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

bool WaitSize(const std::string& path, std::uintmax_t size,
              std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (SizeOf(path) < size) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST_F(FileTransportTest, SubscribedSenderSeesTheSessionFromCreateToStoredFile) {
  EventSink sink;
  Subscribe(sink);
  ASSERT_TRUE(sink.WaitRequests(1));
  EXPECT_EQ(StatusValue(sink.Requests()[0]), "");

  const std::string id = Create();
  // The device's address toward the sender is 127.0.0.1: "0.1" without its dot.
  EXPECT_EQ(id, "11101");
  ASSERT_TRUE(WaitValue(sink, id + ":READY_FOR_TRANSPORT"));

  const std::string body = RandomBytes(300000, 11);
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse(body)).Close());
  const std::string reply =
      Offer(id, ItemXml("photo.jpg", Url(peer.port(), "/photo.jpg"), std::to_string(body.size())));
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("<u:TransportItemsResponse xmlns:u=\"" + std::string(kServiceType) +
                               "\"></u:TransportItemsResponse>"));

  ASSERT_TRUE(sink.WaitRequests(5));
  // Each NOTIFY has a connection of its own, so TRANSPORTING may be overtaken
  // by the synchronous FINISHED; the READY after FINISHED waits for it.
  const std::vector<std::string> values = Values(sink);
  EXPECT_THAT(std::vector<std::string>(values.begin(), values.begin() + 2),
              ElementsAre("", id + ":READY_FOR_TRANSPORT"));
  EXPECT_THAT(std::vector<std::string>(values.begin() + 2, values.end()),
              UnorderedElementsAre(id + ":TRANSPORTING", id + ":FINISHED",
                                   id + ":READY_FOR_TRANSPORT"));
  EXPECT_EQ(values[4], id + ":READY_FOR_TRANSPORT");
  for (const std::string& notify : sink.Requests()) EXPECT_THAT(notify, HasSubstr("SEQ: 0\r\n"));
  const std::size_t finished = static_cast<std::size_t>(
      std::find(values.begin(), values.end(), id + ":FINISHED") - values.begin());
  ASSERT_LT(finished, values.size());
  const auto arrivals = sink.Arrivals();
  EXPECT_GE(arrivals[4] - arrivals[finished], 195ms);
  EXPECT_EQ(ReadFile(InDownloads("photo.jpg")), body);

  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 1));
  const std::vector<ListenerCall> creates = listener_.Of(ListenerCall::kCreate);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].session_id, id);
  EXPECT_EQ(creates[0].total_count, 1);
  EXPECT_EQ(creates[0].total_bytes, 1000);
  const std::vector<ListenerCall> requests = listener_.Of(ListenerCall::kRequest);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].session.status, std::string(1, '\7'));
  EXPECT_EQ(requests[0].session.sender_friendly_name, "Phone");
  ASSERT_EQ(requests[0].items.size(), 1u);
  EXPECT_EQ(requests[0].items[0].source_url, Url(peer.port(), "/photo.jpg"));
  const ListenerCall finish = listener_.Of(ListenerCall::kFinish)[0];
  EXPECT_EQ(finish.session.completed_count, 1);
  ASSERT_EQ(finish.items.size(), 1u);
  EXPECT_EQ(finish.items[0].received_bytes, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(finish.items[0].target, InDownloads("photo.jpg"));

  ftd::SessionInfo info;
  ftd::ItemList items;
  ASSERT_EQ(handler_->GetSessionInfo(id, info, items), 0);
  EXPECT_EQ(info.status, "READY_FOR_TRANSPORT");
  EXPECT_EQ(info.completed_count, 1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.front()->name, "photo.jpg");
}

TEST_F(FileTransportTest, RefusedSessionIsAnsweredThenCanceledAndGone) {
  listener_.decide = [](const std::string&) { return false; };
  EventSink sink;
  Subscribe(sink);
  ASSERT_TRUE(sink.WaitRequests(1));
  const std::string id = Create();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(WaitValue(sink, id + ":CANCELED"));
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse("abc")).Close());
  EXPECT_TRUE(IsFault(Offer(id, ItemXml("a.jpg", Url(peer.port()), "3")), 402));
  EXPECT_THAT(Values(sink), ElementsAre("", id + ":CANCELED"));
  ftd::SessionInfo info;
  ftd::ItemList items;
  EXPECT_EQ(handler_->GetSessionInfo(id, info, items), ftd::FTD_SESSION_NOT_FOUND);
}

TEST_F(FileTransportTest, CloseSessionEndsTheSessionWithoutAnEvent) {
  EventSink sink;
  Subscribe(sink);
  ASSERT_TRUE(sink.WaitRequests(1));
  const std::string first = Create();
  ASSERT_TRUE(WaitValue(sink, first + ":READY_FOR_TRANSPORT"));
  const std::string closed = Action("CloseSession", {{"SessionID", first}});
  EXPECT_THAT(closed, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(closed, HasSubstr("<u:CloseSessionResponse"));
  EXPECT_TRUE(IsFault(Action("CloseSession", {{"SessionID", first}}), 402));
  ASSERT_EQ(listener_.Of(ListenerCall::kClose).size(), 1u);
  EXPECT_EQ(listener_.Of(ListenerCall::kClose)[0].session.status, std::string(1, '\7'));

  // The next event the sender sees is the next session's.
  const std::string second = Create();
  ASSERT_TRUE(WaitValue(sink, second + ":READY_FOR_TRANSPORT"));
  EXPECT_THAT(Values(sink), ElementsAre("", first + ":READY_FOR_TRANSPORT",
                                        second + ":READY_FOR_TRANSPORT"));
}

TEST_F(FileTransportTest, CancelSessionMidTransferStopsEveryDownload) {
  EventSink sink;
  const std::string id = ReadySession(sink, "2");
  const std::string part = RandomBytes(1000, 3);
  ScriptedPeer a(Stalling(1000000, part));
  ScriptedPeer b(Stalling(1000000, part));
  ASSERT_THAT(Offer(id, ItemXml("a.bin", Url(a.port()), "1000000") +
                            ItemXml("b.bin", Url(b.port()), "1000000")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(WaitSize(InDownloads("a.bin"), part.size()));
  ASSERT_TRUE(WaitSize(InDownloads("b.bin"), part.size()));

  const std::string reply = Action("CancelSession", {{"SessionID", id}});
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reply, HasSubstr("<u:CancelSessionResponse"));
  // Both connections are closed by the device, and neither unfinished file
  // stays.
  EXPECT_TRUE(a.WaitScriptsDone(1));
  EXPECT_TRUE(b.WaitScriptsDone(1));
  EXPECT_FALSE(std::filesystem::exists(InDownloads("a.bin")));
  EXPECT_FALSE(std::filesystem::exists(InDownloads("b.bin")));
  EXPECT_TRUE(WaitValue(sink, id + ":CANCELED"));
  ASSERT_EQ(listener_.Of(ListenerCall::kCancel).size(), 1u);
  EXPECT_EQ(listener_.Of(ListenerCall::kCancel)[0].session.status, std::string(1, '\3'));
  EXPECT_TRUE(IsFault(Action("CancelSession", {{"SessionID", id}}), 402));
}

TEST_F(FileTransportTest, LocalCancelFromInsideAProgressReportStopsTheSession) {
  DeliverEachPiece();
  EventSink sink;
  const std::string id = ReadySession(sink, "2");
  std::atomic<int> cancels{0};
  std::atomic<int> result{-1};
  listener_.Reset([&](const ListenerCall& call) {
    // The first report of a received piece comes on a streaming thread.
    if (call.kind != ListenerCall::kProgress) return;
    const bool piece = std::any_of(call.items.begin(), call.items.end(),
                                   [](const ftd::ItemDescriptor& item) {
                                     return item.progress_percent >= 0;
                                   });
    if (piece && cancels++ == 0) {
      result = handler_->CancelSession(id);
    }
  });
  const std::string part = RandomBytes(2000, 5);
  ScriptedPeer a(Stalling(1000000, part));
  ScriptedPeer b(PeerScript().ReadHead().Send(LengthHead(1000000)).Pause(300ms).Send(part)
                     .KeepOpen());
  ASSERT_THAT(Offer(id, ItemXml("a.bin", Url(a.port()), "1000000") +
                            ItemXml("b.bin", Url(b.port()), "1000000")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(WaitValue(sink, id + ":CANCELED"));
  EXPECT_TRUE(a.WaitScriptsDone(1));
  EXPECT_TRUE(b.WaitScriptsDone(1));
  EXPECT_EQ(result.load(), 0);
  // The local cancel keeps the session.
  ftd::SessionInfo info;
  ftd::ItemList items;
  EXPECT_EQ(handler_->GetSessionInfo(id, info, items), 0);
  EXPECT_EQ(info.status, "CANCELED");
  EXPECT_EQ(handler_->CancelSession("99999"), 1);
}

TEST_F(FileTransportTest, OnlyTheRequestorDrivesItsSession) {
  const std::string id = Create("127.0.0.1");
  ASSERT_FALSE(id.empty());
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse("abc")).Close());
  const std::string items = ItemXml("a.txt", Url(peer.port()), "3");
  EXPECT_TRUE(IsFault(Offer(id, items, "127.0.0.2"), 402));
  EXPECT_TRUE(IsFault(Offer(id, items, "127.0.0.2", "TransportItem"), 402));
  EXPECT_TRUE(IsFault(Action("CloseSession", {{"SessionID", id}}, "127.0.0.2"), 402));
  EXPECT_TRUE(IsFault(Action("CancelSession", {{"SessionID", id}}, "127.0.0.2"), 402));
  EXPECT_TRUE(listener_.Of(ListenerCall::kRequest).empty());
  EXPECT_TRUE(listener_.Of(ListenerCall::kClose).empty());
  EXPECT_TRUE(listener_.Of(ListenerCall::kCancel).empty());
  // Still the requestor's.
  EXPECT_THAT(Offer(id, items), StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 1));
  EXPECT_EQ(ReadFile(InDownloads("a.txt")), "abc");
}

TEST_F(FileTransportTest, ItemsAreFetchedOnlyOverHttpFromTheRequestor) {
  CountingServer other("127.0.0.3");
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse("abc")).Close());
  const std::string own = std::to_string(peer.port());
  const std::string elsewhere = std::to_string(other.port());
  struct Case {
    std::string url;
    bool fetched;
  };
  const Case cases[] = {
      {"http://127.0.0.3:" + elsewhere + "/a", false},
      {"http://127.0.0.1@127.0.0.3:" + elsewhere + "/a", false},
      {"https://127.0.0.1:" + own + "/a", false},
      {"ftp://127.0.0.1:" + own + "/a", false},
      {"http://localhost:" + own + "/a", false},
      {"http://127.0.0.1/a", false},  // no port
      {"HTTP://127.0.0.1:" + own + "/a", true},
      {"hTtP://127.0.0.1:" + own + "/a", true},
  };
  EventSink sink;
  Subscribe(sink);
  ASSERT_TRUE(sink.WaitRequests(1));
  std::size_t fetched = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    listener_.Reset();
    const std::string id = Create();
    ASSERT_TRUE(WaitValue(sink, id + ":READY_FOR_TRANSPORT"));
    ASSERT_THAT(Offer(id, ItemXml("a.txt", c.url, "3")), StartsWith("HTTP/1.1 200 OK\r\n"));
    if (c.fetched) {
      ++fetched;
      EXPECT_TRUE(WaitValue(sink, id + ":FINISHED"));
      EXPECT_TRUE(peer.WaitScriptsDone(fetched));
    } else {
      // Not started: the sender sees CANCELED, the application reason 1.
      EXPECT_TRUE(WaitValue(sink, id + ":CANCELED"));
      ASSERT_TRUE(listener_.WaitKind(ListenerCall::kError, 1));
      EXPECT_EQ(listener_.Of(ListenerCall::kError)[0].reason, ftd::REASON_NOT_STARTED);
      ftd::SessionInfo info;
      ftd::ItemList items;
      ASSERT_EQ(handler_->GetSessionInfo(id, info, items), 0);
      EXPECT_EQ(info.status, "ERROR");
    }
    EXPECT_THAT(Action("CloseSession", {{"SessionID", id}}), StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(other.Pending(), 0);
  EXPECT_EQ(peer.Requests().size(), fetched);
}

TEST_F(FileTransportTest, ItemsBeforeTheApplicationAcceptsAreRefused) {
  Gate gate;
  listener_.decide = [&](const std::string&) {
    gate.Enter();
    return true;
  };
  EventSink sink;
  Subscribe(sink);
  std::string id;
  std::thread creator([&] { id = Create("127.0.0.1", "1", "1000", false); });
  ASSERT_TRUE(gate.WaitEntered(1));
  creator.join();  // the SessionID is answered before the application decides
  ASSERT_FALSE(id.empty());
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse("abc")).Close());
  EXPECT_TRUE(IsFault(Offer(id, ItemXml("a.txt", Url(peer.port()), "3")), 402));
  gate.Open();
  ASSERT_TRUE(WaitValue(sink, id + ":READY_FOR_TRANSPORT"));
  EXPECT_THAT(Offer(id, ItemXml("a.txt", Url(peer.port()), "3")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(WaitValue(sink, id + ":FINISHED"));
}

TEST_F(FileTransportTest, HostileItemNamesStayInsideTheDownloadFolder) {
  const std::string id = Create("127.0.0.1", "3");
  ASSERT_FALSE(id.empty());
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse("abc")).Close());
  ASSERT_THAT(Offer(id, ItemXml("../../escape.txt", Url(peer.port()), "3") +
                            ItemXml("/tmp/evil.txt", Url(peer.port()), "3") +
                            ItemXml("..", Url(peer.port()), "3")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 2));
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kError, 1));  // ".." names no file
  std::vector<std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path())) {
    tree.push_back(std::filesystem::relative(entry.path(), temp_.path()).string());
  }
  std::sort(tree.begin(), tree.end());
  EXPECT_THAT(tree, ElementsAre("downloads", "downloads/escape.txt", "downloads/evil.txt"));
  EXPECT_EQ(ReadFile(InDownloads("escape.txt")), "abc");
}

TEST_F(FileTransportTest, StopDuringDownloadsAndATimeOutReturnsPromptly) {
  ftd::FTDHttpGetClientSession::tcp_timeout_ = 300;
  EventSink sink;
  const std::string id = ReadySession(sink, "3");
  const std::string part = RandomBytes(1000, 9);
  ScriptedPeer a(Stalling(1000000, part));
  ScriptedPeer b(Stalling(1000000, part));
  ScriptedPeer silent(PeerScript().ReadHead().KeepOpen());
  ASSERT_THAT(Offer(id, ItemXml("a.bin", Url(a.port()), "1000000") +
                            ItemXml("b.bin", Url(b.port()), "1000000") +
                            ItemXml("c.bin", Url(silent.port()), "1000000")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(WaitSize(InDownloads("a.bin"), part.size()));
  ASSERT_TRUE(silent.WaitRequests(1));
  // The time-outs fire about now, while the stop runs.
  std::this_thread::sleep_for(250ms);
  handler_->SetRequestListner(nullptr, "");
  auto stopped = std::async(std::launch::async, [this] { handler_->Stop(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(a.WaitScriptsDone(1));
  EXPECT_TRUE(b.WaitScriptsDone(1));
  EXPECT_TRUE(silent.WaitScriptsDone(1));
  EXPECT_TRUE(WaitValue(sink, id + ":CANCELED"));
  ftd::SessionInfo info;
  ftd::ItemList items;
  EXPECT_EQ(handler_->GetSessionInfo(id, info, items), ftd::FTD_SESSION_NOT_FOUND);
  // Detached and stopped: nothing new is taken.
  EXPECT_TRUE(IsFault(Action("CreateSession", {{"TotalCount", "1"}, {"TotalBytes", "1"}}), 402));
}

TEST_F(FileTransportTest, UnknownActionsAndSessionsAreFaults) {
  EXPECT_TRUE(IsFault(Action("createsession", {{"TotalCount", "1"}, {"TotalBytes", "1"}}), 401));
  EXPECT_TRUE(IsFault(Action("Browse", {}), 401));
  EXPECT_TRUE(IsFault(Action("CloseSession", {{"SessionID", "11101"}}), 402));
  EXPECT_TRUE(IsFault(Action("CancelSession", {{"SessionID", "11101"}}), 402));
  EXPECT_TRUE(IsFault(Offer("11101", ItemXml("a", "http://127.0.0.1:1/a", "1")), 402));
  EXPECT_TRUE(listener_.Calls().empty());
}

}  // namespace
}  // namespace kel_test
