// The streaming server on loopback, against a raw client: ports, session
// ids, the request and response scenarios byte for byte, profiles following
// interfaces, stopping, accept failures and the session bound.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/network_layer.h"
#include "tests/streaming/client_test_support.h"
#include "tests/streaming/raw_client.h"
#include "tests/streaming/server_recorder.h"
#include "tests/support/log_capture.h"

namespace kel_test {
namespace {

namespace streaming = kel_upnp::streaming;
namespace nl = kel_upnp::network_layer;
using streaming::StreamingManager;

constexpr char kLo[] = "127.0.0.1";
constexpr char kLo2[] = "127.0.0.2";

// Builds the head the tests answer with. A length of zero and a null transfer encoding leave their
// header lines out, so Head(200) is expected on the wire as the status line and Content-Type
// alone. The casts are there because the fields are plain char pointers; the strings passed in are
// literals, which outlive any asynchronous send.
streaming::ResHeaderInfo Head(unsigned status, std::uint64_t length = 0,
                              const char* transfer_encoding = nullptr) {
  streaming::ResHeaderInfo head;
  streaming::InitializeResponseInfo(&head);
  head.http_version = streaming::HTTP_VERSION_1_1;
  head.status_code = status;
  head.content_length = length;
  head.content_type = const_cast<char*>("text/plain");
  head.transfer_encoding = const_cast<char*>(transfer_encoding);
  return head;
}

// A piece whose ownership passes to the engine.
void* Owned(const std::string& bytes) {
  // The extra byte makes the allocation nonzero even for an empty string. No terminator is
  // written, so the length has to travel beside the pointer, as in Owned("world") with 5.
  void* copy = std::malloc(bytes.size() + 1);
  std::memcpy(copy, bytes.data(), bytes.size());
  return copy;
}

// A request without a body, so it is already complete when it is reported and the hook can answer
// from the request event.
const std::string kGet = "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Each test with the interfaces "lo" (127.0.0.1) and "lo2" (127.0.0.2) known
// to a network layer of its own, and its own reference on the engine.
class StreamingServerTest : public ::testing::Test {
 protected:
  // The recorder is one shared object and ids start again from 1000 in each test, so events left
  // from an earlier test would satisfy a wait for the same server and session. It is therefore
  // emptied before anything can call back. The interfaces are added last, once the layer and the
  // engine that use them exist.
  void SetUp() override {
    ServerRecorder::Get().Clear();
    ASSERT_EQ(nl::InitializeNetworkLayer(), 0);
    ASSERT_EQ(streaming::InitializeStreamingManager(), 0);
    ASSERT_EQ(nl::NotifyNICAdded("lo", kLo, "255.0.0.0"), 0);
    ASSERT_EQ(nl::NotifyNICAdded("lo2", kLo2, "255.0.0.0"), 0);
  }
  // The engine goes down before the network layer it gets its interfaces from, the reverse of
  // SetUp. The recorder is emptied after both, so whatever the shutdown still reports does not
  // reach the next test.
  void TearDown() override {
    EXPECT_EQ(streaming::TerminateStreamingManager(), 0);
    nl::TerminateNetworkLayer();
    ServerRecorder::Get().Clear();
  }

  StreamingManager* Manager() { return StreamingManager::GetInstance(); }

