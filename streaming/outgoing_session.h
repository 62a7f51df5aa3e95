// One asynchronous HTTP/1.x client connection of the streaming engine: one
// request, one response.
//
// What it promises its application (through the ClientAppCallbacks copy it
// owns):
// - Every callback runs on a pool thread inside the session's own strand, so
//   the callbacks of one session never overlap, and no engine lock is held
//   while one runs.
// - Exactly one terminal event ends every transfer that got past Connect: a
//   complete response (HTTPResponseReceived with complete true), the last
//   payload piece (last true, possibly NULL and 0), or one
//   ClientExceptionNotification. Nothing follows it, and no callback starts
//   once CloseConnection has returned; the close never waits for a callback
//   running on another thread, which runs to its end on its own.
// - The bytes delivered are the body bytes the peer sent, in order. A body
//   framed by neither Content-Length nor chunked is read to the end of the
//   stream, the end giving last true.
// - Body reads after the head fill the whole read buffer, but never past the
//   end of a Content-Length body; a chunked body ends as soon as its last
//   chunk is in; and a read that holds at least one byte completes once the
//   piece interval has passed since it began. A slow sender thus keeps
//   delivering, and a peer that keeps the connection open never stalls the
//   end.
// - Interim replies (1xx but 101) that nothing waits for are dropped; a 100
//   to a request with Expect is reported (complete true), and the final reply
//   is read once the last body piece is written. A head longer than the head
//   bound ends the session with PARSING_FAILURE.
//
// It is held by the manager's client map and by each of its pending
// completions; it dies with the last of them.
#ifndef KEL_STREAMING_OUTGOING_SESSION_H
#define KEL_STREAMING_OUTGOING_SESSION_H

#include <boost/asio.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "streaming/detail/piece_pool.h"
#include "streaming/streaming_records.h"
#include "utils/http_info.h"
#include "utils/http_parser.h"

namespace kel_upnp {
namespace streaming {

class StreamingManager;

// Size of the one read buffer, and of every body piece after the first.
constexpr std::uint32_t kClientReadBufferSize = 0x80000;
// Longest response head; past it the session ends with PARSING_FAILURE.
constexpr std::uint64_t kMaxResponseHeadLength = 64 * 1024;
// A fill-the-buffer read that holds a byte completes after this long, well
// under the download's own time-out.
constexpr std::chrono::milliseconds kPieceInterval{10000};
// Body reads in a row that take what the socket holds at once, before one
// goes through the reactor (which lets the other sessions' completions in).
constexpr unsigned kInlineReads = 16;

// The bounds a session works under; tests lower them.
struct ClientLimits {
  std::uint32_t readBufferSize = kClientReadBufferSize;
  std::uint64_t maxHeadLength = kMaxResponseHeadLength;
  std::chrono::milliseconds pieceInterval = kPieceInterval;
};

class OutgoingSession : public boost::enable_shared_from_this<OutgoingSession> {
 public:
  typedef boost::asio::strand<boost::asio::io_context::executor_type> Strand;

  // Takes ownership of `callbacks` (a DupClientCallbacks copy) in every case.
  // NULL when the read buffer cannot be had.
  static boost::shared_ptr<OutgoingSession> Create(boost::asio::io_context& io,
                                                   ClientAppCallbacks* callbacks,
                                                   StreamingManager* manager,
                                                   const ClientLimits& limits);
  ~OutgoingSession();
  OutgoingSession(const OutgoingSession&) = delete;
  OutgoingSession& operator=(const OutgoingSession&) = delete;

