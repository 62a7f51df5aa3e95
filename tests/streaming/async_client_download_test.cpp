// The GET road of the asynchronous client against a scripted peer on
// loopback: bodies in every framing and at every split, ends of every kind.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/streaming_client_support.h"

namespace kel_test {
namespace {

using kel_upnp::streaming::ClientLimits;
using kel_upnp::streaming::kClientReadBufferSize;
using kel_upnp::streaming::PARSING_FAILURE;
using kel_upnp::streaming::SOCKET_CLOSED;

typedef StreamingClientTest AsyncClientDownloadTest;

constexpr std::size_t kTwoMiB = 2 * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

// Where the n-th chunk-size line of a chunked response starts.
std::size_t SizeLineAt(const std::string& response, std::size_t n) {
  std::size_t at = ChunkedHead().size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t line_end = response.find("\r\n", at);
    const std::size_t size = std::stoul(response.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2 + size + 2;
  }
  return at;
}

struct BodyCase {
  const char* name;
  bool chunked;
  enum Split { kHeadInThree, kKiBWrites, kSizeLineSplit, kTerminatorAlone } split;
};

class BodyTest : public StreamingClientTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTest, ArrivesWholeWithOneTerminalEvent) {
  const BodyCase& c = GetParam();
  const std::string body = RandomBytes(kTwoMiB, 7);
  const std::string response = c.chunked ? ChunkedResponse(body, kChunk) : LengthResponse(body);
  PeerScript script;
  script.ReadRequest();
  std::atomic<int> started{-1};
  switch (c.split) {
    case BodyCase::kHeadInThree:
      script.SendSplit(response, {10, 40});
      break;
    case BodyCase::kKiBWrites:
      script.SendInWrites(response, 1024);
      break;
    case BodyCase::kSizeLineSplit: {
      const std::size_t line = SizeLineAt(response, 3);
      script.SendSplit(response, {line + 1, line + 3});
      break;
    }
    case BodyCase::kTerminatorAlone: {
      // A short piece interval hands the data over before the terminator comes.
      ClientLimits limits;
      limits.pieceInterval = std::chrono::milliseconds(50);
      SetLimits(limits);
      // The terminator waits until the whole body has been handed over.
      script.Send(response.substr(0, response.size() - 5)).Await([&started, &body] {
        const int id = started.load();
        return id >= 0 && ClientRecorder::Get().BodySize(id) == body.size();
      });
      script.Send(kTerminator);
      break;
    }
  }
  script.KeepOpen();
  ScriptedPeer peer(script);
  const int id = StartGet(peer.port());
  started = id;
  const ClientRecord record = FinishedRecord(id);

