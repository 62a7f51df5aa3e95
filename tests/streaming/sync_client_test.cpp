// The blocking client against scripted peers on loopback: connect outcomes
// and the connect deadline, a body read back in bounded pieces, the interim
// road, unparsable replies, a stop from another thread, and the id sequence
// it shares with the asynchronous clients.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "tests/support/loopback_ports.h"
#include "tests/support/streaming_client_support.h"

namespace kel_test {
namespace {

namespace streaming = kel_upnp::streaming;

// Runs on the asynchronous client's fixture under a suite name of its own.
typedef StreamingClientTest SyncClientTest;

// A connected blocking client, or -1.
int ConnectedClient(int port) {
  // The checks do not end the test, so callers carry on with whatever id was given; it is -1 if no
  // client could be started.
  int id = -1;
  EXPECT_EQ(streaming::StartSyncClient(&id), 0);
  EXPECT_EQ(streaming::ConnectSyncClient(id, "127.0.0.1", port), 0);
  return id;
}

// After a failure, result holds the code of the call that failed, and body keeps what had been
// read up to then.
struct Response {
  int result = -1;
  std::uint32_t status = 0;
  std::string body;
  bool complete = false;
  std::vector<unsigned> pieces;  // lengths of the reads after the head
};

// Reads the head, then data until complete or a failure.
Response ReadResponse(int id) {
  Response response;
  streaming::ResHeaderInfo* header = nullptr;
  void* body = nullptr;
  unsigned length = 0;
  // On success the header and the body bytes that came with it belong to the caller, and each has
  // its own release function.
  response.result = streaming::ReadHTTPHeader(id, &header, &body, length, response.complete);
  if (response.result != 0) return response;
  // Copied out before the header is freed on the next line.
  response.status = header->status_code;
  streaming::FreeResponseHeader(header);
  response.body.assign(static_cast<const char*>(body), length);
  streaming::Free(body);
  // A short response may be complete with the head already, in which case no further read is made;
  // it would have nothing to wait for.
  while (!response.complete) {
    void* data = nullptr;
    response.result = streaming::ReadHTTPData(id, &data, length, response.complete);
    if (response.result != 0) return response;
    response.pieces.push_back(length);
    response.body.append(static_cast<const char*>(data), length);
    streaming::Free(data);
  }
  return response;
}

// A loopback listener that never accepts, its queue filled, so that one more
// connect waits for a handshake that never comes.
class FullListener {
 public:
  FullListener() {
    sockaddr_in address{};
    listen_fd_ = BoundLoopbackSocket(address);
    // The smallest backlog, so that few connections are needed to fill the queue.
    if (::listen(listen_fd_, 0) != 0) {
      ADD_FAILURE() << "listen failed";
      return;
    }
    port_ = ntohs(address.sin_port);
    // Connect until one stays unanswered: the queue is full from then on.
    for (int i = 0; i < 16; ++i) {
      // Non-blocking, so that connect returns at once and poll decides whether the handshake was
      // completed.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(fd);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      pollfd entry{fd, POLLOUT, 0};
      // A result of 0 means 300 ms passed without an answer, so the queue is full. This socket
      // stays in the list and open like the others, since closing them could make room again.
      if (::poll(&entry, 1, 300) == 0) return;
    }
    ADD_FAILURE() << "the listen queue never filled";
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(SyncClientTest, ConnectOutcomes) {
  ScriptedPeer listening(PeerScript().KeepOpen());
  const struct {
    const char* name;
    int port;
    int expected;
  } cases[] = {
      {"listener", listening.port(), 0},
      {"refused", ClosedPort(), streaming::STREAMING_CONNECT_FAILED},
      {"port out of range", 65536, streaming::STREAMING_BAD_PORT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int id = -1;
    ASSERT_EQ(streaming::StartSyncClient(&id), 0);
    EXPECT_EQ(streaming::ConnectSyncClient(id, "127.0.0.1", c.port), c.expected);
    // The stop succeeds after a failed connect too: the failure does not remove the client, so its
    // id still has to be stopped.
    EXPECT_EQ(streaming::StopClientTransfer(id), 0);
  }
}

TEST_F(SyncClientTest, ArgumentsAndUnknownIds) {
  EXPECT_EQ(streaming::StartSyncClient(nullptr), streaming::STREAMING_INVALID_PARAMS);
  EXPECT_EQ(streaming::ConnectSyncClient(1, nullptr, 80), streaming::STREAMING_INVALID_PARAMS);
  EXPECT_EQ(streaming::ConnectSyncClient(555, "127.0.0.1", 80),
            streaming::STREAMING_NO_SUCH_SESSION);
  const streaming::ReqHeaderInfo header = GetHeader();
  EXPECT_EQ(streaming::SendSyncHTTPRequest(555, &header), streaming::STREAMING_NO_SUCH_SESSION);
  // Id 555 is unknown as well, but a null payload with a length of 4 is reported first: arguments
  // are checked before the id.
  EXPECT_EQ(streaming::SendSyncHTTPPayload(555, nullptr, 4, true),
            streaming::STREAMING_INVALID_PARAMS);
  void* data = nullptr;
  unsigned length = 0;
  bool complete = false;
  EXPECT_EQ(streaming::ReadHTTPData(555, &data, length, complete),
            streaming::STREAMING_NO_SUCH_SESSION);

  // Before a connect the head is kept, not written; the read then fails.
  int id = -1;
  ASSERT_EQ(streaming::StartSyncClient(&id), 0);
  EXPECT_EQ(streaming::SendSyncHTTPRequest(id, &header), 0);
  EXPECT_EQ(streaming::ReadHTTPData(id, &data, length, complete),
            streaming::STREAMING_SOCKET_FAILED);
  EXPECT_EQ(streaming::StopClientTransfer(id), 0);
}

// More abandoned connects than the pool has threads: none of them holds a
// thread, so a connect after them still completes.
TEST_F(SyncClientTest, ConnectDeadlineAbandonsTheAttempt) {
  streaming::SyncClientLimits limits;
  // Short, because every one of the attempts below has to run into this deadline.
  limits.connectWait = std::chrono::milliseconds(100);
  streaming::StreamingManager::GetInstance()->SetSyncClientLimits(limits);
  FullListener full;
  std::vector<int> ids;
  for (int i = 0; i < streaming::kStreamingThreadCount + 5; ++i) {
    int id = -1;
    ASSERT_EQ(streaming::StartSyncClient(&id), 0);
    ids.push_back(id);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(streaming::ConnectSyncClient(id, "127.0.0.1", full.port()),
              streaming::STREAMING_CONNECT_FAILED);
    // Just the lower bound is checked, since a loaded machine may take longer. It rules out a
    // connect that failed at once, for example by being refused.
    EXPECT_GE(std::chrono::steady_clock::now() - started, limits.connectWait);
    // Abandoned for good: a second call does not find it connected.
    EXPECT_EQ(streaming::ConnectSyncClient(id, "127.0.0.1", full.port()),
              streaming::STREAMING_CONNECT_FAILED);
  }
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse("ok")).KeepOpen());
  // Back to the normal wait, so that a slow machine does not fail the connect that has to succeed.
  limits.connectWait = streaming::kSyncConnectWait;
  streaming::StreamingManager::GetInstance()->SetSyncClientLimits(limits);
  const int id = ConnectedClient(peer.port());
  const streaming::ReqHeaderInfo header = GetHeader();
  ASSERT_EQ(streaming::SendSyncHTTPRequest(id, &header), 0);
  const Response response = ReadResponse(id);
  EXPECT_EQ(response.result, 0);
  EXPECT_EQ(response.body, "ok");
  for (int stale : ids) EXPECT_EQ(streaming::StopClientTransfer(stale), 0);
  EXPECT_EQ(streaming::StopClientTransfer(id), 0);
}

// Plays `script` to a GET: the response must read back as a complete 200
// carrying `body`, in reads no longer than the read buffer.
void ExpectBodyReadBack(const PeerScript& script, const std::string& body) {
  ScriptedPeer peer(script);
  const int id = ConnectedClient(peer.port());
  const streaming::ReqHeaderInfo header = GetHeader();
  ASSERT_EQ(streaming::SendSyncHTTPRequest(id, &header), 0);
  const Response got = ReadResponse(id);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.status, 200u);
  EXPECT_TRUE(got.complete);
  EXPECT_TRUE(got.body == body) << got.body.size() << " bytes";
  for (unsigned piece : got.pieces) EXPECT_LE(piece, streaming::kSyncReadBufferSize);
  ASSERT_TRUE(peer.WaitRequests(1));
  EXPECT_EQ(peer.Requests()[0].compare(0, 20, "GET /item HTTP/1.1\r\n"), 0);
  EXPECT_EQ(streaming::StopClientTransfer(id), 0);
}

TEST_F(SyncClientTest, LengthBodyReadsBackInBoundedPieces) {
  const std::string body = RandomBytes(20000, 7);
  const std::string response = LengthResponse(body);
  const std::size_t headEnd = response.find("\r\n\r\n") + 4;
  const struct {
    const char* name;
    std::vector<std::size_t> cuts;
  } cases[] = {
      {"whole", {}},
      {"inside the head", {5, 40}},
      {"inside the empty line", {headEnd - 3, headEnd - 1}},
      {"head alone, body split", {headEnd, headEnd + 8192, headEnd + 8193}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectBodyReadBack(PeerScript().ReadHead().SendSplit(response, c.cuts).KeepOpen(), body);
  }
}

// Neither Content-Length nor chunked: the body is every byte until the peer
// ends the stream, however the bytes are split.
TEST_F(SyncClientTest, CloseDelimitedBodyIsReadToTheEnd) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string big = RandomBytes(3 * streaming::kSyncReadBufferSize + 5, 11);
  const struct {
    const char* name;
    std::string body;
    std::vector<std::size_t> cuts;
    bool half_close;
  } cases[] = {
      {"head with the first bytes", "abcdefghi", {head.size() + 3}, false},
      {"head alone", "abcdefghi", {head.size()}, false},
      {"half-closed", "abcdefghi", {head.size() + 3}, true},
      {"longer than a read", big, {head.size() + 1, head.size() + 9000}, false},
      {"empty", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerScript script;
    script.ReadHead().SendSplit(head + c.body, c.cuts);
    if (c.half_close) {
      script.HalfClose();
    } else {
      script.Close();
    }
    ExpectBodyReadBack(script, c.body);
  }
}

// A second head on one session is refused and puts nothing on the wire.
TEST_F(SyncClientTest, SecondRequestOnOneSessionIsRefused) {
  ScriptedPeer peer(PeerScript().ReadToClose());
  const int id = ConnectedClient(peer.port());
  streaming::ReqHeaderInfo header = GetHeader();
  header.uri = const_cast<char*>("/one");
  ASSERT_EQ(streaming::SendSyncHTTPRequest(id, &header), 0);
  header.uri = const_cast<char*>("/two");
  EXPECT_EQ(streaming::SendSyncHTTPRequest(id, &header), streaming::STREAMING_FAILURE);
  EXPECT_EQ(streaming::StopClientTransfer(id), 0);
  ASSERT_TRUE(peer.WaitScriptsDone(1));
  const std::string sent = peer.Requests()[0];
  EXPECT_EQ(sent.find("GET /one HTTP/1.1\r\n"), 0u) << sent;
  EXPECT_EQ(sent.find("GET", 1), std::string::npos) << "a head went out twice: " << sent;
}

// The 100 comes alone, or with the final head behind it in one packet.
TEST_F(SyncClientTest, InterimContinueThenFinalHead) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_response = LengthResponse("stored");
  // In the second script the final head arrives before the body is sent. What follows the 100 in
  // the same packet must then be kept for the next header read and not dropped.
  const PeerScript scripts[] = {
      PeerScript().ReadHead().Send(interim).ReadBody().Send(final_response).KeepOpen(),
      PeerScript().ReadHead().Send(interim + final_response).ReadBody().KeepOpen(),
  };
  for (const PeerScript& script : scripts) {
    ScriptedPeer peer(script);
    const int id = ConnectedClient(peer.port());
    streaming::ReqHeaderInfo header = GetHeader(kel_upnp::utils::HTTP_POST);
    header.content_length = 5;
    header.expect = const_cast<char*>("100-continue");
    ASSERT_EQ(streaming::SendSyncHTTPRequest(id, &header), 0);

    streaming::ResHeaderInfo* head = nullptr;
    void* body = nullptr;
    // Starts non-zero so that the check for 0 proves the call set it.
    unsigned length = 7;
    bool complete = false;
    ASSERT_EQ(streaming::ReadHTTPHeader(id, &head, &body, length, complete), 0);
    EXPECT_EQ(head->status_code, 100u);
    EXPECT_EQ(body, nullptr);
    EXPECT_EQ(length, 0u);
    // Complete refers to the interim response, which has no body. The exchange goes on, and
    // ReadResponse below reads a second head from the same client.
    EXPECT_TRUE(complete);
    streaming::FreeResponseHeader(head);

    char payload[] = "hello";
    // A local array is passed even as the last piece, so the blocking call leaves ownership with
    // the caller.
    ASSERT_EQ(streaming::SendSyncHTTPPayload(id, payload, 5, true), 0);
    const Response got = ReadResponse(id);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, "stored");
    ASSERT_TRUE(peer.WaitRequests(1));
    EXPECT_EQ(streaming::StopClientTransfer(id), 0);
  }
}

TEST_F(SyncClientTest, GarbageEndsTheClient) {
  ScriptedPeer peer(PeerScript().ReadHead().Send("garbage\r\n\r\n").KeepOpen());
  const int id = ConnectedClient(peer.port());
  const streaming::ReqHeaderInfo header = GetHeader();
  ASSERT_EQ(streaming::SendSyncHTTPRequest(id, &header), 0);
  streaming::ResHeaderInfo* head = nullptr;
  void* body = nullptr;
  unsigned length = 0;
  bool complete = false;
  EXPECT_EQ(streaming::ReadHTTPHeader(id, &head, &body, length, complete),
            streaming::STREAMING_BAD_RESPONSE);
  EXPECT_EQ(head, nullptr);
  // The bad reply has already removed the client, so its id is unknown and no stop is needed.
  EXPECT_EQ(streaming::ReadHTTPData(id, &body, length, complete),
            streaming::STREAMING_NO_SUCH_SESSION);
}

TEST_F(SyncClientTest, OversizedHeadIsRefused) {
  // The head is valid apart from its size. It grows by 28-byte lines until it passes the limit, so
  // the length is the one reason to refuse it.
  std::string head = "HTTP/1.1 200 OK\r\n";
  while (head.size() <= streaming::kMaxResponseHeadLength) head += "X-Filler: 0123456789abcdef\r\n";
  ScriptedPeer peer(PeerScript().ReadHead().Send(head + "\r\n").KeepOpen());
  const int id = ConnectedClient(peer.port());
  const streaming::ReqHeaderInfo header = GetHeader();
  ASSERT_EQ(streaming::SendSyncHTTPRequest(id, &header), 0);
  EXPECT_EQ(ReadResponse(id).result, streaming::STREAMING_BAD_RESPONSE);
}

TEST_F(SyncClientTest, PeerClosingBeforeTheHeadGivesSocketFailure) {
  // The connection ends in the middle of a field name. That counts as a socket failure and not a
  // bad response, and the client stays registered until it is stopped.
  ScriptedPeer peer(PeerScript().ReadHead().Send("HTTP/1.1 200 OK\r\nContent-").Close());
  const int id = ConnectedClient(peer.port());
  const streaming::ReqHeaderInfo header = GetHeader();
  ASSERT_EQ(streaming::SendSyncHTTPRequest(id, &header), 0);
  EXPECT_EQ(ReadResponse(id).result, streaming::STREAMING_SOCKET_FAILED);
  EXPECT_EQ(streaming::StopClientTransfer(id), 0);
}

TEST_F(SyncClientTest, StopFromAnotherThreadWakesABlockedRead) {
  // 4 of 100 bytes are sent, so the read for the other 96 blocks until something ends it.
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthHead(100) + "part").KeepOpen());
  const int id = ConnectedClient(peer.port());
  const streaming::ReqHeaderInfo header = GetHeader();
  ASSERT_EQ(streaming::SendSyncHTTPRequest(id, &header), 0);
  // The flag shows that the thread is running, not that it is already blocked; the 200 ms wait
  // below covers the rest.
  std::atomic<bool> reading{false};
  std::future<Response> reader = std::async(std::launch::async, [&] {
    reading = true;
    return ReadResponse(id);
  });
  ASSERT_TRUE(peer.WaitRequests(1));
  while (!reading) std::this_thread::yield();
  // Still blocked: the rest of the body never comes.
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(streaming::StopClientTransfer(id), 0);
  // A limited wait, so that a stop that fails to wake the reader shows up as a failure and not as
  // a hang.
  ASSERT_EQ(reader.wait_for(kPeerWaitLimit), std::future_status::ready);
  const Response got = reader.get();
  EXPECT_EQ(got.result, streaming::STREAMING_SOCKET_FAILED);
  EXPECT_EQ(got.body, "part");
  void* data = nullptr;
  unsigned length = 0;
  bool complete = false;
  EXPECT_EQ(streaming::ReadHTTPData(id, &data, length, complete),
            streaming::STREAMING_NO_SUCH_SESSION);
}

// Both kinds of client draw on one counter, so three starts in a row give consecutive ids
// whichever kind each is.
TEST_F(SyncClientTest, IdsInterleaveWithAsynchronousClients) {
  ScriptedPeer peer(PeerScript().KeepOpen());
  int first = -1;
  int blocking = -1;
  int last = -1;
  ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", peer.port(), &first),
            0);
  ASSERT_EQ(streaming::StartSyncClient(&blocking), 0);
  ASSERT_EQ(streaming::StartClient(ClientRecorder::Callbacks(), "127.0.0.1", peer.port(), &last),
            0);
  EXPECT_EQ(blocking, first + 1);
  EXPECT_EQ(last, blocking + 1);
  for (int id : {first, blocking, last}) EXPECT_EQ(streaming::StopClientTransfer(id), 0);
  // The blocking client was started without callbacks, so the recorder has nothing to reset for
  // it.
  for (int id : {first, last}) ClientRecorder::Get().Reset(id);
}

}  // namespace
}  // namespace kel_test