  // Starts a profile on one address and gives its one server's id.
  int StartOn(const char* ip, int port, int* bound = nullptr, int* profile = nullptr) {
    // Port 0 lets the system choose a free port, and the real one is read from the list. The id
    // and port are copied out before the list is freed. Naming one address must give exactly one
    // server, hence the check that next is null.
    streaming::stServer* list = nullptr;
    int profile_id = 0;
    EXPECT_EQ(streaming::StartServers(ServerRecorder::Callbacks(), ip, port, &list, &profile_id), 0);
    // The ASSERT macros return without a value and cannot be used in a function returning int, so
    // a failed start is recorded by the EXPECT above and shown to the caller as -1.
    if (list == nullptr) return -1;
    EXPECT_EQ(list->next, nullptr);
    const int id = list->server_id;
    if (bound != nullptr) *bound = list->port;
    if (profile != nullptr) *profile = profile_id;
    streaming::FreeServerInfoList(list);
    return id;
  }
};

// Shows the fallback by holding a port and asking for it: with 40000 held and 40001 free, the
// server must report 40001, both in the returned list and through the two lookups. The first
// profile id is 100 and the first server id 1000; a later start counts on from there.
TEST_F(StreamingServerTest, TakenPortFallsBackToTheNextAndIdsStartAt100And1000) {
  // A listening socket holds the port asked for. The next one is held by a
  // bound socket until just before the start, so that no connection of some
  // other process is given it meanwhile.
  int blocker = -1;
  int taken = 0;
  // The system picks the first port of the pair, so its neighbour may be in use. The search
  // repeats up to 20 times until both are available, and closes the listener of a failed attempt.
  for (int attempt = 0; attempt < 20 && taken == 0; ++attempt) {
    blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, kLo, &address.sin_addr);
    // The port in the address is still zero here, so bind takes any free one and getsockname
    // reports which.
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int candidate = ntohs(address.sin_port);
    const int next = ::socket(AF_INET, SOCK_STREAM, 0);
    // With this option the probe can bind even if old connections on that port linger in
    // TIME_WAIT, while a socket listening there still makes the bind fail.
    const int on = 1;
    ::setsockopt(next, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    address.sin_port = htons(static_cast<uint16_t>(candidate + 1));
    // The range is checked before the bind. For 65535 the sum would wrap to port 0 in sixteen
    // bits, and binding port 0 succeeds on some unrelated port, which would pass for a free
    // neighbour.
    if (candidate < 65535 &&
        ::bind(next, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // The blocker stays open from here to the end of the checks; closing it earlier would free
      // the requested port and the fallback would not be taken.
      taken = candidate;
    } else {
      ::close(blocker);
    }
    ::close(next);
  }
  ASSERT_NE(taken, 0) << "no free pair of ports";

  streaming::stServer* list = nullptr;
  int profile = 0;
  ASSERT_EQ(streaming::StartServers(ServerRecorder::Callbacks(), kLo, taken, &list, &profile), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(profile, 100);
  EXPECT_EQ(list->server_id, 1000);
  EXPECT_STREQ(list->ip, kLo);
  EXPECT_STREQ(list->interface_name, "lo");
  EXPECT_EQ(list->port, taken + 1);
  streaming::FreeServerInfoList(list);
  int port = 0;
  EXPECT_EQ(streaming::GetStreamingServerPort(profile, kLo, &port), 0);
  EXPECT_EQ(port, taken + 1);
  // The same code answers a known profile with no server on that address and, on the next line, a
  // profile id that does not exist.
  EXPECT_EQ(streaming::GetStreamingServerPort(profile, kLo2, &port), 1010);
  EXPECT_EQ(streaming::GetStreamingServerPort(profile + 1, kLo, &port), 1010);
  // Looks up by server id, not profile id, and hands back a list of one that the caller frees. An
  // unknown id gives null.
  streaming::stServer* one = streaming::GetConfiguredServers(1000);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->port, taken + 1);
  EXPECT_EQ(one->next, nullptr);
  streaming::FreeServerInfoList(one);
  EXPECT_EQ(streaming::GetConfiguredServers(1001), nullptr);
  ::close(blocker);

  // A second profile takes the next ids.
  EXPECT_EQ(StartOn(kLo2, 0), 1001);
}

// Pins the code for each kind of refusal. Arguments are judged before ids are looked up: a null
// head for a server that does not exist gives 1003, while a valid head for the same server gives
// 1010.
TEST_F(StreamingServerTest, EntryPointsRefuseWhatNamesNothing) {
  streaming::stServer* list = nullptr;
  int profile = 0;
  const streaming::ServerAppCallbacks* full = ServerRecorder::Callbacks();
  // A copy of the working table with a single callback removed, to show that a partly filled table
  // is refused like any other bad argument.
  streaming::ServerAppCallbacks holed = *full;
  holed.ServerPayloadSent = nullptr;
  EXPECT_EQ(streaming::StartServers(&holed, kLo, 0, &list, &profile), 1003);
  EXPECT_EQ(streaming::StartServers(full, kLo, -1, &list, &profile), 1003);
  EXPECT_EQ(streaming::StartServers(full, kLo, 0, nullptr, &profile), 1003);
  EXPECT_EQ(streaming::StartServers(full, kLo, 0, &list, nullptr), 1003);
  EXPECT_EQ(streaming::StartServers(full, "10.9.9.9", 0, &list, &profile), 1005);
  EXPECT_EQ(streaming::StartServers(full, kLo, 70000, &list, &profile), 1007);
  // None of the refused starts may have written a list, otherwise there would be one here to free.
  EXPECT_EQ(list, nullptr);
  const streaming::ResHeaderInfo head = Head(200);
  char byte = 'x';
  EXPECT_EQ(streaming::SendHTTPResponse(1000, 1001, &head, true), 1010);
  EXPECT_EQ(streaming::SendHTTPResponse(1000, 1001, nullptr, true), 1003);
  // The byte is on the stack although the call is marked as the last piece, so a refused call must
  // not take ownership of the buffer.
  EXPECT_EQ(streaming::SendHTTPPayload(1000, 1001, &byte, 1, true), 1010);
  EXPECT_EQ(streaming::StopServerTransfer(1000, 1001), 1010);
  EXPECT_EQ(streaming::StopServerTransfer(-1, 1001), 1003);
  EXPECT_EQ(streaming::StopServers(0), 1003);
  EXPECT_EQ(streaming::GetConfiguredServers(-1), nullptr);
  // With a live server the same calls get past the server lookup, and the unknown session 5 gives
  // 1011 instead of 1010.
  const int server = StartOn(kLo, 0);
  EXPECT_EQ(streaming::SendHTTPResponse(server, 5, &head, true), 1011);
  EXPECT_EQ(streaming::SendHTTPPayload(server, 5, &byte, 1, true), 1011);
}

// Ids in arrival order, each announced before anything is read: the clients
// have sent nothing yet.
TEST_F(StreamingServerTest, SessionIdsFollowConnectionsAndAreAnnouncedBeforeAnyRead) {
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  ASSERT_EQ(server, 1000);
  // Waiting for the first connection to be announced before opening the second fixes the arrival
  // order. Session ids count up from the server id: server 1000 gives 1001, then 1002.
  RawClient first(kLo, port);
  ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kConnection, 1000, 1001));
  RawClient second(kLo, port);
  ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kConnection, 1000, 1002));
  ASSERT_TRUE(first.Send(kGet));
  ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kRequest, 1000, 1001));
  // Both connections come before the request in the record, although the second client sends
  // nothing. An announcement that waited for data would leave its event missing here.
  const std::vector<ServerEvent> events = ServerRecorder::Get().Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].kind, ServerEvent::kConnection);
  EXPECT_EQ(events[0].session, 1001);
  EXPECT_EQ(events[0].length, 0u);
  EXPECT_EQ(events[1].kind, ServerEvent::kConnection);
  EXPECT_EQ(events[1].session, 1002);
  EXPECT_EQ(events[2].kind, ServerEvent::kRequest);
  EXPECT_EQ(events[2].method, kel_upnp::utils::HTTP_GET);
  EXPECT_EQ(events[2].uri, "/file");
  EXPECT_TRUE(events[2].complete);
}