  EXPECT_TRUE(OneTerminalEventLast(record));
  EXPECT_TRUE(record.body == body) << record.body.size() << " of " << body.size() << " bytes";
  ASSERT_FALSE(record.events.empty());
  EXPECT_EQ(record.events.front().kind, ClientEvent::kResponse);
  EXPECT_FALSE(record.events.front().flag);
  const ClientEvent& last = LastEvent(record);
  EXPECT_EQ(last.kind, ClientEvent::kPayload);
  EXPECT_TRUE(last.flag);
  if (c.split == BodyCase::kTerminatorAlone) {
    EXPECT_FALSE(last.had_data);
    EXPECT_EQ(last.length, 0u);
    return;
  }
  // On a fast peer every piece but the last fills the read buffer.
  for (std::size_t i = 1; i + 1 < record.events.size(); ++i) {
    const ClientEvent& piece = record.events[i];
    EXPECT_EQ(piece.kind, ClientEvent::kPayload);
    EXPECT_FALSE(piece.flag);
    if (c.chunked) {
      // The framing of the chunks in a read is not body.
      EXPECT_LE(piece.length, kClientReadBufferSize);
      EXPECT_GT(piece.length, kClientReadBufferSize - 1024);
    } else {
      EXPECT_EQ(piece.length, kClientReadBufferSize) << "piece " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Framings, BodyTest,
    ::testing::Values(BodyCase{"length_head_in_three", false, BodyCase::kHeadInThree},
                      BodyCase{"length_kib_writes", false, BodyCase::kKiBWrites},
                      BodyCase{"chunked_head_in_three", true, BodyCase::kHeadInThree},
                      BodyCase{"chunked_kib_writes", true, BodyCase::kKiBWrites},
                      BodyCase{"chunked_size_line_split", true, BodyCase::kSizeLineSplit},
                      BodyCase{"chunked_terminator_alone", true, BodyCase::kTerminatorAlone}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return std::string(info.param.name); });

// A body framed by neither length nor chunks ends with the stream, however
// the peer ends its side.
TEST_F(AsyncClientDownloadTest, CloseDelimitedBodyIsReadToTheEnd) {
  const std::string body = RandomBytes(700 * 1024, 11);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  for (bool half_close : {false, true}) {
    SCOPED_TRACE(half_close ? "half-close" : "close");
    PeerScript script;
    script.ReadRequest().Send(head + body.substr(0, 1000)).Pause(std::chrono::milliseconds(20));
    script.SendInWrites(body.substr(1000), 4096);
    if (half_close) {
      script.HalfClose();
    } else {
      script.Close();
    }
    ScriptedPeer peer(script);
    const int id = StartGet(peer.port());
    const ClientRecord record = FinishedRecord(id);
    EXPECT_TRUE(OneTerminalEventLast(record));
    EXPECT_TRUE(record.body == body) << record.body.size() << " of " << body.size();
    EXPECT_FALSE(record.events.front().flag) << "reported complete with its head alone";
    EXPECT_EQ(LastEvent(record).kind, ClientEvent::kPayload);
    EXPECT_TRUE(LastEvent(record).flag);
  }
}

// A peer that keeps the connection open after the last byte does not hold
// the end back.
TEST_F(AsyncClientDownloadTest, KeepAlivePeerEndsPromptly) {
  const std::string body = RandomBytes(kTwoMiB + 12345, 3);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "length");
    PeerScript script;
    script.ReadRequest()
        .Send(chunked ? ChunkedResponse(body, 100000) : LengthResponse(body))
        .KeepOpen();
    ScriptedPeer peer(script);
    // The client has no idle time-out: an end held back until the peer
    // closes never comes, so the wait's bound measures no transfer time.
    const int id = StartGet(peer.port());
    const ClientRecord record = FinishedRecord(id);
    EXPECT_TRUE(OneTerminalEventLast(record));
    EXPECT_TRUE(record.body == body);
    EXPECT_TRUE(LastEvent(record).flag);
  }
}

// One byte every 100 ms: every byte arrives, the transfer ends normally, and
// a read that holds bytes hands them over once the piece interval passed.
TEST_F(AsyncClientDownloadTest, SlowSenderDeliversEveryByte) {
  ClientLimits limits;
  limits.pieceInterval = std::chrono::milliseconds(300);
  SetLimits(limits);
  const std::string body = "slow but steady sender";
  PeerScript script;
  script.ReadRequest().Send(LengthHead(body.size()));
  for (char c : body) script.Pause(std::chrono::milliseconds(100)).Send(std::string(1, c));
  script.KeepOpen();
  ScriptedPeer peer(script);
  const int id = StartGet(peer.port());
  const ClientRecord record = FinishedRecord(id);
  EXPECT_TRUE(OneTerminalEventLast(record));
  EXPECT_EQ(record.body, body);
  EXPECT_EQ(LastEvent(record).kind, ClientEvent::kPayload);
  EXPECT_TRUE(LastEvent(record).flag);
  // 2.2 s of sending in 300 ms pieces.
  EXPECT_GT(record.events.size(), 4u);
}

// The peer closes or resets in the middle of the body: what came is
// delivered with last false, then one SOCKET_CLOSED.
TEST_F(AsyncClientDownloadTest, EndMidBodyGivesOneSocketClosed) {
  const std::string body = RandomBytes(1024 * 1024, 5);
  const std::size_t sent = 600 * 1024 + 17;
  for (bool reset : {false, true}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(std::string(reset ? "reset" : "close") + (chunked ? " chunked" : " length"));
      const std::string response = chunked ? ChunkedResponse(body, kChunk) : LengthResponse(body);
      PeerScript script;
      script.ReadRequest().Send(response.substr(0, sent)).Pause(std::chrono::milliseconds(50));
      if (reset) {
        script.Reset();
      } else {
        script.Close();
      }
      ScriptedPeer peer(script);
      const int id = StartGet(peer.port());
      const ClientRecord record = FinishedRecord(id);
      EXPECT_TRUE(OneTerminalEventLast(record));
      EXPECT_EQ(LastEvent(record).kind, ClientEvent::kException);
      EXPECT_EQ(LastEvent(record).code, SOCKET_CLOSED);
      for (const ClientEvent& event : record.events) {
        if (event.kind == ClientEvent::kPayload) {
          EXPECT_FALSE(event.flag);
        }
      }
      // Whatever arrived is a prefix of the body; with a clean close, all of it.
      EXPECT_EQ(body.compare(0, record.body.size(), record.body), 0);
      if (!reset && !chunked) {
        EXPECT_EQ(record.body.size(), sent - LengthHead(body.size()).size());
      }
    }
  }
}

