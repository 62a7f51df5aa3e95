// One connection a streaming server accepted: one HTTP request in, one
// response out, driven by the application through its ServerAppCallbacks
// (the server's copy) and answered with SendHTTPResponse and SendHTTPPayload.
//
// What it promises the application:
// - IncomingConnectionNotification (from the server) comes before anything
//   is read; HTTPRequestReceived once the request head is complete, with the
//   body bytes that came with it; ServerPayloadReceived for each further read
//   of a body the session reads (a POST without Expect, or after a 100 reply
//   went out); ServerPayloadSent once a non-final head is written (0) and
//   after each body piece (the piece's length).
// - Callbacks run on pool threads, one at a time per session, with no engine
//   lock held; once CloseConnection has returned none starts. The close never
//   waits for a callback running on another thread: that one runs to its end
//   on its own.
// - A head prepared inside HTTPRequestReceived goes out when it returns; one
//   prepared when no callback of the session runs goes out at once; a
//   non-final head prepared while a body is still being read goes out when
//   the body is complete, a final one at once. A non-final head that went
//   out before the body was in (prepared inside HTTPRequestReceived) does
//   not stop the body: it is read and delivered, and ServerPayloadSent(0)
//   follows its end. A head that could never be written is refused, never
//   answered with 0.
// - A request head longer than the head bound, or bytes that do not parse,
//   are answered "400 Bad Request"; a head that yields no record "500
//   Internal Server Error"; the connection then closes. A head not complete
//   within the head deadline of the accept ends the session like a closed
//   connection (ServerExceptionNotification with SOCKET_CLOSED).
// - After the last bytes of a response the sending side is shut at once and
//   the connection closes when the peer closes or the linger deadline
//   passes, so that unread request bytes never turn the close into a reset
//   that would destroy the response.
//
// Held by its server's list and by each pending completion; completions find
// it again through the manager by server and session id and drop out when it
// is gone.
#ifndef KEL_STREAMING_INCOMING_SESSION_H
#define KEL_STREAMING_INCOMING_SESSION_H

#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "network/request_limits.h"
#include "streaming/streaming_records.h"
#include "utils/http_info.h"
#include "utils/kel_uncopyable.h"