// One exchange of the table below: how the request is answered, the exact bytes the client must
// receive, and the completions the application must be told of. The final head or final piece
// brings no completion, so it does not appear in sent.
struct GetCase {
  const char* name;
  // Answers inside the callbacks of the session; empty: the test answers
  // from its own thread once the request arrived.
  std::function<void(const ServerEvent&)> answer;
  std::string expected;
  std::vector<std::uint32_t> sent;  // the ServerPayloadSent byte counts
};

// One byte more than 524288, which is 80000 in hexadecimal, so chunking has to split it into a
// full chunk and a chunk of one. It is generated once, so the expected text and the piece sent
// hold the same bytes.
std::string Big() {
  static const std::string big = RandomBytes(524289, 7);
  return big;
}

TEST_F(StreamingServerTest, GetScenariosAreByteExact) {
  // Static storage keeps the buffer valid after the callback returns, which a non-final piece
  // needs because the engine does not take it over. It also lets the lambda use the array without
  // capturing it.
  static const char kHello[] = "hello";
  const std::string plain_head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  const std::vector<GetCase> cases = {
      {"final head inside the callback",
       [](const ServerEvent& e) {
         if (e.kind != ServerEvent::kRequest) return;
         const streaming::ResHeaderInfo head = Head(200);
         EXPECT_EQ(streaming::SendHTTPResponse(e.server, e.session, &head, true), 0);
       },
       plain_head,
       {}},
      {"head and two pieces",
       [](const ServerEvent& e) {
         // The exchange is driven by completions: the head completes with length 0 and triggers
         // "hello", whose completion with length 5 triggers "world". The lengths tell the steps
         // apart, and the final piece ends the exchange, giving 0 and 5 in sent.
         if (e.kind == ServerEvent::kRequest) {
           const streaming::ResHeaderInfo head = Head(200, 10);
           EXPECT_EQ(streaming::SendHTTPResponse(e.server, e.session, &head, false), 0);
         } else if (e.kind == ServerEvent::kSent && e.length == 0) {
           EXPECT_EQ(streaming::SendHTTPPayload(e.server, e.session, const_cast<char*>(kHello), 5,
                                                false),
                     0);
         } else if (e.kind == ServerEvent::kSent && e.length == 5) {
           EXPECT_EQ(streaming::SendHTTPPayload(e.server, e.session, Owned("world"), 5, true), 0);
         }
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Type: text/plain\r\n\r\nhelloworld",
       {0, 5}},
      {"one chunked piece one byte over the chunk size",
       [](const ServerEvent& e) {
         if (e.kind == ServerEvent::kRequest) {
           const streaming::ResHeaderInfo head = Head(200, 0, "chunked");
           EXPECT_EQ(streaming::SendHTTPResponse(e.server, e.session, &head, false), 0);
         } else if (e.kind == ServerEvent::kSent) {
           // One call produces two chunks and the terminator: 80000 with 524288 bytes, 1 with the
           // remaining byte, then the zero chunk because the piece is the last. The split is not
           // visible to the application, which sees just the completion of the head.
           EXPECT_EQ(streaming::SendHTTPPayload(e.server, e.session, Owned(Big()), 524289, true),
                     0);
         }
       },
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" +
           Big().substr(0, 524288) + "\r\n1\r\n" + Big().substr(524288) + "\r\n0\r\n\r\n",
       {0}},
      {"empty last piece without chunking",
       [](const ServerEvent& e) {
         if (e.kind == ServerEvent::kRequest) {
           const streaming::ResHeaderInfo head = Head(200);
           EXPECT_EQ(streaming::SendHTTPResponse(e.server, e.session, &head, false), 0);
         } else if (e.kind == ServerEvent::kSent) {
           // Without chunking an empty last piece adds no bytes, so the client gets the bare head.
           // It serves to end a response whose head was sent as non-final.
           EXPECT_EQ(streaming::SendHTTPPayload(e.server, e.session, nullptr, 0, true), 0);
         }
       },
       plain_head,
       {0}},
      {"answered after the callback returned", nullptr, plain_head, {}},
  };
  // Each case starts a server of its own, so its session is the first there and has the server id
  // plus one. Waits and event lookups can then use server + 1 without counting earlier cases.
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRecorder::Get().Clear();
    int port = 0;
    const int server = StartOn(kLo, 0, &port);
    if (c.answer) ServerRecorder::Get().SetHook(server, c.answer);
    RawClient client(kLo, port);
    ASSERT_TRUE(client.Send(kGet));
    if (!c.answer) {
      ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kRequest, server, server + 1));
      const streaming::ResHeaderInfo head = Head(200);
      EXPECT_EQ(streaming::SendHTTPResponse(server, server + 1, &head, true), 0);
    }
    bool closed = false;
    const std::string got = client.ReadToEnd(&closed);
    EXPECT_TRUE(closed);
    // Sizes are compared first and the contents through a plain truth check, so a mismatch in the
    // half-megabyte case prints two numbers and the first 200 bytes instead of both strings.
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected) << got.substr(0, 200);
    std::vector<std::uint32_t> sent;
    for (const ServerEvent& e : ServerRecorder::Get().Events(server, server + 1)) {
      // An answer that runs to its end closes the connection without an exception event.
      EXPECT_NE(e.kind, ServerEvent::kException);
      if (e.kind == ServerEvent::kSent) sent.push_back(e.length);
    }
    EXPECT_EQ(sent, c.sent);
  }
}

