// One connection, one request, one reply: the session between its accept and
// its end, on loopback, with the real dispatch hub.
#include "network/detail/incoming_tcp_session.h"

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "tests/network/tcp_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::Client;
using kel_test::HeapInUse;
using kel_test::IoThreads;
using kel_test::KeepingListener;
using kel_test::LogCapture;
using kel_test::ReadResult;
using kel_test::Received;
using kel_test::RecordingOwner;
using kel_test::WaitUntil;
using kel_upnp::network_layer::IncomingTCPSession;
using namespace kel_upnp::network_layer;

typedef boost::asio::ip::tcp tcp;

// The asynchronous binary reply takes over its buffer and releases it with free, so the buffer has
// to come from malloc. No terminator is added; the length travels separately.
char* MallocCopy(const std::string& text) {
  char* buffer = static_cast<char*>(std::malloc(text.size()));
  std::memcpy(buffer, text.data(), text.size());
  return buffer;
}

// Makes text in which lost, repeated or swapped stretches show. Letters step by 7, giving a, h, o,
// v, c, and the i / 251 term shifts the sequence by one more letter every 251 bytes: index 251
// gives (1757 + 1) % 26 = 16, a 'q', where the plain step would give 'p'. Without that shift the
// text would repeat every 26 bytes and a block moved by such a distance would go unnoticed.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

std::string BodyOf(const Received& received) {
  std::string body;
  received.request->ReadBody(body);
  return body;
}

// A connection accepted into a session that the test made, as its server
// would: the test keeps only a weak hold, so it sees the session go.
struct Connection {
  Client client;
  boost::weak_ptr<IncomingTCPSession> session;
};

class IncomingTCPSessionTest : public kel_test::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port; Open reads it back from the acceptor.
    acceptor_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    owner_ = boost::make_shared<RecordingOwner>();
  }
  void TearDown() override {
    // Whatever a test left dispatched is released with the hub.
    HubTest::TearDown();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // The io threads run until here, so handlers that the hub's release of a session sets off
    // still have a thread to run on.
    io_.Stop();
  }

  // Connects before accepting: the listen backlog completes the handshake, so the blocking accept
  // on this same thread finds the connection waiting. RegisterRead needs the connected socket and
  // so comes after the accept. The local shared_ptr ends with this function; from then on the
  // session lives by its pending read, and later by the handle given to the listener.
  Connection Open(const IncomingTCPSession::Limits& limits = IncomingTCPSession::Limits(),
                  int receive_buffer = 0) {
    Connection connection;
    connection.client =
        Client::Connect(kel_upnp::network_layer::LOOPBACK_ADDRESS, acceptor_.local_endpoint().port(), receive_buffer);
    EXPECT_TRUE(connection.client.valid());
    auto session = boost::make_shared<IncomingTCPSession>(io_.io(), owner_, ++last_id_, limits);
    acceptor_.accept(session->socket());
    session->RegisterRead();
    connection.session = session;
    return connection;
  }

  // A connection whose GET has reached the listener; its handle is the
  // listener's last.
  Connection Dispatched(KeepingListener& listener,
                        const IncomingTCPSession::Limits& limits = IncomingTCPSession::Limits(),
                        int receive_buffer = 0) {
    // Counted before the connection opens, so that the wait is for this request and not an earlier
    // one: with 2 already received it waits for the third.
    const std::size_t before = listener.Count();
    Connection connection = Open(limits, receive_buffer);
    EXPECT_TRUE(connection.client.Send(kel_test::kGet));
    EXPECT_TRUE(listener.WaitReceived(before + 1));
    return connection;
  }
  // Needs at least one received request, since back() on an empty list is undefined. It names the
  // right connection because the tests dispatch one at a time.
  static void* LastHandle(KeepingListener& listener) { return listener.All().back().handle; }

  // The session's end of the connection has taken the peer's reset (or the
  // session is gone).
  static bool PeerGone(const Connection& connection) {
    boost::shared_ptr<IncomingTCPSession> session = connection.session.lock();
    if (!session) return true;
    tcp_info info = {};
    socklen_t length = sizeof(info);
    return ::getsockopt(session->socket().native_handle(), IPPROTO_TCP, TCP_INFO, &info,
                        &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
  }

  // The session told its owner and is gone.
  void ExpectEnded(const Connection& connection, std::size_t ended = 1) {
    // The count is the owner's running total for the whole test, so a loop passes 1, then 2, and
    // so on. The session may outlive this notice briefly, hence the separate poll for its end.
    EXPECT_TRUE(owner_->WaitCompleted(ended));
    EXPECT_TRUE(WaitUntil([&] { return connection.session.expired(); }));
  }

  // Declared before the acceptor, which is built on its io_service and must be destroyed first.
  IoThreads io_;
  tcp::acceptor acceptor_{io_.io()};
  boost::shared_ptr<RecordingOwner> owner_;
  int last_id_ = 0;
};