namespace kel_upnp {
namespace streaming {

class StreamingManager;
class TCPServer;
struct BodyWrite;

// The one read buffer of a session, allocated once its connection is taken.
constexpr std::uint32_t kServerReadBufferSize = 0x80000;
// Longest request head; past it the request is answered 400.
constexpr std::uint64_t kMaxRequestHeadLength = 64 * 1024;
// Connections one server serves at once; one more is closed at once.
constexpr std::size_t kMaxSessionsPerServer = 64;
// From the accept to a complete request head, the bound of the network
// layer's own TCP sessions: a peer that says nothing does not hold one of
// the server's places for longer.
constexpr std::chrono::milliseconds kRequestHeadDeadline = network_layer::kRequestDeadline;
// How long a finished connection waits for its peer to close.
constexpr std::chrono::milliseconds kCloseLinger(20);
// Pause before accepting again when descriptors or memory ran out.
constexpr std::chrono::milliseconds kServerAcceptRetryPause(250);

// The bounds a server and its sessions work under; tests lower them.
struct ServerLimits {
  std::uint32_t readBufferSize = kServerReadBufferSize;
  std::uint64_t maxHeadLength = kMaxRequestHeadLength;
  std::size_t maxSessions = kMaxSessionsPerServer;
  std::chrono::milliseconds headDeadline = kRequestHeadDeadline;
  std::chrono::milliseconds closeLinger = kCloseLinger;
  std::chrono::milliseconds acceptRetryPause = kServerAcceptRetryPause;
};

class IncomingSession : private utils::KELUncopyable,
                        public boost::enable_shared_from_this<IncomingSession> {
 public:
  IncomingSession(boost::asio::io_context& io, const ServerAppCallbacks* callbacks,
                  boost::shared_ptr<TCPServer> server, StreamingManager& manager,
                  int server_id, int session_id, const ServerLimits& limits);
  ~IncomingSession() override;

  int GetSessionId() const { return session_id_; }
  // The socket the pending accept fills; only the server's accept touches it.
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Starts reading the request of the accepted connection.
  void RegisterRead();
  // Prepares the response head (see above): what FormResHeader gives (a
  // refused head is replaced by a 500 that closes the connection), or 1 when
  // the session cannot take a head now (no request yet, a final head
  // already prepared, or closed).
  int RegisterWrite(const ResHeaderInfo* header, bool last);
  // Writes one body piece once a non-final head is written: 0; 1 when no
  // such head went out, a piece is still being written, the last piece was
  // sent or the session is closed (the data stays the caller's); 1012 when
  // the framing buffer cannot be had, which ends the session. On 0 a last
  // piece becomes the engine's; an earlier one stays the caller's.
  int RegisterWrite(void* data, std::uint32_t length, bool last);

  // Completions, reached through the manager's lookup.
  void CallbackRead(const boost::system::error_code& error, std::size_t bytes);
  void DataRecvdCallback(const boost::system::error_code& error, std::size_t bytes);
  void CallbackWrite(const boost::system::error_code& error, std::size_t bytes);
  void CallbackWrite(const boost::system::error_code& error, std::size_t bytes,
                     BodyWrite& write);
  void LingerCallback(const boost::system::error_code& error, std::size_t bytes);
  void LingerExpired(const boost::system::error_code& error);
  void HeadDeadlineExpired(const boost::system::error_code& error);

  // Shuts the socket down and closes it.
  void ShutDown();
  // Ends the session without a callback: once it returns none starts. It
  // never waits for one already running on another thread (that one may be
  // stopping the caller's session, or want a lock the caller holds).
  void CloseConnection();
  // Has the server forget and close the session, once.
  void CompleteSession();
  // 0 and the peer's address once the request head arrived, else 1.
  int GetConnectedDeviceInfo(std::string& ip);

 private:
  // With mutex_ held.
  void ReadHeadLocked();
  void ReadBodyLocked();
  void WriteHeadLocked();
  void LingerLocked();
  // Writes the bytes with one write after another, each started under
  // mutex_ like every other operation on the socket, then calls `done`.
  template <typename Done>
  void WriteAllLocked(const char* data, std::size_t size, std::size_t written, Done done);
  // The decision after a completion: write the prepared head when it may go
  // now, else read more of the body when it is wanted, else wait.
  void NextStepLocked(bool after_request);
  int PrepareHeadLocked(const ResHeaderInfo* header, bool last);
  // Replaces whatever was prepared by a bodiless final reply and writes it.
  void ReplyWithStatus(std::uint32_t status);
  // Ends the session after a read or write failed.
  void Fail(const boost::system::error_code& error);

  // Each runs its slot only while the session is active, holding
  // callback_mutex_.
  void NotifyException(HTTPException code);
  void NotifyRequest(ReqHeaderInfo* header, void* body, std::uint32_t length, bool complete);
  void NotifyPayload(void* data, std::uint32_t length, bool complete);
  void NotifySent(std::uint32_t bytes);

  const int server_id_;
  const int session_id_;
  const ServerLimits limits_;
  const ServerAppCallbacks* const server_callbacks_;  // the server's copy
  // Keeps the server (and its table) alive; the server's Stop lets go of the
  // sessions, which breaks the cycle.
  const boost::shared_ptr<TCPServer> server_;
  StreamingManager& manager_;
  std::atomic<bool> active_{true};
  std::atomic<bool> completed_{false};

  // Held while a callback runs, so that the callbacks of the session never
  // overlap; recursive because a callback may send an empty piece, whose
  // ServerPayloadSent comes at once. Taken before any engine lock, never
  // under one, and never by a stop.
  std::recursive_mutex callback_mutex_;

  // Guards the socket operations and everything below it.
  std::mutex mutex_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer linger_timer_;
  boost::asio::steady_timer head_timer_;  // the head deadline
  bool head_timed_out_ = false;
  char* read_buffer_ = nullptr;  // limits_.readBufferSize bytes once reading
  boost::shared_ptr<utils::HTTPInfo> request_;
  utils::HTTPRequest request_type_ = utils::HTTP_NO_REQUEST;
  std::string peer_ip_;
  std::string response_head_;   // prepared, not yet written
  std::string head_in_flight_;  // being written
  bool head_in_flight_last_ = false;
  bool head_in_flight_interim_ = false;
  bool continue_sent_ = false;  // the prepared head is a 100
  bool chunked_ = false;
  bool header_parsed_ = false;
  bool response_last_ = false;
  bool final_head_registered_ = false;
  bool head_written_ = false;     // a non-final head went out: the body may follow
  bool invite_after_body_ = false;  // that head went out while the request body was read
  bool body_allowed_ = false;     // the request body is read
  bool body_complete_ = false;
  bool body_read_pending_ = false;
  bool cancel_for_head_ = false;  // the body read was cancelled to write a head
  bool write_in_flight_ = false;
  bool last_piece_sent_ = false;
  bool idle_ = false;  // no operation pending and no completion deciding
  bool lingering_ = false;
};

// One body piece on its way; frees what the engine owns of it when it goes.
struct BodyWrite {
  char* framed = nullptr;   // the chunk framing buffer, or NULL
  void* data = nullptr;     // the caller's piece
  std::uint32_t length = 0;  // the caller's length
  bool last = false;
  ~BodyWrite();
};

}  // namespace streaming
}  // namespace kel_upnp

#endif