// A POST without Expect whose body comes in three reads, answered from the
// last one; and one with Expect, answered 100 and then, once the body is in,
// with a head and a body.
TEST_F(StreamingServerTest, PostBodiesAreReadAndAnswered) {
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  // One hook serves both exchanges below. A request with Expect gets the interim 100, the end of
  // the body brings the 201 head, and the completion of that head brings "ok". The interim head
  // must cause no completion of length 0, or the last branch would send the body before the upload
  // was in.
  ServerRecorder::Get().SetHook(server, [](const ServerEvent& e) {
    if (e.kind == ServerEvent::kRequest && !e.expect.empty()) {
      const streaming::ResHeaderInfo interim = Head(100);
      EXPECT_EQ(streaming::SendHTTPResponse(e.server, e.session, &interim, false), 0);
    } else if (e.kind == ServerEvent::kPayload && e.complete) {
      const streaming::ResHeaderInfo head = Head(201, 2);
      EXPECT_EQ(streaming::SendHTTPResponse(e.server, e.session, &head, false), 0);
    } else if (e.kind == ServerEvent::kSent && e.length == 0) {
      EXPECT_EQ(streaming::SendHTTPPayload(e.server, e.session, Owned("ok"), 2, true), 0);
    }
  });
  const std::string answer =
      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
  {
    // Each part is sent after the previous one has been reported, so the three parts cannot merge
    // into one read. The stated length of 9 is reached with the third part, and only that event is
    // marked complete.
    RawClient client(kLo, port);
    ASSERT_TRUE(client.Send("POST /up HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"));
    ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kRequest, server, 1001));
    ASSERT_TRUE(client.Send("def"));
    ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kPayload, server, 1001));
    ASSERT_TRUE(client.Send("ghi"));
    EXPECT_EQ(client.ReadToEnd(), answer);
    const std::vector<ServerEvent> events = ServerRecorder::Get().Events(server, 1001);
    // Index 0 is the connection event, so the request with the first three bytes of the body is at
    // index 1.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[1].kind, ServerEvent::kRequest);
    EXPECT_EQ(events[1].data, "abc");
    EXPECT_FALSE(events[1].complete);
    EXPECT_EQ(events[2].kind, ServerEvent::kPayload);
    EXPECT_EQ(events[2].data, "def");
    EXPECT_FALSE(events[2].complete);
    EXPECT_EQ(events[3].kind, ServerEvent::kPayload);
    EXPECT_EQ(events[3].data, "ghi");
    EXPECT_TRUE(events[3].complete);
  }
  {
    RawClient client(kLo, port);
    ASSERT_TRUE(
        client.Send("POST /up HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    // The interim answer carries the Content-Type given to Head but no length, and the connection
    // stays open for the body that follows.
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\nContent-Type: text/plain\r\n\r\n");
    ASSERT_TRUE(client.Send("data"));
    EXPECT_EQ(client.ReadToEnd(), answer);
    const std::vector<ServerEvent> events = ServerRecorder::Get().Events(server, 1002);
    ASSERT_GE(events.size(), 3u);
    // The head came without body bytes, so the request event has length 0. The body event follows
    // directly, which also shows that the interim answer reported no completion.
    EXPECT_EQ(events[1].kind, ServerEvent::kRequest);
    EXPECT_EQ(events[1].length, 0u);
    EXPECT_EQ(events[2].kind, ServerEvent::kPayload);
    EXPECT_EQ(events[2].data, "data");
    EXPECT_TRUE(events[2].complete);
  }
}

// A non-final head answered inside HTTPRequestReceived goes out at once, and
// the rest of the body is still read and delivered; the invitation to send
// the response body follows the body's end.
TEST_F(StreamingServerTest, BodyIsReadAfterAnEarlyNonFinalHead) {
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  ServerRecorder::Get().SetHook(server, [](const ServerEvent& e) {
    if (e.kind == ServerEvent::kRequest) {
      const streaming::ResHeaderInfo head = Head(200, 2);
      EXPECT_EQ(streaming::SendHTTPResponse(e.server, e.session, &head, false), 0);
    } else if (e.kind == ServerEvent::kSent && e.length == 0) {
      EXPECT_EQ(streaming::SendHTTPPayload(e.server, e.session, Owned("ok"), 2, true), 0);
    }
  });
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\n";
  // The same remainder in two parts and in one: the event order must not depend on how the body is
  // cut.
  const std::vector<std::vector<std::string>> splits = {{"def", "ghi"}, {"defghi"}};
  int session = server;
  for (const std::vector<std::string>& rest : splits) {
    ++session;
    SCOPED_TRACE(rest.size());
    RawClient client(kLo, port);
    ASSERT_TRUE(client.Send("POST /up HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc"));
    // Six of the nine body bytes are still unsent here, so receiving the head proves that it did
    // not wait for them.
    EXPECT_EQ(client.ReadUntil("\r\n\r\n"), head);
    for (std::size_t i = 0; i < rest.size(); ++i) {
      ASSERT_TRUE(client.Send(rest[i]));
      // The connection and the request make two events and each part adds one, so 3 + i events
      // mean that part i has been delivered. Waiting for it also keeps the next part from joining
      // the same read.
      ASSERT_TRUE(ServerRecorder::Get().WaitSessionEvents(server, session, 3 + i))
          << "the body was not read";
    }
    EXPECT_EQ(client.ReadToEnd(), "ok");
    const std::vector<ServerEvent> events = ServerRecorder::Get().Events(server, session);
    // The last piece closes the connection without a ServerPayloadSent.
    ASSERT_EQ(events.size(), 3 + rest.size());
    EXPECT_EQ(events[1].kind, ServerEvent::kRequest);
    EXPECT_EQ(events[1].data, "abc");
    std::string body;
    for (std::size_t i = 0; i < rest.size(); ++i) {
      const ServerEvent& piece = events[2 + i];
      EXPECT_EQ(piece.kind, ServerEvent::kPayload);
      // Complete is set on the part that brings the total to nine bytes: "ghi" in the first split,
      // "defghi" in the second.
      EXPECT_EQ(piece.complete, i + 1 == rest.size());
      body += piece.data;
    }
    EXPECT_EQ(body, "defghi");
    // The completion of the head is held back until after the last body event, even though the
    // head itself reached the client much earlier.
    EXPECT_EQ(events[2 + rest.size()].kind, ServerEvent::kSent);
    EXPECT_EQ(events[2 + rest.size()].length, 0u);
  }
}

// A final answer from another thread while the body is still coming goes
// out at once, without waiting for the rest.
TEST_F(StreamingServerTest, FinalAnswerDuringTheBodyGoesOutAtOnce) {
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  RawClient client(kLo, port);
  // Three of the announced hundred bytes are sent and no more follow, so a server waiting for the
  // whole body could not answer.
  ASSERT_TRUE(client.Send("POST /up HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"));
  ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kRequest, server, server + 1));
  const streaming::ResHeaderInfo head = Head(413);
  EXPECT_EQ(streaming::SendHTTPResponse(server, server + 1, &head, true), 0);
  bool closed = false;
  EXPECT_EQ(client.ReadToEnd(&closed),
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain\r\n\r\n");
  EXPECT_TRUE(closed);
  // Nothing more can be answered on it.
  EXPECT_NE(streaming::SendHTTPResponse(server, server + 1, &head, true), 0);
}