// The cases split a request at awkward places: inside the HTTP version, inside the word "chunked"
// and inside a chunk's data.
TEST_F(IncomingTCPSessionTest, ARequestInPiecesIsDispatchedOnceWholeWithItsAddresses) {
  struct Case {
    const char* what;
    std::vector<std::string> packets;
    std::string body;
  };
  // More than three receive buffers and no whole multiple of one, so the body cannot arrive in one
  // read and the last piece is a partial one.
  const std::string large = Pattern(3 * IncomingTCPSession::kReceiveBufferSize + 17);
  // In the chunked case the sizes 5 and 6 yield "hello" and " world", 11 bytes in all; the 0 chunk
  // ends the body.
  const Case cases[] = {
      {"head in 3, chunked body in 2",
       {"POST /control HT", "TP/1.1\r\nHOST: 127.0.0.1\r\nTRANSFER-ENCODING: chu", "nked\r\n\r\n",
        "5\r\nhel", "lo\r\n6\r\n world\r\n0\r\n\r\n"},
       "hello world"},
      {"body of several buffers in one send",
       {"POST /control HTTP/1.1\r\nCONTENT-LENGTH: " + std::to_string(large.size()) + "\r\n\r\n" +
        large},
       large},
  };
  auto listener = Listen(boost::make_shared<KeepingListener>());
  std::size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection = Open();
    for (const std::string& packet : c.packets) {
      ASSERT_TRUE(connection.client.Send(packet));
      // Without the pause TCP could join neighbouring packets, and the parser would not meet the
      // split the case is about.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // one read each
    }
    ASSERT_TRUE(listener->WaitReceived(ended + 1));
    // Before the increment further down, ended is the zero-based index of this case's request.
    Received received = listener->All()[ended];
    EXPECT_EQ(c.body, BodyOf(received));
    std::string ip;
    int port = 0;
    received.request->GetClientIpAddress(ip);
    received.request->GetClientPort(port);
    EXPECT_EQ(connection.client.LocalIp(), ip);
    EXPECT_EQ(connection.client.LocalPort(), port);
    received.request->GetMyIpAddress(ip);
    EXPECT_EQ(LOOPBACK_ADDRESS, ip);

    // The session takes the string over. The length leaves out the terminating NUL that sizeof
    // counts.
    EXPECT_EQ(0, SendResponsePacket(new std::string(kel_test::kOkReply),
                                    sizeof(kel_test::kOkReply) - 1, received.handle));
    ReadResult reply = connection.client.ReadToEnd();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(kel_test::kOkReply, reply.data);
    ExpectEnded(connection, ++ended);
    // A session that dispatched once per piece would have raised this count above the number of
    // cases.
    EXPECT_EQ(ended, listener->Count());
  }
}

