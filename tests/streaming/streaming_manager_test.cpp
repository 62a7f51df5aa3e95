// The manager's life cycle, the client entry points' checks, client ids, and
// stopping a transfer from anywhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/streaming_client_support.h"

namespace kel_test {
namespace {

namespace streaming = kel_upnp::streaming;
using streaming::ClientAppCallbacks;
using streaming::StreamingManager;

// Gives these tests a suite name of their own while they keep the fixture's set-up and tear-down.
typedef StreamingClientTest StreamingManagerTest;

// These four do nothing. They only fill the slots of a callback table with non-null pointers.
void NoException(int, int, streaming::HTTPException) {}
void NoResponse(int, int, streaming::ResHeaderInfo*, void*, unsigned, bool) {}
void NoPayload(int, int, void*, unsigned, bool) {}
void NoSent(int, int, unsigned) {}

TEST_F(StreamingManagerTest, StartClientRefusesBadArgumentsAndCreatesNothing) {
  const ClientAppCallbacks full = {&NoException, &NoResponse, &NoPayload, &NoSent};
  // Each row leaves out a different one of the four callbacks, so a check that forgot one slot
  // would fail on its row.
  const ClientAppCallbacks holes[] = {{nullptr, &NoResponse, &NoPayload, &NoSent},
                                      {&NoException, nullptr, &NoPayload, &NoSent},
                                      {&NoException, &NoResponse, nullptr, &NoSent},
                                      {&NoException, &NoResponse, &NoPayload, nullptr}};
  int id = -1;
  EXPECT_EQ(streaming::StartClient(&full, nullptr, 80, &id), 1003);
  EXPECT_EQ(streaming::StartClient(&full, "127.0.0.1", -1, &id), 1003);
  EXPECT_EQ(streaming::StartClient(&full, "127.0.0.1", 80, nullptr), 1003);
  EXPECT_EQ(streaming::StartClient(nullptr, "127.0.0.1", 80, &id), 1003);
  for (const ClientAppCallbacks& table : holes) {
    EXPECT_EQ(streaming::StartClient(&table, "127.0.0.1", 80, &id), 1003);
  }
  // 70000 is above 65535, the highest TCP port, yet it is reported with another code than the
  // negative port. This attempt gets as far as taking an id, unlike the ones above.
  EXPECT_EQ(streaming::StartClient(&full, "127.0.0.1", 70000, &id), 1009);
  EXPECT_EQ(id, 101) << "the bad port took the first id";
  // Nothing else was created: the next client takes the next id.
  ScriptedPeer peer(PeerScript().ReadRequest().Send(LengthResponse("x")).KeepOpen());
  // Eight calls were refused with 1003 before the bad port. Had any of them used up an id, this
  // client would get a higher one than 102.
  const int next = StartGet(peer.port());
  EXPECT_EQ(next, 102);
  ASSERT_TRUE(ClientRecorder::Get().WaitTerminal(next));
  ClientRecorder::Get().Reset(next);
}

TEST_F(StreamingManagerTest, EntryPointsRefuseIdsThatNameNothing) {
  const streaming::ReqHeaderInfo header = GetHeader();
  char byte = 'x';
  LogCapture log;
  // Arguments are checked before the lookup: a negative id or a null pointer gives 1003, while 555
  // is well formed but unknown and gives 1011.
  EXPECT_EQ(streaming::SendHTTPRequest(-1, &header), 1003);
  EXPECT_EQ(streaming::SendHTTPRequest(101, nullptr), 1003);
  EXPECT_EQ(streaming::SendHTTPRequest(555, &header), 1011);
  EXPECT_EQ(streaming::SendHTTPPayload(100, 555, &byte, 1, false), 1011);
  EXPECT_EQ(streaming::SendHTTPPayload(-1, 555, &byte, 1, false), 1003);
  EXPECT_EQ(streaming::SendHTTPPayload(100, 555, nullptr, 1, false), 1003);
  // An unknown pair in the thousands is answered with 1010, where the pair 100 and 555 above got
  // 1011.
  EXPECT_EQ(streaming::SendHTTPPayload(1000, 1001, &byte, 1, false), 1010);
  EXPECT_EQ(streaming::StopClientTransfer(-1), 1003);
  // Stopping an unknown id succeeds and only leaves a log line, so a caller may stop a transfer
  // that has just ended by itself.
  EXPECT_EQ(streaming::StopClientTransfer(555), 0);
  EXPECT_TRUE(log.Contains("No client found!!"));
  EXPECT_EQ(streaming::GetRunningSessionInfo(nullptr), 1003);
}

// Ids start at 101, wrap after 999, and skip an id still held.
TEST_F(StreamingManagerTest, ClientIdsWrapAndSkipIdsInUse) {
  // This peer reads the request and never answers, which keeps id 101 in use for the whole test.
  ScriptedPeer holder(PeerScript().ReadRequest().KeepOpen());
  const int held = StartGet(holder.port());
  ASSERT_EQ(held, 101);
  int refused_port = 0;
  {
    // The peer leaves scope before its port is used, so the clients below end without any request
    // being sent.
    ScriptedPeer gone{PeerScript()};
    refused_port = gone.port();
  }
  // Runs through the 898 ids from 102 to 999, one client at a time.
  for (int expected = 102; expected <= 999; ++expected) {
    int id = -1;
    ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", refused_port, &id), 0);
    ASSERT_EQ(id, expected);
    ASSERT_TRUE(ClientRecorder::Get().WaitTerminal(id));
    // The id must be free again before the loop goes on. If 102 were still held after the wrap, it
    // would be skipped as well and the last check would see 103.
    ASSERT_TRUE(WaitForgotten(id));
    ClientRecorder::Get().Reset(id);
  }
  int id = -1;
  // The search starts over at 101, finds it taken by the holder and settles on 102.
  ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", refused_port, &id), 0);
  EXPECT_EQ(id, 102) << "101 is still held";
  ASSERT_TRUE(ClientRecorder::Get().WaitTerminal(id));
  ClientRecorder::Get().Reset(id);
  EXPECT_EQ(streaming::StopClientTransfer(held), 0);
  ClientRecorder::Get().Reset(held);
}

// Two references and one drop keep the pool; after the last drop a new
// manager downloads again, from id 101.
TEST(StreamingManagerLifeTest, ReferencesKeepThePoolAndReInitWorks) {
  const std::string body = RandomBytes(100000, 1);
  // The same peer serves three clients in turn: first, second and again.
  ScriptedPeer peer(PeerScript().ReadRequest().Send(LengthResponse(body)).KeepOpen());
  ASSERT_EQ(streaming::InitializeStreamingManager(), 0);
  ASSERT_EQ(streaming::InitializeStreamingManager(), 0);
  int first = StartGet(peer.port());
  ASSERT_TRUE(ClientRecorder::Get().WaitTerminal(first));
  ClientRecorder::Get().Reset(first);
  StreamingManager* manager = StreamingManager::GetInstance();
  ASSERT_EQ(streaming::TerminateStreamingManager(), 0);
  // The same pointer and the continued numbering below both show that the first drop left the
  // manager in place.
  EXPECT_EQ(StreamingManager::GetInstance(), manager);
  const int second = StartGet(peer.port());
  EXPECT_EQ(second, first + 1);
  ASSERT_TRUE(ClientRecorder::Get().WaitTerminal(second));
  EXPECT_EQ(ClientRecorder::Get().Record(second).body, body);
  ClientRecorder::Get().Reset(second);

  // The last drop stops a transfer in progress without a callback.
  ScriptedPeer holder(PeerScript().ReadRequest().Send(LengthHead(10) + "abc").KeepOpen());
  const int held = StartGet(holder.port());
  ASSERT_TRUE(ClientRecorder::Get().WaitEvents(held, 1));
  ASSERT_EQ(streaming::TerminateStreamingManager(), 0);
  EXPECT_EQ(ClientRecorder::Get().Record(held).events.size(), 1u);
  ClientRecorder::Get().Reset(held);

  ASSERT_EQ(streaming::InitializeStreamingManager(), 0);
  const int again = StartGet(peer.port());
  // The numbering starts over, which shows that this is a new manager and not the old one kept
  // alive.
  EXPECT_EQ(again, 101);
  ASSERT_TRUE(ClientRecorder::Get().WaitTerminal(again));
  EXPECT_EQ(ClientRecorder::Get().Record(again).body, body);
  ClientRecorder::Get().Reset(again);
  EXPECT_EQ(streaming::TerminateStreamingManager(), 0);
}

// A terminate without an initialise leaves no count behind: the next
// initialise and terminate pair still works.
TEST(StreamingManagerLifeTest, UnmatchedTerminateLeavesTheCountAtZero) {
  // If this call took the count to -1, the initialise below would raise it to 0 instead of 1. The
  // download then proves that the pool really runs.
  EXPECT_EQ(streaming::TerminateStreamingManager(), 0);
  ASSERT_EQ(streaming::InitializeStreamingManager(), 0);
  ScriptedPeer peer(PeerScript().ReadRequest().Send(LengthResponse("ok")).KeepOpen());
  const int id = StartGet(peer.port());
  ASSERT_TRUE(ClientRecorder::Get().WaitTerminal(id));
  EXPECT_EQ(ClientRecorder::Get().Record(id).body, "ok");
  ClientRecorder::Get().Reset(id);
  EXPECT_EQ(streaming::TerminateStreamingManager(), 0);
}

TEST_F(StreamingManagerTest, RunningSessionsListConnectedClientsInIdOrder) {
  ScriptedPeer peer(PeerScript().ReadRequest().KeepOpen());
  const int a = StartGet(peer.port());
  const int b = StartGet(peer.port());
  // Both requests must have reached the peer first, otherwise a client that is still connecting
  // could be absent from the list.
  ASSERT_TRUE(peer.WaitRequests(2));
  streaming::stRunningSession* sessions = nullptr;
  ASSERT_EQ(streaming::GetRunningSessionInfo(&sessions), 0);
  ASSERT_NE(sessions, nullptr);
  ASSERT_NE(sessions->next, nullptr);
  EXPECT_EQ(sessions->next->next, nullptr);
  EXPECT_STREQ(sessions->ip, "127.0.0.1");
  EXPECT_EQ(sessions->session_type, 1);
  EXPECT_EQ(sessions->next->session_type, 1);
  // The caller owns the returned list and releases all of it through its head.
  streaming::FreeRunningSession(sessions);
  EXPECT_LT(a, b);
  // The peer never answers, so these transfers would not end by themselves.
  streaming::StopClientTransfer(a);
  streaming::StopClientTransfer(b);
  ClientRecorder::Get().Reset(a);
  ClientRecorder::Get().Reset(b);
}

// Stopped from inside its own callback, or from another thread in the
// middle of the body: no callback follows, and the session goes.
TEST_F(StreamingManagerTest, StopEndsEveryCallback) {
  const std::string body = RandomBytes(8 * 1024 * 1024, 2);
  for (bool from_callback : {true, false}) {
    SCOPED_TRACE(from_callback ? "inside a callback" : "from another thread");
    // The rest of the body waits for the stop, so that it always falls in
    // the middle of the body however late the stopping thread runs.
    std::atomic<bool> stopped{false};
    const std::string response = LengthResponse(body);
    const std::size_t first = 1024 * 1024;
    ScriptedPeer peer(PeerScript()
                          .ReadRequest()
                          .SendInWrites(response.substr(0, first), 65536)
                          .Await([&stopped] { return stopped.load(); })
                          .SendInWrites(response.substr(first), 65536)
                          .KeepOpen());
    LogCapture log;
    int id = -1;
    ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", peer.port(), &id), 0);
    if (from_callback) {
      ClientRecorder::Get().SetHook(id, [id, &stopped](const ClientEvent& event) {
        if (event.kind == ClientEvent::kPayload && !stopped) {
          EXPECT_EQ(streaming::StopClientTransfer(id), 0);
          stopped = true;
        }
      });
    }
    const streaming::ReqHeaderInfo header = GetHeader();
    ASSERT_EQ(streaming::SendHTTPRequest(id, &header), 0);
    ASSERT_TRUE(ClientRecorder::Get().WaitEvents(id, 2));
    std::chrono::steady_clock::time_point stop_returned;
    if (!from_callback) {
      EXPECT_EQ(streaming::StopClientTransfer(id), 0);
      stop_returned = std::chrono::steady_clock::now();
      stopped = true;
    }
    ASSERT_TRUE(WaitForgotten(id));
    const std::string gone = "~OutgoingSession, client_handler_id_=[100] session_id_=[" +
                             std::to_string(id) + "]";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.Contains(gone) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(log.Contains(gone)) << "the session was not destroyed";
    const ClientRecord record = ClientRecorder::Get().Record(id);
    ClientRecorder::Get().Reset(id);
    EXPECT_EQ(record.terminals, 0);
    if (from_callback) {
      EXPECT_EQ(record.events.size(), 2u);
    } else {
      // The stop does not wait for a callback in progress, which may record
      // itself after the stop returned; no later one starts.
      std::size_t after = 0;
      for (const ClientEvent& event : record.events) after += !(event.at < stop_returned);
      EXPECT_LE(after, 1u);
    }
    EXPECT_LT(record.body.size(), body.size());
    EXPECT_EQ(body.compare(0, record.body.size(), record.body), 0);
  }
}

// A stop never waits for a callback of the client it stops: two clients
// stopping each other from their callbacks, and a thread that stops a client
// while holding a lock the client's running callback wants. Each stop
// returns, the running callback ends on its own, and nothing follows.
TEST_F(StreamingManagerTest, StopNeverWaitsForARunningCallback) {
  const std::string response = LengthHead(1000) + "first";
  {
    SCOPED_TRACE("two clients stopping each other");
    ScriptedPeer peer(PeerScript().ReadRequest().Send(response).KeepOpen());
    Meeting meeting;
    int ids[2] = {-1, -1};
    for (int& id : ids) {
      ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", peer.port(), &id), 0);
    }
    for (int i = 0; i < 2; ++i) {
      const int other = ids[1 - i];
      ClientRecorder::Get().SetHook(ids[i], [other, &meeting](const ClientEvent& event) {
        if (event.kind != ClientEvent::kResponse) return;
        meeting.Arrive();
        // Both callbacks run before either stops the other.
        meeting.WaitArrived(2);
        EXPECT_EQ(streaming::StopClientTransfer(other), 0);
        meeting.Leave();
      });
    }
    const streaming::ReqHeaderInfo header = GetHeader();
    for (int id : ids) ASSERT_EQ(streaming::SendHTTPRequest(id, &header), 0);
    ASSERT_TRUE(meeting.WaitArrived(2));
    EndIfDeadlocked(meeting.WaitLeft(2), "StopClientTransfer from each other's callback");
    for (int id : ids) {
      ASSERT_TRUE(WaitForgotten(id));
      const ClientRecord record = ClientRecorder::Get().Record(id);
      ClientRecorder::Get().Reset(id);
      EXPECT_EQ(record.events.size(), 1u) << "a callback followed the stop";
      EXPECT_EQ(record.terminals, 0);
    }
  }
  {
    SCOPED_TRACE("a stop under a lock the callback wants");
    ScriptedPeer peer(PeerScript().ReadRequest().Send(response).KeepOpen());
    StopUnderCallbackLock probe;
    int id = -1;
    ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", peer.port(), &id), 0);
    ClientRecorder::Get().SetHook(id, [&probe](const ClientEvent& event) {
      if (event.kind == ClientEvent::kResponse) probe.InCallback();
    });
    const streaming::ReqHeaderInfo header = GetHeader();
    probe.Run([&] { EXPECT_EQ(streaming::SendHTTPRequest(id, &header), 0); },
              [id] { EXPECT_EQ(streaming::StopClientTransfer(id), 0); },
              "StopClientTransfer under the callback's lock");
    ASSERT_TRUE(WaitForgotten(id));
    const ClientRecord record = ClientRecorder::Get().Record(id);
    ClientRecorder::Get().Reset(id);
    EXPECT_EQ(record.events.size(), 1u) << "a callback followed the stop";
    EXPECT_EQ(record.terminals, 0);
  }
}

TEST_F(StreamingManagerTest, SecondRequestOnOneSessionIsRefused) {
  // The reply waits for the second call, so the first exchange is still under
  // way when it comes, however late this thread runs.
  std::atomic<bool> second_sent{false};
  ScriptedPeer peer(PeerScript()
                        .ReadRequest()
                        .Await([&] { return second_sent.load(); })
                        .Send(LengthResponse("one"))
                        .KeepOpen());
  const int id = StartGet(peer.port());
  const streaming::ReqHeaderInfo header = GetHeader();
  // The session still exists but is busy, so the result is 1. The same call at the end of the test
  // gives 1011, because the client is gone by then.
  EXPECT_EQ(streaming::SendHTTPRequest(id, &header), 1);
  second_sent = true;
  ASSERT_TRUE(ClientRecorder::Get().WaitTerminal(id));
  ASSERT_TRUE(WaitForgotten(id));
  EXPECT_EQ(ClientRecorder::Get().Record(id).body, "one");
  ClientRecorder::Get().Reset(id);
  const std::vector<std::string> requests = peer.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("GET /item HTTP/1.1\r\n"), 0u);
  // The search starts at position 1 to pass over the GET that opens the first head.
  EXPECT_EQ(requests[0].find("GET", 1), std::string::npos) << "a second head went out";
  EXPECT_EQ(streaming::SendHTTPRequest(id, &header), 1011);
}

// Eight downloads at once, each in its own strand, on the shared pool.
TEST_F(StreamingManagerTest, EightParallelDownloads) {
  constexpr int kDownloads = 8;
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (int i = 0; i < kDownloads; ++i) {
    // Each body has its own seed and length, from 3145728 bytes for the first to 3152728 for the
    // eighth, so data mixed up between downloads would show.
    bodies.push_back(RandomBytes(3 * 1024 * 1024 + static_cast<std::size_t>(i) * 1000,
                                 static_cast<unsigned>(100 + i)));
    const std::string response =
        i % 2 == 0 ? LengthResponse(bodies.back()) : ChunkedResponse(bodies.back(), 200000);
    peers.emplace_back(new ScriptedPeer(PeerScript().ReadRequest().SendInWrites(response, 65536).Close()));
  }
  std::vector<int> ids;
  // All downloads are started before the first is waited for, otherwise they would run one after
  // another.
  for (int i = 0; i < kDownloads; ++i) ids.push_back(StartGet(peers[static_cast<std::size_t>(i)]->port()));
  for (int i = 0; i < kDownloads; ++i) {
    const int id = ids[static_cast<std::size_t>(i)];
    const ClientRecord record = FinishedRecord(id);
    EXPECT_TRUE(OneTerminalEventLast(record));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of random bytes.
    EXPECT_TRUE(record.body == bodies[static_cast<std::size_t>(i)]) << "download " << i;
  }
}

}  // namespace
}  // namespace kel_test