TEST_F(StreamingServerTest, BadRequestsAndRefusedHeadsGetTheirFixedTexts) {
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  // Written in the callback and read by the test thread, hence atomic. The starting value of -1
  // cannot be mistaken for a result of the call.
  std::atomic<int> result{-1};
  ServerRecorder::Get().SetHook(server, [&result](const ServerEvent& e) {
    if (e.kind != ServerEvent::kRequest) return;
    // A status without an entry in the table is refused with 1003, and the engine itself then
    // answers the client with 500 and closes. The application does not have to send a second
    // answer.
    const streaming::ResHeaderInfo head = Head(299);
    result = streaming::SendHTTPResponse(e.server, e.session, &head, false);
  });
  const std::string bad = "HTTP/1.1 400 Bad Request\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    std::string expected;
  } cases[] = {
      {"no request line", "\r\n\r\n", bad},
      {"a head over 64 KiB",
       "GET / HTTP/1.1\r\nX-Long: " + std::string(70000, 'a') + "\r\n\r\n", bad},
      {"a status the table lacks", kGet, "HTTP/1.1 500 Internal Server Error\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(kLo, port);
    ASSERT_TRUE(client.Send(c.request));
    bool closed = false;
    EXPECT_EQ(client.ReadToEnd(&closed), c.expected);
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(result, 1003);
  int requests = 0;
  for (const ServerEvent& e : ServerRecorder::Get().Events()) {
    // The comparison adds one for each request event. Of the three clients just the last sends a
    // valid request, so the total must be 1.
    requests += e.kind == ServerEvent::kRequest;
    EXPECT_NE(e.kind, ServerEvent::kException);
  }
  EXPECT_EQ(requests, 1) << "a failed request reached the application";
}

TEST_F(StreamingServerTest, ProfilesFollowInterfacesComingAndGoing) {
  streaming::stServer* list = nullptr;
  int all = 0;
  // A null address starts a server on each known interface, in the order they were added: "lo"
  // gets 1000 and "lo2" gets 1001, under one profile.
  ASSERT_EQ(streaming::StartServers(ServerRecorder::Callbacks(), nullptr, 0, &list, &all), 0);
  EXPECT_EQ(all, 100);
  ASSERT_NE(list, nullptr);
  ASSERT_NE(list->next, nullptr);
  EXPECT_EQ(list->next->next, nullptr);
  EXPECT_EQ(list->server_id, 1000);
  EXPECT_STREQ(list->interface_name, "lo");
  EXPECT_EQ(list->next->server_id, 1001);
  EXPECT_STREQ(list->next->interface_name, "lo2");
  EXPECT_STREQ(list->next->ip, kLo2);
  streaming::FreeServerInfoList(list);
  int bound_profile = 0;
  EXPECT_EQ(StartOn(kLo2, 0, nullptr, &bound_profile), 1002);
  EXPECT_EQ(bound_profile, 101);

  // Waits for an exception about a server as a whole, which session 0 marks; exceptions of a
  // single connection carry its session id.
  auto notice = [](int server, int code) {
    return ServerRecorder::Get().Wait([=](const ServerEvent& e) {
      return e.kind == ServerEvent::kException && e.server == server && e.session == 0 &&
             e.code == code;
    });
  };
  // Both servers on the removed interface end, the one of the profile on every interface and the
  // one of the profile tied to that address. Their profiles stay and just lose the address, so the
  // lookup gives 1010 for it while "lo" still answers.
  ASSERT_EQ(nl::NotifyNICRemoved("lo2"), 0);
  EXPECT_TRUE(notice(1001, streaming::NETWORK_DISABLED));
  EXPECT_TRUE(notice(1002, streaming::NETWORK_DISABLED));
  int port = 0;
  EXPECT_EQ(streaming::GetStreamingServerPort(all, kLo2, &port), 1010);
  EXPECT_EQ(streaming::GetStreamingServerPort(bound_profile, kLo2, &port), 1010);
  EXPECT_EQ(streaming::GetStreamingServerPort(all, kLo, &port), 0);

  // The profiles get servers on the returning interface without a new start call. The ids 1001 and
  // 1002 are not used again, the new servers are 1003 and 1004, and the port has to be asked for
  // afresh.
  ASSERT_EQ(nl::NotifyNICAdded("lo2", kLo2, "255.0.0.0"), 0);
  EXPECT_TRUE(notice(1003, streaming::SERVER_ADDED));
  EXPECT_TRUE(notice(1004, streaming::SERVER_ADDED));
  EXPECT_EQ(streaming::GetStreamingServerPort(all, kLo2, &port), 0);
  RawClient client(kLo2, port);
  // Server ids and session ids are counted separately: 1004 is the first session of server 1003
  // here, and also the id of the other profile's server.
  EXPECT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kConnection, 1003, 1004));

  // The same interface again adds nothing.
  const std::size_t before = ServerRecorder::Get().Events().size();
  std::string name = "lo2";
  // The manager is told directly, past the network layer, that a known interface was added. A
  // second server for it would have taken id 1005 and reported an event, so both are checked.
  Manager()->OnNetworkChanged(name, nl::NIC_ADDED);
  EXPECT_EQ(streaming::GetConfiguredServers(1005), nullptr);
  EXPECT_EQ(ServerRecorder::Get().Events().size(), before);

  EXPECT_EQ(streaming::StopServers(all), 0);
  // The first call removed the profile, so stopping it again finds nothing.
  EXPECT_EQ(streaming::StopServers(all), 1010);
  EXPECT_EQ(streaming::GetConfiguredServers(1000), nullptr);
  streaming::stServer* kept = streaming::GetConfiguredServers(1004);
  EXPECT_NE(kept, nullptr) << "the other profile keeps its server";
  streaming::FreeServerInfoList(kept);
}