struct FailureCase {
  const char* name;
  std::string reply;
  int code;
};

// Replies that never become a response end with one exception.
TEST_F(AsyncClientDownloadTest, BrokenRepliesEndWithOneException) {
  const FailureCase cases[] = {
      {"garbage status line", "SPAM 200 whatever\r\n\r\n", PARSING_FAILURE},
      {"no reason phrase", "HTTP/1.1 200\r\n\r\n", PARSING_FAILURE},
      {"both framings", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n",
       PARSING_FAILURE},
      {"bad chunk size", ChunkedHead() + "zz\r\nabc\r\n", PARSING_FAILURE},
      {"close inside the head", "HTTP/1.1 200 OK\r\nContent-Le", SOCKET_CLOSED},
      {"close before any byte", "", SOCKET_CLOSED},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript script;
    script.ReadRequest();
    if (!c.reply.empty()) script.Send(c.reply);
    script.Pause(std::chrono::milliseconds(20)).Close();
    ScriptedPeer peer(script);
    const int id = StartGet(peer.port());
    const ClientRecord record = FinishedRecord(id);
    EXPECT_TRUE(OneTerminalEventLast(record));
    EXPECT_EQ(LastEvent(record).kind, ClientEvent::kException);
    EXPECT_EQ(LastEvent(record).code, c.code);
    EXPECT_EQ(LastEvent(record).handler, 100);
  }
}

// A head past the bound fails the session without holding the head.
TEST_F(AsyncClientDownloadTest, OversizedHeadFailsWithMemoryFlat) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() < 1024 * 1024) head += "X-Filler: " + std::string(100, 'f') + "\r\n";
  head += "Content-Length: 1\r\n\r\nx";
  long before = 0;
  for (int round = 0; round < 8; ++round) {
    // The first round sets up what every later one reuses.
    if (round == 1) before = ResidentKiB();
    PeerScript script;
    script.ReadRequest().SendInWrites(head, 8192).Close();
    ScriptedPeer peer(script);
    const int id = StartGet(peer.port());
    const ClientRecord record = FinishedRecord(id);
    EXPECT_TRUE(OneTerminalEventLast(record));
    EXPECT_EQ(LastEvent(record).code, PARSING_FAILURE);
  }
  static_cast<void>(before);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Seven 1 MiB heads kept would show; a bounded head does not. (The
  // sanitizers' allocators keep what is freed, so only plain builds tell.)
  EXPECT_LT(ResidentKiB() - before, 4 * 1024);
#endif
}