TEST_F(IncomingTCPSessionTest, EachReplyCallSendsWhatItsLengthAllowsAndEndsTheSession) {
  struct Case {
    const char* what;
    std::function<int(void*)> send;
    std::string sent;
  };
  // What goes out is the smaller of the length and the text: 100 for "abc" sends 3 bytes, 8 sends
  // just "HTTP/1.1". A raw buffer carries no size of its own, so its case keeps the length within
  // the buffer. A length of 0 sends nothing but still has to end the session.
  const Case cases[] = {
      {"string, shorter length",
       [](void* h) { return SendResponsePacket(new std::string("HTTP/1.1 200 OK\r\n"), 8, h); },
       "HTTP/1.1"},
      {"string, longer length",
       [](void* h) { return SendResponsePacket(new std::string("abc"), 100, h); }, "abc"},
      {"buffer", [](void* h) { return SendBinaryResponsePacket(MallocCopy("abcdef"), 4, h); },
       "abcd"},
      {"blocking", [](void* h) { return SendSyncResponsePacket("abcdef", 3, h); }, "abc"},
      {"blocking, nothing", [](void* h) { return SendSyncResponsePacket("abcdef", 0, h); }, ""},
  };
  auto listener = Listen(boost::make_shared<KeepingListener>());
  std::size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection = Dispatched(*listener);
    EXPECT_EQ(0, c.send(LastHandle(*listener)));
    ReadResult reply = connection.client.ReadToEnd();
    // The end of the stream shows that the session closes by itself after the reply; the client
    // never closes first.
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(c.sent, reply.data);
    ExpectEnded(connection, ++ended);
  }
}