TEST_F(StreamingServerTest, StopClosesOpenSessionsWithoutCallbacks) {
  int port = 0;
  int profile = 0;
  const int server = StartOn(kLo, 0, &port, &profile);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back(new RawClient(kLo, port));
    ASSERT_TRUE(clients.back()->Send(kGet));
    // Waiting for each request makes sure that all three sessions are open and unanswered when the
    // stop comes. With no answer under way, no completion can arrive late and disturb the event
    // count.
    ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kRequest, server, server + 1 + i));
  }
  const std::size_t before = ServerRecorder::Get().Events().size();
  ASSERT_EQ(streaming::StopServers(profile), 0);
  for (const std::unique_ptr<RawClient>& client : clients) EXPECT_TRUE(client->ClosedSilently());
  EXPECT_EQ(ServerRecorder::Get().Events().size(), before);
}

// Descriptors run out while a client connects, and the client resets
// before the server can take it: the server goes on accepting.
TEST_F(StreamingServerTest, FailedAcceptsDoNotStopTheServer) {
  streaming::ServerLimits limits;
  // The short pause after a failed accept keeps the test quick. The limits are set before the
  // server starts, so it runs with them from the beginning.
  limits.acceptRetryPause = std::chrono::milliseconds(10);
  Manager()->SetServerLimits(limits);
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  LogCapture log;

  // Created while descriptors are still available. Connecting it later needs no new descriptor,
  // which creating a socket would.
  const int doomed = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(doomed, 0);
  // Every descriptor number below the limit is taken.
  std::vector<int> fillers;
  // Finds the highest descriptor number in use. The dot entries of the directory convert to 0 and
  // do not matter.
  int highest = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
    ::closedir(dir);
  }
  // A new descriptor gets the lowest free number, so opening continues until one lands above the
  // highest. With 0 to 5 and 9 open, the fillers become 6, 7 and 8, and 10 is closed again.
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0 || fd > highest) {
      if (fd >= 0) ::close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // The limit bounds descriptor numbers, not their count: with 9 as the highest, a limit of 10
  // leaves no number to give. Just the soft limit is lowered, so the process may raise it back
  // without privileges.
  lowered.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, kLo, &address.sin_addr);
  // The kernel completes the connection through the listen queue, so this succeeds although the
  // server cannot accept. The result is checked after the limit is restored, because an early
  // return from here would leave the whole process short of descriptors.
  const int connected = ::connect(doomed, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!log.Contains("Accept error [Too many open files]") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const bool exhausted = log.Contains("Accept error [Too many open files]");
  // Lingering with a time of zero makes close send a reset instead of an orderly end. It happens
  // before the limit is raised, so the waiting connection is already dead when the server has
  // descriptors again.
  linger reset{1, 0};
  ::setsockopt(doomed, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(doomed);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(exhausted);

  ServerRecorder::Get().SetHook(server, [](const ServerEvent& e) {
    if (e.kind != ServerEvent::kRequest) return;
    const streaming::ResHeaderInfo head = Head(200);
    EXPECT_EQ(streaming::SendHTTPResponse(e.server, e.session, &head, true), 0);
  });
  // An ordinary exchange on the same server shows that it got past both the failed accepts and the
  // reset connection.
  RawClient client(kLo, port);
  ASSERT_TRUE(client.Send(kGet));
  EXPECT_EQ(client.ReadToEnd(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
}

TEST_F(StreamingServerTest, ConnectionsPastTheBoundAreClosedAndUseNoId) {
  streaming::ServerLimits limits;
  limits.maxSessions = 2;
  Manager()->SetServerLimits(limits);
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  RawClient a(kLo, port);
  RawClient b(kLo, port);
  // The second session being announced means both places are taken, so the next connection is
  // certain to be over the bound.
  ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kConnection, server, server + 2));
  RawClient refused(kLo, port);
  EXPECT_TRUE(refused.ClosedSilently());
  // Stopping one session frees its place. With server 1000 the first two clients have 1001 and
  // 1002, and the next one accepted gets 1003, not 1004: the refused connection consumed no id.
  EXPECT_EQ(streaming::StopServerTransfer(server, server + 1), 0);
  EXPECT_TRUE(a.ClosedSilently());
  RawClient next(kLo, port);
  EXPECT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kConnection, server, server + 3));
}