TEST_F(AsyncClientDownloadTest, RefusedPortGivesSocketClosed) {
  int port = 0;
  {
    ScriptedPeer closed_again{PeerScript()};
    port = closed_again.port();
  }
  int id = -1;
  ASSERT_EQ(kel_upnp::streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", port, &id), 0);
  const ClientRecord record = FinishedRecord(id);
  EXPECT_TRUE(OneTerminalEventLast(record));
  EXPECT_EQ(LastEvent(record).code, SOCKET_CLOSED);
  // No request was sent yet: the handler id is still 0.
  EXPECT_EQ(LastEvent(record).handler, 0);
}

TEST_F(AsyncClientDownloadTest, UnresolvableHostLeavesNoSession) {
  int id = -1;
  EXPECT_EQ(kel_upnp::streaming::StartClient(ClientRecorder::Callbacks(), "no-such-host.invalid",
                                             80, &id),
            1006);
  EXPECT_TRUE(WaitForgotten(id));
  const kel_upnp::streaming::ReqHeaderInfo header = GetHeader();
  EXPECT_EQ(kel_upnp::streaming::SendHTTPRequest(id, &header), 1011);
  kel_upnp::streaming::stRunningSession* sessions = nullptr;
  EXPECT_EQ(kel_upnp::streaming::GetRunningSessionInfo(&sessions), 0);
  EXPECT_EQ(sessions, nullptr);
  kel_upnp::streaming::FreeRunningSession(sessions);
  EXPECT_TRUE(ClientRecorder::Get().Record(id).events.empty());
}

// A HEAD reply, and a reply whole in the first read, are complete at once:
// nothing follows them.
TEST_F(AsyncClientDownloadTest, CompleteResponsesEndAtTheirHead) {
  struct Case {
    const char* name;
    kel_upnp::utils::HTTPRequest method;
    std::string reply;
    std::string body;
  };
  const Case cases[] = {
      {"HEAD naming a length", kel_upnp::utils::HTTP_HEAD, LengthHead(5000), ""},
      {"HEAD without framing", kel_upnp::utils::HTTP_HEAD, "HTTP/1.1 200 OK\r\n\r\n", ""},
      {"GET whole in one read", kel_upnp::utils::HTTP_GET, LengthResponse("hello"), "hello"},
      {"GET 204", kel_upnp::utils::HTTP_GET, "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"GET 304 naming a length", kel_upnp::utils::HTTP_GET,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n", ""},
      {"GET length 0", kel_upnp::utils::HTTP_GET, LengthResponse(""), ""},
      {"GET after interim replies", kel_upnp::utils::HTTP_GET,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Checkpoint\r\nLink: x\r\n\r\n" +
           LengthResponse("final"),
       "final"},
      {"GET after an interim reply of another 1xx code", kel_upnp::utils::HTTP_GET,
       "HTTP/1.1 150 Later\r\n\r\n" + LengthResponse("final"), "final"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript script;
    script.ReadRequest().Send(c.reply).KeepOpen();
    ScriptedPeer peer(script);
    const int id = StartRequest(peer.port(), GetHeader(c.method));
    const ClientRecord record = FinishedRecord(id);
    ASSERT_EQ(record.events.size(), 1u);
    EXPECT_EQ(record.events[0].kind, ClientEvent::kResponse);
    EXPECT_NE(record.events[0].status, 100u);
    EXPECT_TRUE(record.events[0].flag);
    EXPECT_EQ(record.body, c.body);
  }
}

// An interim reply a GET did not ask for is dropped, also when it comes in
// packets of its own.
TEST_F(AsyncClientDownloadTest, InterimRepliesToGetAreDiscarded) {
  const std::string body = RandomBytes(300000, 9);
  PeerScript script;
  script.ReadRequest()
      .SendSplit("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n", {12, 26})
      .Pause(std::chrono::milliseconds(20))
      .Send(LengthResponse(body))
      .KeepOpen();
  ScriptedPeer peer(script);
  const int id = StartGet(peer.port());
  const ClientRecord record = FinishedRecord(id);
  EXPECT_TRUE(OneTerminalEventLast(record));
  EXPECT_EQ(record.events.front().status, 200u);
  EXPECT_TRUE(record.body == body);
}

}  // namespace
}  // namespace kel_test