TEST_F(IncomingTCPSessionTest, ALargeBlockingReplyReachesASlowReaderWhole) {
  auto listener = Listen(boost::make_shared<KeepingListener>());
  // The small receive buffer keeps the kernel from absorbing much of the 8 MiB reply, so the
  // writer depends on the reader's pace.
  Connection connection = Dispatched(*listener, IncomingTCPSession::Limits(), 16 * 1024);

  const std::string reply = Pattern(8 * 1024 * 1024);
  std::string got;
  // Reading needs its own thread, because the blocking send below does not return until the reply
  // is written.
  std::thread reader([&] {
    // Slower than the writer: the send buffer fills and the write waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    char buffer[16 * 1024];
    for (int reads = 0;; ++reads) {
      ssize_t n = ::recv(connection.client.fd(), buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
      // At 16 KiB a read at most, the reader takes no more than 256 KiB between pauses.
      if (reads % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_EQ(0, SendSyncResponsePacket(reply, static_cast<int>(reply.size()),
                                      LastHandle(*listener)));
  // The text is shared without a lock, so it may be looked at only after the join.
  reader.join();
  EXPECT_EQ(reply.size(), got.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(reply == got);
  ExpectEnded(connection);
}

TEST_F(IncomingTCPSessionTest, ABrokenRequestEndsTheSessionWithoutDispatchOrReply) {
  struct Case {
    const char* what;
    std::string sent;
    bool close_early;
    const char* logged;
  };
  const Case cases[] = {
      {"start line without blanks", "NOBLANKS\r\nHOST: x\r\n\r\n", false, "PARSER FAILURE Status: "},
      {"peer closes early", "POST /c HTTP/1.1\r\nCONTENT-LENGTH: 10\r\n\r\nabc", true,
       "CallbackRead] Socket Error: "},
  };
  // This listener would answer if it were called, so an empty reply also speaks against a
  // dispatch.
  auto listener = Listen(boost::make_shared<KeepingListener>(kel_test::kOkReply));
  std::size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    Connection connection = Open();
    ASSERT_TRUE(connection.client.Send(c.sent));
    // Closes only the sending half: the session meets the end of the stream with 3 of 10 body
    // bytes, while the client can still read whatever comes back.
    if (c.close_early) ::shutdown(connection.client.fd(), SHUT_WR);
    ReadResult reply = connection.client.ReadToEnd();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ("", reply.data);
    ExpectEnded(connection, ++ended);
    EXPECT_TRUE(capture.Contains(c.logged));
  }
  EXPECT_EQ(0u, listener->Count());
}

TEST_F(IncomingTCPSessionTest, ASecondRequestOnTheConnectionIsNeverRead) {
  auto listener = Listen(boost::make_shared<KeepingListener>(kel_test::kOkReply));
  Connection connection = Open();
  // Both requests go out in one send, so the second may already lie in the receive buffer when the
  // first is dispatched.
  ASSERT_TRUE(connection.client.Send(std::string(kel_test::kGet) + kel_test::kGet));
  ReadResult reply = connection.client.ReadToEnd();
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ(kel_test::kOkReply, reply.data);
  ExpectEnded(connection);
  // Checked after the session has ended, when it can no longer dispatch anything.
  EXPECT_EQ(1u, listener->Count());
}

// Even on a closed connection these calls take over the string or buffer and return 0, so a caller
// that freed its data afterwards would free it twice.
TEST_F(IncomingTCPSessionTest, AReplyAfterTheConnectionWasClosedIsFreedAndReturnsZero) {
  struct Case {
    const char* what;
    std::function<int(void*)> send;
  };
  const Case cases[] = {
      {"string", [](void* h) { return SendResponsePacket(new std::string("late"), 4, h); }},
      {"buffer", [](void* h) { return SendBinaryResponsePacket(MallocCopy("late"), 4, h); }},
  };
  auto listener = Listen(boost::make_shared<KeepingListener>());
  std::size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The unanswered handle keeps the session alive, which is why locking the weak pointer below
    // yields a session to shut down.
    Connection connection = Dispatched(*listener);
    // As the server's Stop does.
    connection.session.lock()->ShutDown();
    ReadResult reply = connection.client.ReadToEnd();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ("", reply.data);

    // Starts after the shutdown, so the line looked for can only come from the late reply.
    LogCapture capture;
    EXPECT_EQ(0, c.send(LastHandle(*listener)));
    EXPECT_TRUE(capture.Contains("Socket Closed resetting self ref "));
    ExpectEnded(connection, ++ended);
  }
}

TEST_F(IncomingTCPSessionTest, APeerThatResetsGetsNoSignalRaised) {
  // The default action of SIGPIPE ends the process: the test would not end.
  struct sigaction previous;
  struct sigaction fatal = {};
  fatal.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &fatal, &previous);

  struct Case {
    const char* what;
    std::function<int(void*, const std::string&)> send;
    int result;
  };
  const Case cases[] = {
      {"blocking",
       [](void* h, const std::string& data) {
         return SendSyncResponsePacket(data, static_cast<int>(data.size()), h);
       },
       2004},
      {"asynchronous",
       [](void* h, const std::string& data) {
         return SendResponsePacket(new std::string(data), static_cast<int>(data.size()), h);
       },
       0},
  };
  const std::string reply = Pattern(8 * 1024 * 1024);
  auto listener = Listen(boost::make_shared<KeepingListener>());
  std::size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    Connection connection = Dispatched(*listener);
    connection.client.Reset();
    EXPECT_TRUE(WaitUntil([&] { return PeerGone(connection); }));
    EXPECT_EQ(c.result, c.send(LastHandle(*listener), reply));
    ExpectEnded(connection, ++ended);
    if (c.result != 0) {
      EXPECT_TRUE(capture.Contains("Write to socket failed! Error: ["));
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(IncomingTCPSessionTest, DeadlinesCloseTheConnectionOfAStalledPeer) {
  IncomingTCPSession::Limits limits;
  limits.request_deadline = std::chrono::milliseconds(300);
  limits.write_deadline = std::chrono::milliseconds(300);
  // Far larger than the client's 16 KiB receive buffer, so that a reply nobody reads stalls in the
  // middle instead of vanishing into socket buffers.
  const std::string reply = Pattern(16 * 1024 * 1024);
  auto listener = Listen(boost::make_shared<KeepingListener>());

  {
    SCOPED_TRACE("half a request, then nothing");
    LogCapture capture;
    Connection connection = Open(limits);
    // The head never reaches its blank line, so the session keeps waiting for more until the
    // request deadline.
    ASSERT_TRUE(connection.client.Send("GET /description.xml HTTP/1.1\r\nHOST: "));
    EXPECT_TRUE(connection.client.WaitClosed());
    ExpectEnded(connection, 1);
    EXPECT_TRUE(capture.Contains("Request not complete within 300 ms, closing"));
    // Closing at the deadline also ends the pending read; that must not be reported as a socket
    // error of the peer.
    EXPECT_FALSE(capture.Contains("CallbackRead] Socket Error"));
    EXPECT_EQ(0u, listener->Count());
  }

  struct Case {
    const char* what;
    std::function<int(void*)> send;
    int result;
  };
  const Case cases[] = {
      {"asynchronous reply, never read",
       [&](void* h) {
         return SendResponsePacket(new std::string(reply), static_cast<int>(reply.size()), h);
       },
       0},
      {"blocking reply, never read",
       [&](void* h) { return SendSyncResponsePacket(reply, static_cast<int>(reply.size()), h); },
       2004},
  };
  // Starts at 1 because the half request above already ended one session; the first case here
  // waits for the second.
  std::size_t ended = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    Connection connection = Dispatched(*listener, limits, 16 * 1024);
    // The asynchronous call returns before the deadline has any effect, while the blocking one
    // waits for it and reports the failure.
    EXPECT_EQ(c.result, c.send(LastHandle(*listener)));
    ExpectEnded(connection, ++ended);
    EXPECT_TRUE(capture.Contains("Reply not written within 300 ms, closing"));
    EXPECT_TRUE(connection.client.WaitClosed());
  }
}

TEST_F(IncomingTCPSessionTest, ABodyOverTheBoundClosesTheConnectionAtOnce) {
  IncomingTCPSession::Limits limits;
  limits.max_body = 64 * 1024;
  std::string chunked = "POST /c HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n";
  // Each chunk is 0x1000 = 4096 bytes. Sixteen of them make exactly 65536, the bound, so the
  // seventeenth passes it; all 20 would make 81920. No closing 0 chunk follows, so the request
  // could not complete in any case.
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + Pattern(0x1000) + "\r\n";
  struct Case {
    const char* what;
    std::string sent;
    bool dispatched;
  };
  // The bound itself is allowed and one byte more is not. The two oversized lengths come without a
  // body, so the session has to refuse them from the head alone. 2^63 is one more than a signed
  // 64-bit number holds and would look negative, thus below the bound, if it were read as one.
  const Case cases[] = {
      {"content length at the bound",
       "POST /c HTTP/1.1\r\nCONTENT-LENGTH: 65536\r\n\r\n" + Pattern(65536), true},
      {"content length over the bound", "POST /c HTTP/1.1\r\nCONTENT-LENGTH: 65537\r\n\r\n", false},
      {"content length of 2^63",
       "POST /c HTTP/1.1\r\nCONTENT-LENGTH: 9223372036854775808\r\n\r\n", false},
      {"chunked body growing past the bound", chunked, false},
  };
  auto listener = Listen(boost::make_shared<KeepingListener>(kel_test::kOkReply));
  std::size_t ended = 0;
  std::size_t dispatched = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    Connection connection = Open(limits);
    connection.client.Send(c.sent);  // may meet the close half-way
    ReadResult reply = connection.client.ReadToEnd();
    EXPECT_TRUE(reply.ended);
    ExpectEnded(connection, ++ended);
    if (c.dispatched) {
      EXPECT_EQ(kel_test::kOkReply, reply.data);
      ++dispatched;
    } else {
      EXPECT_EQ("", reply.data);
      EXPECT_TRUE(capture.Contains("over the bound of"));
    }
    // Only the accepted case raises the expected count, so a refused request that still reached
    // the listener would show here.
    EXPECT_EQ(dispatched, listener->Count());
  }
}

TEST_F(IncomingTCPSessionTest, BytesAfterTheEndOfARequestDoNotCountAgainstItsBodyBound) {
  IncomingTCPSession::Limits limits;
  limits.max_body = 16;
  struct Case {
    const char* what;
    std::string sent;
  };
  // In both cases the surplus alone exceeds the 16 bytes allowed: a whole second request after a
  // full body, and 20 newlines after a request without one. Counting everything read past the head
  // would close these connections instead of answering.
  const Case cases[] = {
      {"body at the bound, a second request in the same read",
       "POST /c HTTP/1.1\r\nCONTENT-LENGTH: 16\r\n\r\n" + Pattern(16) + kel_test::kGet},
      {"no body, blank lines after the head", std::string(kel_test::kGet) + std::string(20, '\n')},
  };
  auto listener = Listen(boost::make_shared<KeepingListener>(kel_test::kOkReply));
  std::size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection = Open(limits);
    ASSERT_TRUE(connection.client.Send(c.sent));
    ReadResult reply = connection.client.ReadToEnd();
    EXPECT_TRUE(reply.ended);
    EXPECT_EQ(kel_test::kOkReply, reply.data);
    ExpectEnded(connection, ++ended);
    EXPECT_EQ(ended, listener->Count());
  }
}

TEST_F(IncomingTCPSessionTest, ABodyOfTinyChunksArrivesWholeWithoutItsPiecesPilingUp) {
  const std::string body = Pattern(200 * 1024);
  std::string request = "POST /c HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n";
  // One chunk per byte: 6 bytes on the wire for each body byte, 204800 chunks in all.
  for (char c : body) {
    request += "1\r\n";
    request += c;
    request += "\r\n";
  }
  request += "0\r\n\r\n";
  auto listener = Listen(boost::make_shared<KeepingListener>());
  // Measured once the request text is built, so that its own memory does not count as growth.
  const std::size_t heap_before = HeapInUse();
  Connection connection = Open();
  ASSERT_TRUE(connection.client.Send(request));
  ASSERT_TRUE(listener->WaitReceived(1));
  // One stored piece per chunk would hold some 80 bytes of heap per byte.
  const std::size_t heap_at_dispatch = HeapInUse();
  // The limit of 4 MiB lies well below the roughly 16 MB that 80 bytes for each of 204800 pieces
  // would take. The min keeps the unsigned subtraction from wrapping when the heap has shrunk: 10
  // before and 7 after gives 7 - 7 = 0.
  EXPECT_LT(heap_at_dispatch - std::min(heap_before, heap_at_dispatch), 4u * 1024 * 1024);
  Received received = listener->All()[0];
  EXPECT_TRUE(body == BodyOf(received));
  EXPECT_EQ(0, SendSyncResponsePacket(kel_test::kOkReply, sizeof(kel_test::kOkReply) - 1,
                                      received.handle));
  EXPECT_EQ(kel_test::kOkReply, connection.client.ReadToEnd().data);
  ExpectEnded(connection);
}

TEST_F(IncomingTCPSessionTest, ARequestStillQueuedWhenTheHubGoesIsReleasedWithoutAReply) {
  // A hub whose workers never run: the request stays queued.
  CallBackHandler::DestroyInstance();
  hub_ = CallBackHandler::GetInstance();
  Connection connection = Open();
  ASSERT_TRUE(connection.client.Send(kel_test::kGet));
  ASSERT_TRUE(WaitUntil([&] { return hub_->QueuedTCPRequests() == 1; }));
  EXPECT_FALSE(connection.session.expired());
  CallBackHandler::DestroyInstance();
  hub_ = CallBackHandler::GetInstance();
  EXPECT_TRUE(WaitUntil([&] { return connection.session.expired(); }));
  ReadResult reply = connection.client.ReadToEnd();
  EXPECT_TRUE(reply.ended);
  EXPECT_EQ("", reply.data);
}

}  // namespace