// Peers that connect and say nothing, or stop half-way through the head,
// hold their places only until the head deadline: then they are closed,
// and the next client is served.
TEST_F(StreamingServerTest, SilentConnectionsAreClosedAtTheHeadDeadline) {
  streaming::ServerLimits limits;
  // With two places, both held by the clients that never finish a head, the last client can be
  // served only if the deadline really frees them.
  limits.maxSessions = 2;
  limits.headDeadline = std::chrono::milliseconds(200);
  Manager()->SetServerLimits(limits);
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  ServerRecorder::Get().SetHook(server, [](const ServerEvent& e) {
    if (e.kind != ServerEvent::kRequest) return;
    const streaming::ResHeaderInfo head = Head(204);
    EXPECT_EQ(streaming::SendHTTPResponse(e.server, e.session, &head, true), 0);
  });
  RawClient silent(kLo, port);
  RawClient partial(kLo, port);
  ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kConnection, server, server + 2));
  ASSERT_TRUE(partial.Send("GET /file HTTP/1.1\r\nHost: 1"));
  EXPECT_TRUE(silent.ClosedSilently());
  EXPECT_TRUE(partial.ClosedSilently());
  for (int session : {server + 1, server + 2}) {
    ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kException, server, session));
    const std::vector<ServerEvent> events = ServerRecorder::Get().Events(server, session);
    // The connection and the exception are the two events. No request is reported, not even for
    // the client that sent part of a head.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].code, streaming::SOCKET_CLOSED);
  }
  RawClient next(kLo, port);
  ASSERT_TRUE(next.Send(kGet));
  // Only the first 21 characters are compared, enough to recognise the status line of the 204
  // answer.
  EXPECT_EQ(next.ReadToEnd().compare(0, 21, "HTTP/1.1 204 No Conte"), 0);
}

TEST_F(StreamingServerTest, RunningSessionsListClientsThenServerSessions) {
  // The peer reads the requests and keeps the connections open without answering, so both client
  // transfers are still running when the list is taken.
  ScriptedPeer peer(PeerScript().ReadRequest().KeepOpen());
  const int a = StartGet(peer.port());
  const int b = StartGet(peer.port());
  ASSERT_TRUE(peer.WaitRequests(2));
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  RawClient waiting(kLo, port);  // no request yet: not listed
  RawClient asking(kLo, port);
  // Connections are taken in the order they were made, so server + 2 is the client that goes on to
  // ask.
  ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kConnection, server, server + 2));
  ASSERT_TRUE(asking.Send(kGet));
  ASSERT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kRequest, server, server + 2));

  streaming::stRunningSession* sessions = nullptr;
  ASSERT_EQ(streaming::GetRunningSessionInfo(&sessions), 0);
  std::vector<std::pair<std::string, int>> listed;
  for (streaming::stRunningSession* node = sessions; node != nullptr; node = node->next) {
    // The address is copied into a string before the list is freed. Type 1 marks the client
    // transfers and type 0 the server session, and the comparison covers their order as well.
    listed.emplace_back(node->ip, node->session_type);
  }
  streaming::FreeRunningSession(sessions);
  const std::vector<std::pair<std::string, int>> expected = {
      {kLo, 1}, {kLo, 1}, {kLo, 0}};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(streaming::StopClientTransfer(a), 0);
  EXPECT_EQ(streaming::StopClientTransfer(b), 0);
  ClientRecorder::Get().Reset(a);
  ClientRecorder::Get().Reset(b);
}

// Sessions streaming a chunked body while another thread stops them: no
// callback of a session follows its stop, and every client sees the end.
TEST_F(StreamingServerTest, StopServerTransferRacesCompletions) {
  // Static because the same buffer is sent again and again as a non-final piece that stays with
  // the application, and because the lambda can then use it without a capture.
  static const std::string piece = RandomBytes(65536, 3);
  int port = 0;
  const int server = StartOn(kLo, 0, &port);
  constexpr int kSessions = 8;
  ServerRecorder::Get().SetHook(server, [](const ServerEvent& e) {
    if (e.kind == ServerEvent::kRequest) {
      const streaming::ResHeaderInfo head = Head(200, 0, "chunked");
      // The results of both sends are left unchecked: a stop may come between the event and the
      // call, and a refusal is then a proper outcome.
      streaming::SendHTTPResponse(e.server, e.session, &head, false);
    } else if (e.kind == ServerEvent::kSent) {
      streaming::SendHTTPPayload(e.server, e.session, const_cast<char*>(piece.data()),
                                 static_cast<unsigned>(piece.size()), false);
    }
  });
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::thread> readers;
  // Sized in advance so that each reader writes its own element and the vector does not move while
  // the threads run. The clients are likewise all in place before the first reader starts.
  std::vector<std::string> received(kSessions);
  for (int i = 0; i < kSessions; ++i) {
    clients.emplace_back(new RawClient(kLo, port));
    EXPECT_TRUE(clients.back()->Send(kGet));
  }
  for (int i = 0; i < kSessions; ++i) {
    readers.emplace_back([&, i] {
      received[static_cast<std::size_t>(i)] = clients[static_cast<std::size_t>(i)]->ReadToEnd();
    });
  }
  // Session i waits for 3 + i events: the first is stopped after connection, request and the
  // completion of its head, the last after seven more completions. EXPECT is used because an early
  // return would destroy running threads, which ends the process.
  for (int i = 0; i < kSessions; ++i) {
    // Stopped at a different point of its stream each.
    EXPECT_TRUE(ServerRecorder::Get().WaitSessionEvents(server, server + 1 + i,
                                                        static_cast<std::size_t>(3 + i)));
  }
  std::vector<std::size_t> counts(kSessions);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < kSessions; ++i) {
    stoppers.emplace_back([&, i] {
      const int session = server + 1 + i;
      EXPECT_EQ(streaming::StopServerTransfer(server, session), 0);
      // Counted directly after the stop returns, as the base for the comparison made once the
      // threads are joined.
      counts[static_cast<std::size_t>(i)] = ServerRecorder::Get().Events(server, session).size();
    });
  }
  for (std::thread& t : stoppers) t.join();
  for (std::thread& t : readers) t.join();
  for (int i = 0; i < kSessions; ++i) {
    const int session = server + 1 + i;
    // The stop does not wait for a callback in progress, which may record
    // itself after the stop returned; no later one starts.
    EXPECT_LE(ServerRecorder::Get().Events(server, session).size(),
              counts[static_cast<std::size_t>(i)] + 1)
        << "a callback came after the stop";
    // Where the stream is cut depends on timing, so the test checks just that an answer had begun.
    EXPECT_EQ(received[static_cast<std::size_t>(i)].compare(0, 9, "HTTP/1.1 "), 0);
  }
}