  // Set once, before the session is visible to other threads.
  void SetPeer(const std::string& host, int port);
  void SetSessionId(int id);
  int GetSessionId() const { return session_id_; }
  void GetOutgoingSessionIp(std::string& host) const { host = host_; }
  void SetClientHandlerId(int id) { client_handler_id_ = id; }
  // Any thread: when bytes last came from the peer; the session's creation
  // before the first.
  std::chrono::steady_clock::time_point LastReceived() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastReceived_.load(std::memory_order_relaxed)));
  }

  // Resolves on the caller's thread and starts connecting: 0, 1006 (no
  // address) or 1009 (bad port).
  int Connect();

  // Queues the request head, written once connected: 0, or 1 when it cannot
  // be built or a head was already registered.
  int RegisterWrite(const ReqHeaderInfo* header);
  // Queues one body piece (framed when the head named chunked): 0, or 1012
  // when the framing buffer cannot be had, which ends the session without a
  // callback. A last piece becomes the session's on 0; any other piece stays
  // the caller's until its POSTClientPayloadSent.
  int RegisterWrite(void* data, std::uint32_t length, bool last);

  // Ends the session without a callback: once it returns no callback starts.
  // It never waits for one already running on another thread (that one may
  // be stopping this caller's session, or want a lock this caller holds).
  void CloseConnection();

 private:
  struct PendingWrite {
    char* bytes;  // what goes on the wire
    std::uint32_t size;
    void* callerData;  // the caller's piece; NULL for the head
    std::uint32_t callerLength;
    bool framed;  // `bytes` is the session's framing buffer
    bool last;
    bool head;
  };
  enum class Framing { kLength, kChunked, kToEnd };
  enum class ReadPhase { kIdle, kHead, kAfterInterim, kBody };

  OutgoingSession(boost::asio::io_context& io, ClientAppCallbacks* callbacks,
                  StreamingManager* manager, const ClientLimits& limits, char* buffer);

  // Strand only, from here to the end of the read side.
  void StartConnect();
  void OnConnect(const boost::system::error_code& error);

  // With mutex_ held: frames a piece into a buffer of the session's own, and
  // queues a write; false when memory is short.
  bool Frame(PendingWrite& write);
  bool Enqueue(const PendingWrite& write);
  // Any thread: has the strand start the next queued write.
  void KickWrites();
  void StartWrite();
  void OnWrite(const boost::system::error_code& error, std::size_t bytes);
  void FreeWrite(const PendingWrite& write);

  // Reads the response head (again after an interim response was reported).
  void StartHeadRead();
  void ReadHead();
  void OnHeadBytes(const boost::system::error_code& error, std::size_t bytes);
  void TakeHeadBytes(char* data, std::uint32_t length);
  // The head is complete; `rest` are the bytes of the packet after it.
  void OnHeadComplete(char* rest, std::uint32_t restLength);

  // Has piece_ hold a block of the piece pool: false when there is none,
  // because the session waits for one (`mayWait`; StartBodyRead runs again
  // once one may be had) or has ended for want of memory.
  bool TakePiece(bool mayWait);
  // piece_, which becomes the application's.
  void* HandPieceOver();
  void StartBodyRead();
  void ReadBody();
  void OnBodyBytes(const boost::system::error_code& error, std::size_t bytes);
  void NoteReceived();
  void ArmPieceTimer();
  void OnPieceTimer(const boost::system::error_code& error);
  void DeliverPiece(bool socketEnded, bool endOfStream);
  std::uint32_t BodyReadWanted() const;

  // Each runs its slot only while the session is active and has not ended;
  // a terminal one then ends the session.
  void NotifyException(HTTPException code);
  void NotifyResponse(ResHeaderInfo* header, void* body, std::uint32_t length, bool complete,
                      bool terminal);
  void NotifyPayload(void* data, std::uint32_t length, bool last);
  void NotifySent(std::uint32_t bytes);
  // Any thread: the manager forgets the session and closes it.
  void CompleteSession();

  // Any thread: closes the socket in the strand.
  void ShutDownSoon();
  void ShutDown();

  const ClientLimits limits_;
  ClientAppCallbacks* const callbacks_;  // owned
  boost::asio::io_context& io_;
  StreamingManager* const manager_;
  // Written before the session is visible to other threads.
  std::string host_;
  int port_ = 0;
  int session_id_ = 0;
  std::atomic<int> client_handler_id_{0};
  // Cleared by CloseConnection; every callback checks it as it starts.
  std::atomic<bool> active_{true};
  std::atomic<std::chrono::steady_clock::rep> lastReceived_;

  // Guards the request state and the write queue, which application threads
  // fill and the strand drains.
  std::mutex mutex_;
  bool requestRegistered_ = false;
  utils::HTTPRequest requestType_ = utils::HTTP_NO_REQUEST;
  bool chunked_ = false;
  bool expect_ = false;
  bool noBody_ = false;         // GET or HEAD
  bool readAfterHead_ = false;  // reading starts once the head is written
  bool bodyDone_ = false;       // no body byte is still to be written
  std::string requestText_;
  std::deque<PendingWrite> writes_;  // the front one is in flight while writeInFlight_

  // Strand state: the socket and everything the completions touch.
  Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer pieceTimer_;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints_;  // written by Connect before
  std::size_t nextEndpoint_ = 0;
  bool connected_ = false;
  bool writeInFlight_ = false;
  char* const readBuffer_;  // limits_.readBufferSize bytes, for heads
  boost::shared_ptr<utils::HTTPInfo> response_;
  // The block body bytes go into, handed on whole as the next piece (or with
  // the head), and this session's share of the pool it comes from.
  char* piece_ = nullptr;
  const std::shared_ptr<detail::PiecePool::Account> pieces_;
  ReadPhase readPhase_ = ReadPhase::kIdle;
  bool ended_ = false;       // the terminal event was given
  std::string interimRest_;  // what followed a reported interim head
  Framing framing_ = Framing::kLength;
  std::uint64_t bodyRemaining_ = 0;  // Content-Length bytes still to come
  std::uint32_t filled_ = 0;        // bytes of the current piece's read
  bool intervalPassed_ = false;
  std::chrono::steady_clock::time_point pieceStart_;  // when the current piece's read began
  bool pieceTimerArmed_ = false;
  unsigned inlineReads_ = 0;  // body reads since the last through the reactor
  bool pieceCancelled_ = false;  // the read was cancelled to hand its bytes over
};

}  // namespace streaming
}  // namespace kel_upnp

#endif