// A stop never waits for a callback of the session it stops: two sessions
// stopping each other from their callbacks, and a thread that stops a
// session while holding a lock the session's running callback wants.
TEST_F(StreamingServerTest, StopNeverWaitsForARunningCallback) {
  {
    SCOPED_TRACE("two sessions stopping each other");
    int port = 0;
    const int server = StartOn(kLo, 0, &port);
    Meeting meeting;
    // Each callback stops the other session while its own is being stopped. If a stop waited for
    // the running callback, each side would wait for the other. The first session to connect has
    // server + 1, and the choice of the other works whichever callback comes first.
    ServerRecorder::Get().SetHook(server, [server, &meeting](const ServerEvent& e) {
      if (e.kind != ServerEvent::kRequest) return;
      meeting.Arrive();
      // Both callbacks run before either stops the other.
      meeting.WaitArrived(2);
      const int other = e.session == server + 1 ? server + 2 : server + 1;
      EXPECT_EQ(streaming::StopServerTransfer(server, other), 0);
      meeting.Leave();
    });
    RawClient a(kLo, port);
    RawClient b(kLo, port);
    ASSERT_TRUE(a.Send(kGet));
    ASSERT_TRUE(b.Send(kGet));
    ASSERT_TRUE(meeting.WaitArrived(2));
    // Ends the run with the message if the two callbacks do not both leave, since threads stuck in
    // them could not be cleaned up by an ordinary failure.
    EndIfDeadlocked(meeting.WaitLeft(2), "StopServerTransfer from each other's callback");
    EXPECT_TRUE(a.ClosedSilently());
    EXPECT_TRUE(b.ClosedSilently());
    // The connection and the request are the two events; neither the stop nor the closing of the
    // connection adds one.
    for (int session : {server + 1, server + 2}) {
      EXPECT_EQ(ServerRecorder::Get().Events(server, session).size(), 2u)
          << "a callback followed the stop";
    }
  }
  {
    SCOPED_TRACE("a stop under a lock the callback wants");
    ServerRecorder::Get().Clear();
    int port = 0;
    const int server = StartOn(kLo, 0, &port);
    StopUnderCallbackLock probe;
    ServerRecorder::Get().SetHook(server, [&probe](const ServerEvent& e) {
      if (e.kind == ServerEvent::kRequest) probe.InCallback();
    });
    RawClient client(kLo, port);
    // The probe gets the step that sets off the callback and the step that stops the session. An
    // ASSERT failing in the first returns from that lambda alone, not from the test.
    probe.Run([&] { ASSERT_TRUE(client.Send(kGet)); },
              [server] { EXPECT_EQ(streaming::StopServerTransfer(server, server + 1), 0); },
              "StopServerTransfer under the callback's lock");
    EXPECT_TRUE(client.ClosedSilently());
    EXPECT_EQ(ServerRecorder::Get().Events(server, server + 1).size(), 2u)
        << "a callback followed the stop";
  }
}


// The interfaces of a manager a test builds for itself: "own" (127.0.0.1) and
// nothing else, with no network layer behind them.
int OwnByIp(const std::string& ip, nl::NetInfo& out) {
  // Lookups return 0 when they fill in the interface and 1 when there is none, leaving the output
  // untouched in that case.
  if (ip != kLo) return 1;
  out = nl::NetInfo{"own", kLo, "255.0.0.0"};
  return 0;
}
int OwnByName(const std::string& name, nl::NetInfo& out) {
  return name == "own" ? OwnByIp(kLo, out) : 1;
}
void OwnActive(std::vector<nl::NetInfo>* out) {
  // Adds an empty entry and fills it in place, so the list holds exactly the one interface the
  // other two lookups know.
  out->emplace_back();
  OwnByIp(kLo, out->back());
}

// Runs a manager built on the three functions above, not the shared instance. A start with a null
// address must use the active list, and the name and address in the result must come from the
// lookups.
TEST(OwnStreamingManagerTest, ServesOnTheInterfacesItIsGiven) {
  ServerRecorder::Get().Clear();
  streaming::InterfaceLookup own;
  own.by_ip = OwnByIp;
  own.by_name = OwnByName;
  own.active = OwnActive;
  StreamingManager manager(own);
  streaming::stServer* list = nullptr;
  int profile = 0;
  ASSERT_EQ(manager.StartServers(ServerRecorder::Callbacks(), nullptr, 0, &list, &profile), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_STREQ(list->interface_name, "own");
  const int server = list->server_id;
  int port = list->port;
  streaming::FreeServerInfoList(list);
  {
    RawClient client(kLo, port);
    EXPECT_TRUE(ServerRecorder::Get().WaitKind(ServerEvent::kConnection, server, server + 1));
  }
  std::string name = "own";
  // No network layer knows "own", so the test reports the removal itself. The server must end with
  // the usual notice, and its address must no longer give a port.
  manager.OnNetworkChanged(name, nl::NIC_REMOVED);
  EXPECT_TRUE(ServerRecorder::Get().Wait([=](const ServerEvent& e) {
    return e.kind == ServerEvent::kException && e.server == server &&
           e.code == streaming::NETWORK_DISABLED;
  }));
  EXPECT_EQ(manager.GetStreamingServerPort(profile, kLo, &port), 1010);
  ServerRecorder::Get().Clear();
}

}  // namespace
}  // namespace kel_test
