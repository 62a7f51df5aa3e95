/*
 * Serves one HTTP request on one TCP connection: parses the head, hands it and the body to the
 * application's callbacks, sends the response head and body pieces the application registers, then
 * closes. Socket completions drive it, and NextStepLocked chooses between writing a head, reading
 * more body and going idle. mutex_ guards the shared state and must be held for every method whose
 * name ends in Locked; callback_mutex_ serializes the callbacks and is taken only with mutex_
 * released. Errors end in Fail, while a finished response lingers until the peer closes or a timer
 * runs out.
 */
#include "streaming/incoming_session.h"

#include <cstdlib>
#include <new>

#include "log/kel_log.h"
#include "streaming/chunk_framing.h"
#include "streaming/header_codec.h"
#include "streaming/streaming_manager.h"
#include "streaming/streaming_result.h"
#include "streaming/tcp_server.h"
#include "utils/http_parser.h"

namespace kel_upnp {
namespace streaming {

namespace {

using boost::asio::ip::tcp;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::STREAMING;

typedef std::lock_guard<std::mutex> Lock;
// Recursive because a callback may cause another on the same thread: RegisterWrite with an empty
// piece that is not the last calls NotifySent before it returns.
typedef std::lock_guard<std::recursive_mutex> Gate;

constexpr std::uint32_t kContinueStatus = 100;
constexpr std::uint32_t kBadRequestStatus = 400;
constexpr std::uint32_t kInternalErrorStatus = 500;
// Ready-made, so it can still go out when FormResHeader has refused a record. It names no length;
// PrepareHeadLocked marks it last, so the end of sending ends the response.
constexpr char kInternalErrorHead[] = "HTTP/1.1 500 Internal Server Error\r\n\r\n";
constexpr char kExpectHeader[] = "Expect";

// The completions find their session again by id: one that was stopped
// meanwhile is no longer found and the completion drops out. The handler
// itself holds the session, so the buffers an operation uses outlive it.
boost::shared_ptr<IncomingSession> Find(StreamingManager& manager, int server_id,
                                        int session_id) {
  boost::shared_ptr<IncomingSession> session;
  if (!manager.GetSessionInfo(server_id, session_id, session)) {
    KEL_LOG(STREAMING, LEVEL_DEBUG, "Server %d's Session %d info not found", server_id,
            session_id);
  }
  return session;
}

// Completion of a read while the head is still incomplete; body reads complete in
// IncomingDataRecvdCallback instead.
void IncomingCallbackRead(StreamingManager& manager, const boost::system::error_code& error,
                          std::size_t bytes, int server_id, int session_id) {
  boost::shared_ptr<IncomingSession> session = Find(manager, server_id, session_id);
  if (session) session->CallbackRead(error, bytes);
}

void IncomingDataRecvdCallback(StreamingManager& manager, const boost::system::error_code& error,
                               std::size_t bytes, int server_id, int session_id) {
  boost::shared_ptr<IncomingSession> session = Find(manager, server_id, session_id);
  if (session) session->DataRecvdCallback(error, bytes);
}

void IncomingCallbackWrite(StreamingManager& manager, const boost::system::error_code& error,
                           std::size_t bytes, int server_id, int session_id) {
  KEL_LOG(STREAMING, LEVEL_DEBUG, "callback write 1 [%d] [%d]", server_id, session_id);
  boost::shared_ptr<IncomingSession> session = Find(manager, server_id, session_id);
  if (session) session->CallbackWrite(error, bytes);
}

// Completion of a body piece. `write` is owned by the completion handler, so the reference is good
// only for the duration of this call.
void IncomingCallbackWrite(StreamingManager& manager, const boost::system::error_code& error,
                           std::size_t bytes, BodyWrite& write, int server_id, int session_id) {
  KEL_LOG(STREAMING, LEVEL_DEBUG, "callback write 2 [%d] [%d]", server_id, session_id);
  boost::shared_ptr<IncomingSession> session = Find(manager, server_id, session_id);
  if (session) session->CallbackWrite(error, bytes, write);
}

}  // namespace

// Runs when the last copy of the write's completion handler is gone, so neither buffer is released
// while the socket may still read from it. framed stays NULL for an unchunked piece, which free
// accepts.
BodyWrite::~BodyWrite() {
  std::free(framed);
  // The last piece passed to the engine; earlier ones stay the caller's.
  if (last) Free(data);
}

// Starts no I/O: shared_from_this works only once a shared_ptr owns the session, so reading begins
// in RegisterRead. The one HTTPInfo made here takes in both head and body, as a session handles a
// single request.
IncomingSession::IncomingSession(boost::asio::io_context& io, const ServerAppCallbacks* callbacks,
                                 boost::shared_ptr<TCPServer> server, StreamingManager& manager,
                                 int server_id, int session_id, const ServerLimits& limits)
    : server_id_(server_id),
      session_id_(session_id),
      limits_(limits),
      server_callbacks_(callbacks),
      server_(std::move(server)),
      manager_(manager),
      socket_(io),
      linger_timer_(io),
      head_timer_(io),
      request_(new utils::HTTPInfo()) {}

// Pending handlers hold a shared_ptr to the session, so by now no operation can still be using
// read_buffer_.
IncomingSession::~IncomingSession() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  std::free(read_buffer_);
}

// Call once, after construction: it allocates the buffer that head, body and linger reads share,
// then starts the deadline and the first read.
void IncomingSession::RegisterRead() {
  bool failed = false;
  {
    Lock lock(mutex_);
    if (!active_) return;
    boost::system::error_code error;
    // Small heads and pieces then go out without waiting for earlier data to be acknowledged. A
    // failure here is only logged, since the session works without the option.
    socket_.set_option(tcp::no_delay(true), error);
    if (error) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "socket set_option failed for tcp::no_delay, [%s]!",
              error.message().c_str());
    }
    read_buffer_ = static_cast<char*>(std::malloc(limits_.readBufferSize));
    if (read_buffer_ == nullptr) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
      failed = true;
    } else {
      boost::shared_ptr<IncomingSession> self = shared_from_this();
      // Set once for the whole head. Further head reads do not restart it, so a peer sending one
      // byte at a time gains no extra time.
      head_timer_.expires_after(limits_.headDeadline);
      head_timer_.async_wait(
          [self](const boost::system::error_code& e) { self->HeadDeadlineExpired(e); });
      ReadHeadLocked();
    }
  }
  // Handled after the lock is released, because ShutDown takes mutex_ itself and the callback must
  // not run under it.
  if (failed) {
    ShutDown();
    NotifyException(SOCKET_CLOSED);
    CompleteSession();
  }
}

void IncomingSession::ReadHeadLocked() {
  idle_ = false;
  boost::shared_ptr<IncomingSession> self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(read_buffer_, limits_.readBufferSize),
                          [self](const boost::system::error_code& e, std::size_t n) {
                            IncomingCallbackRead(self->manager_, e, n, self->server_id_,
                                                 self->session_id_);
                          });
}

// Like ReadHeadLocked, but marks the read as pending so that RegisterWrite knows it may cancel it
// for a final answer.
void IncomingSession::ReadBodyLocked() {
  idle_ = false;
  body_read_pending_ = true;
  boost::shared_ptr<IncomingSession> self = shared_from_this();
  socket_.async_read_some(boost::asio::buffer(read_buffer_, limits_.readBufferSize),
                          [self](const boost::system::error_code& e, std::size_t n) {
                            IncomingDataRecvdCallback(self->manager_, e, n, self->server_id_,
                                                      self->session_id_);
                          });
}

// Writes data[written, size) by repeating async_write_some until all is out, then calls done once,
// without mutex_, because done locks it. For size 1000, a first write of 600 leads to a second
// call with written 600 and 400 bytes to go. The caller must keep `data` alive until done runs:
// heads live in head_in_flight_, pieces in the BodyWrite that done captures.
template <typename Done>
void IncomingSession::WriteAllLocked(const char* data, std::size_t size, std::size_t written,
                                     Done done) {
  boost::shared_ptr<IncomingSession> self = shared_from_this();
  socket_.async_write_some(
      boost::asio::buffer(data + written, size - written),
      [self, data, size, written, done](const boost::system::error_code& e, std::size_t n) {
        const std::size_t total = written + n;
        if (!e && total < size) {
          Lock lock(self->mutex_);
          // ShutDown may have closed the socket between two partial writes. No further write is
          // started then, and done gets operation_aborted in place of a success with too few
          // bytes.
          if (self->socket_.is_open()) {
            self->WriteAllLocked(data, size, total, done);
            return;
          }
        }
        done(!e && total < size ? boost::asio::error::operation_aborted : e, total);
      });
}

void IncomingSession::WriteHeadLocked() {
  KEL_LOG(STREAMING, LEVEL_DEBUG, "async_write 3 [%d] [%d]", server_id_, session_id_);
  idle_ = false;
  // The head moves to a buffer of its own, so a final head can be registered in response_head_
  // while a 100 is still being sent.
  head_in_flight_.swap(response_head_);
  response_head_.clear();
  // Both flags are copied for this write, since a head registered before it completes overwrites
  // response_last_ and continue_sent_.
  head_in_flight_last_ = response_last_;
  head_in_flight_interim_ = continue_sent_;
  continue_sent_ = false;
  boost::shared_ptr<IncomingSession> self = shared_from_this();
  WriteAllLocked(head_in_flight_.data(), head_in_flight_.size(), 0,
                 [self](const boost::system::error_code& e, std::size_t n) {
                   IncomingCallbackWrite(self->manager_, e, n, self->server_id_,
                                         self->session_id_);
                 });
}

// Picks the next operation once the previous one is done. A registered head goes first if the
// request was just delivered, the body is complete, or the head is a last or interim one; any
// other head waits while the body is read. With a POST half received and a 200 registered that is
// not last, reading goes on and the head follows the final body bytes.
void IncomingSession::NextStepLocked(bool after_request) {
  if (!active_) return;
  if (!response_head_.empty() &&
      (after_request || response_last_ || body_complete_ || continue_sent_)) {
    WriteHeadLocked();
    return;
  }
  if (body_allowed_ && !body_complete_) {
    ReadBodyLocked();
    return;
  }
  // Nothing is pending now, so no completion will come back here; the next RegisterWrite of a head
  // has to start the write itself.
  idle_ = true;
}

// Feeds the bytes to the parser and reads again until the head is complete, then delivers the
// request with whatever body arrived along with it. Malformed input is answered with 400, and a
// record or body that cannot be built with 500.
void IncomingSession::CallbackRead(const boost::system::error_code& error, std::size_t bytes) {
  if (!active_) return;
  if (error || bytes == 0) {
    Fail(error);
    return;
  }
  utils::HTTPParser::Limits parser_limits;
  parser_limits.maxHeadLength = limits_.maxHeadLength;
  const unsigned count = static_cast<unsigned>(bytes);
  if (utils::HTTPParser::Feed(read_buffer_, count, request_, parser_limits).outcome ==
      utils::FeedResult::kError) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Parsing Failure!");
    ReplyWithStatus(kBadRequestStatus);
    return;
  }
  if (request_->GetStatus() < utils::HEAD_COMPLETE) {
    {
      // The flag is tested and the next read started under one lock, so the deadline handler
      // either finds that read to cancel or has already set the flag.
      Lock lock(mutex_);
      if (!active_) return;
      if (!head_timed_out_) {
        ReadHeadLocked();
        return;
      }
    }
    // The deadline passed while these bytes came in.
    Fail(boost::asio::error::timed_out);
    return;
  }
  ReqHeaderInfo* header = FormRequestHeaderInfo(request_);
  // GetBody tells an empty body from a failed allocation by length: NULL with 0 means no body
  // bytes yet, NULL with more than 0 means memory ran out. It is not called without a header, so
  // that path has no body to free.
  unsigned length = 0;
  void* body = header != nullptr ? request_->GetBody(length) : nullptr;
  if (header == nullptr || (body == nullptr && length > 0)) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
    FreeRequestHeader(header);
    ReplyWithStatus(kInternalErrorStatus);
    return;
  }
  const bool complete = request_->GetState() == utils::MESSAGE_COMPLETE;
  std::string expect;
  const bool expects = request_->GetHeaderValue(kExpectHeader, expect) == 0;
  {
    Lock lock(mutex_);
    boost::system::error_code ignored;
    head_timer_.cancel(ignored);
    header_parsed_ = true;
    request_type_ = header->request_type;
    body_complete_ = complete;
    // Only a POST body is read, and with an Expect header not before a 100 has been written;
    // CallbackWrite then sets the flag.
    body_allowed_ = request_type_ == utils::HTTP_POST && !expects;
    boost::system::error_code peer_error;
    const tcp::endpoint peer = socket_.remote_endpoint(peer_error);
    if (peer_error) {
      KEL_LOG(STREAMING, LEVEL_VERBOSE, "retrieving peer ip failed");
    } else {
      peer_ip_ = peer.address().to_string();
      request_->SetClientIpAddress(peer_ip_);
    }
  }
  // Called without mutex_, so the application may register its head from inside the callback. That
  // head is only stored, as idle_ is false, and NextStepLocked below sends it.
  NotifyRequest(header, body, length, complete);
  Lock lock(mutex_);
  NextStepLocked(true);
}

void IncomingSession::DataRecvdCallback(const boost::system::error_code& error,
                                        std::size_t bytes) {
  bool cancelled = false;
  {
    Lock lock(mutex_);
    // The flags are taken and reset first, so they describe this read alone and not a later one.
    body_read_pending_ = false;
    cancelled = cancel_for_head_;
    cancel_for_head_ = false;
    if (!active_) return;
    // The cancel may come too late, after the read has already completed with data. Those bytes
    // are then parsed and delivered as usual, and the final head goes out from NextStepLocked
    // further down.
    if (cancelled && error == boost::asio::error::operation_aborted) {
      // Cancelled so that a final head goes out now.
      NextStepLocked(false);
      return;
    }
  }
  if (error || bytes == 0) {
    Fail(error);
    return;
  }
  const unsigned count = static_cast<unsigned>(bytes);
  if (utils::HTTPParser::Feed(read_buffer_, count, request_).outcome == utils::FeedResult::kError) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Parsing Failure!");
    ReplyWithStatus(kBadRequestStatus);
    return;
  }
  unsigned length = 0;
  void* data = request_->GetBody(length);
  if (data == nullptr && length > 0) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
    ReplyWithStatus(kInternalErrorStatus);
    return;
  }
  const bool complete = request_->GetState() == utils::MESSAGE_COMPLETE;
  {
    Lock lock(mutex_);
    body_complete_ = complete;
  }
  NotifyPayload(data, length, complete);
  {
    Lock lock(mutex_);
    if (!active_) return;
    // With invite_after_body_ set the response head is already out and only the end of the body is
    // awaited. Otherwise NextStepLocked sends a waiting head or reads on.
    if (!invite_after_body_ || !body_complete_) {
      if (!response_head_.empty() && response_last_) {
        KEL_LOG(STREAMING, LEVEL_DEBUG, "async_write 4 [%d] [%d]", server_id_, session_id_);
      }
      NextStepLocked(false);
      return;
    }
    invite_after_body_ = false;
    // Set before NotifySent, because the application may send its first piece from inside that
    // callback and RegisterWrite refuses pieces until this is true.
    head_written_ = true;
  }
  NotifySent(0);
}

// Builds the head text into response_head_ and sets the flags that steer its sending. For a
// refused record the caller gets the error code, yet a 500 is queued in its place as the last
// thing sent.
int IncomingSession::PrepareHeadLocked(const ResHeaderInfo* header, bool last) {
  response_last_ = last;
  const int result = FormResHeader(header, response_head_);
  if (result != STREAMING_SUCCESS) {
    response_head_ = kInternalErrorHead;
    response_last_ = true;
    continue_sent_ = false;
    final_head_registered_ = true;
    return result;
  }
  // A 100 is interim: it ignores `last` and leaves final_head_registered_ false, so the real
  // answer can still be registered.
  if (header->status_code == kContinueStatus) {
    response_last_ = false;
    continue_sent_ = true;
    return result;
  }
  final_head_registered_ = true;
  // The body is framed whenever the head names chunked framing, so that
  // what goes on the wire is what the head says.
  chunked_ = IsChunked(header->transfer_encoding) && header->http_version == HTTP_VERSION_1_1;
  return result;
}

// Takes a head at any moment between the request's arrival and its final answer, and at most one
// final head. An idle session writes it at once, a last head cuts a pending body read short, and
// in the remaining cases it waits for NextStepLocked.
int IncomingSession::RegisterWrite(const ResHeaderInfo* header, bool last) {
  Lock lock(mutex_);
  if (!active_ || !header_parsed_ || final_head_registered_ || lingering_) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "No response head can be sent on session %d now.",
            session_id_);
    return STREAMING_FAILURE;
  }
  const int result = PrepareHeadLocked(header, last);
  if (idle_) {
    // Nothing of this session runs that would write it on its way out.
    WriteHeadLocked();
  } else if (body_read_pending_ && response_last_ && !cancel_for_head_) {
    // A final answer need not wait for the rest of the body.
    cancel_for_head_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  return result;
}

// Answers on the engine's own behalf and closes after it. It is called from read completions, when
// no read is pending, so it writes directly and first drops a head that was registered but not
// sent.
void IncomingSession::ReplyWithStatus(std::uint32_t status) {
  ResHeaderInfo header;
  InitializeResponseInfo(&header);
  header.http_version = HTTP_VERSION_1_1;
  header.status_code = status;
  Lock lock(mutex_);
  if (!active_) return;
  response_head_.clear();
  if (PrepareHeadLocked(&header, true) != STREAMING_SUCCESS) {
    KEL_LOG(STREAMING, LEVEL_INFO, "Register Write failed.");
  }
  WriteHeadLocked();
}

// Sends one body piece. The head must be out, one piece is in flight at a time, and nothing
// follows the last one; the application paces itself by ServerPayloadSent.
int IncomingSession::RegisterWrite(void* data, std::uint32_t length, bool last) {
  bool sent_empty = false;
  {
    Lock lock(mutex_);
    if (!active_ || !head_written_ || write_in_flight_ || last_piece_sent_) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "No body piece can be sent on session %d now.",
              session_id_);
      return STREAMING_FAILURE;
    }
    response_last_ = last;
    // Nothing goes on the wire for an empty piece in mid-body, since a zero-length chunk would end
    // a chunked body. An empty last piece does take the write path, which ends the response.
    if (length == 0 && !last) {
      sent_empty = true;
    } else {
      boost::shared_ptr<BodyWrite> write(new (std::nothrow) BodyWrite());
      std::uint32_t framed_size = length;
      bool framing_failed = !write;
      if (write && chunked_) {
        framing_failed = CalculateChunkedBufferLength(length, last, framed_size) != 0;
        if (!framing_failed) {
          write->framed = static_cast<char*>(std::malloc(framed_size));
          framing_failed = write->framed == nullptr ||
                           FormChunkedBody(write->framed, framed_size, static_cast<char*>(data),
                                           length, last, framed_size) != 0;
        }
      }
      // The piece has not been handed to the BodyWrite at this point, so it stays the caller's.
      // The session is then closed without an exception callback; the return value reports the
      // failure.
      if (framing_failed) {
        KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
        lingering_ = true;  // nothing more goes out
      } else {
        // From here the engine owns a last piece.
        write->data = data;
        write->length = length;
        write->last = last;
        write_in_flight_ = true;
        last_piece_sent_ = last;
        idle_ = false;
        KEL_LOG(STREAMING, LEVEL_DEBUG, "async_write 2 [%d] [%d]", server_id_, session_id_);
        // An unchunked piece is sent straight from the caller's memory, so a piece that is not
        // last must stay valid until ServerPayloadSent reports it.
        const char* bytes = write->framed != nullptr ? write->framed : static_cast<char*>(data);
        boost::shared_ptr<IncomingSession> self = shared_from_this();
        WriteAllLocked(bytes, framed_size, 0,
                       [self, write](const boost::system::error_code& e, std::size_t n) {
                         IncomingCallbackWrite(self->manager_, e, n, *write, self->server_id_,
                                               self->session_id_);
                       });
        return STREAMING_SUCCESS;
      }
    }
  }
  if (sent_empty) {
    NotifySent(0);
    return STREAMING_SUCCESS;
  }
  ShutDown();
  CompleteSession();
  return STREAMING_ALLOC_FAILURE;
}

// A head has been written. A last head starts the linger, an interim one opens the way for the
// body, and any other invites the application to send pieces through ServerPayloadSent(0), once
// the request body is in.
void IncomingSession::CallbackWrite(const boost::system::error_code& error, std::size_t) {
  bool last = false;
  bool interim = false;
  {
    Lock lock(mutex_);
    head_in_flight_.clear();
    last = head_in_flight_last_;
    interim = head_in_flight_interim_;
    if (!active_) return;
    if (!error && last) {
      KEL_LOG(STREAMING, LEVEL_DEBUG, "Closing Socket for session_id = [%d]", session_id_);
      LingerLocked();
      return;
    }
    if (!error && interim) {
      body_allowed_ = true;
      NextStepLocked(false);
      return;
    }
    if (!error && body_allowed_ && !body_complete_) {
      // The head went out before the body was in: the body is read and
      // delivered first, and ServerPayloadSent(0) follows its end.
      invite_after_body_ = true;
      ReadBodyLocked();
      return;
    }
    if (!error) head_written_ = true;
  }
  if (error) {
    Fail(error);
    return;
  }
  NotifySent(0);
}

void IncomingSession::CallbackWrite(const boost::system::error_code& error, std::size_t,
                                    BodyWrite& write) {
  {
    Lock lock(mutex_);
    write_in_flight_ = false;
    if (!active_) return;
    // The last piece brings no ServerPayloadSent; the session goes straight to the linger.
    if (!error && write.last) {
      KEL_LOG(STREAMING, LEVEL_DEBUG, "Closing Socket for session_id = [%d]", session_id_);
      LingerLocked();
      return;
    }
  }
  if (error) {
    Fail(error);
    return;
  }
  // Reports the payload length, not the bytes written: a 1000-byte piece counts as 1000 even
  // though chunk framing put more on the wire.
  NotifySent(write.length);
}

// Ends a complete response. lingering_ keeps new heads out, and reusing read_buffer_ is possible
// because no other read is pending by now.
void IncomingSession::LingerLocked() {
  lingering_ = true;
  idle_ = false;
  // The peer sees the end of the response at once; whatever it still sends
  // is read and dropped until it closes, so that the close is no reset.
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  boost::shared_ptr<IncomingSession> self = shared_from_this();
  // The limit covers the whole linger: LingerCallback reads on without restarting it, so a peer
  // that keeps sending cannot hold the session open.
  linger_timer_.expires_after(limits_.closeLinger);
  linger_timer_.async_wait([self](const boost::system::error_code& e) { self->LingerExpired(e); });
  socket_.async_read_some(boost::asio::buffer(read_buffer_, limits_.readBufferSize),
                          [self](const boost::system::error_code& e, std::size_t n) {
                            self->LingerCallback(e, n);
                          });
}

void IncomingSession::LingerCallback(const boost::system::error_code& error, std::size_t bytes) {
  {
    Lock lock(mutex_);
    if (!active_) return;
    if (!error && bytes > 0) {
      boost::shared_ptr<IncomingSession> self = shared_from_this();
      socket_.async_read_some(boost::asio::buffer(read_buffer_, limits_.readBufferSize),
                              [self](const boost::system::error_code& e, std::size_t n) {
                                self->LingerCallback(e, n);
                              });
      return;
    }
  }
  ShutDown();
  CompleteSession();
}

// Closing the socket here also aborts the pending linger read, whose LingerCallback then finds the
// socket closed and the session already completed.
void IncomingSession::LingerExpired(const boost::system::error_code& error) {
  if (error || !active_) return;
  ShutDown();
  CompleteSession();
}

void IncomingSession::HeadDeadlineExpired(const boost::system::error_code& error) {
  if (error) return;
  Lock lock(mutex_);
  // An expiry already queued when CallbackRead cancels the timer still arrives without an error,
  // so header_parsed_ is checked to spare a session whose head made it in time.
  if (!active_ || header_parsed_ || !socket_.is_open()) return;
  KEL_LOG(STREAMING, LEVEL_INFO, "Request head not complete in %lld ms, closing session %d",
          static_cast<long long>(limits_.headDeadline.count()), session_id_);
  head_timed_out_ = true;
  // The pending read ends aborted and fails the session; one that already
  // completed sees the flag.
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

// The application hears of the exception before the server is told that the session is over.
// Callers must not hold mutex_.
void IncomingSession::Fail(const boost::system::error_code& error) {
  KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", error.message().c_str());
  ShutDown();
  NotifyException(SOCKET_CLOSED);
  CompleteSession();
}

// May run more than once: the timers are cancelled each time, and a socket already closed ends it
// there. It locks mutex_, which is not recursive, so callers must have released it.
void IncomingSession::ShutDown() {
  Lock lock(mutex_);
  boost::system::error_code ignored;
  linger_timer_.cancel(ignored);
  head_timer_.cancel(ignored);
  if (!socket_.is_open()) return;
  boost::system::error_code error;
  socket_.shutdown(tcp::socket::shutdown_both, error);
  // not_connected only means the peer was gone first, so it is not logged.
  if (error && error != boost::asio::error::not_connected) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Error in shutting down streaming TCP socket!");
  }
  socket_.close(error);
  if (error) KEL_LOG(STREAMING, LEVEL_ERROR, "Error in closing TCP socket!");
}

// Closes from outside the session's own flow. With active_ cleared before the socket closes, the
// aborted operations end quietly, with neither an exception callback nor SessionCompleted.
void IncomingSession::CloseConnection() {
  // No wait for a callback running on another thread: each checks the flag
  // as it starts, and what a running one does afterwards finds the session
  // closed.
  active_ = false;
  ShutDown();
}

void IncomingSession::CompleteSession() {
  // Several paths can end a session, such as the linger timer and the read it aborts; the exchange
  // lets only the first reach the server.
  if (!active_ || completed_.exchange(true)) return;
  server_->SessionCompleted(session_id_);
}

// Returns 1 until the request head has been parsed, and 0 with the address recorded at that time
// afterwards, even once the socket is closed.
int IncomingSession::GetConnectedDeviceInfo(std::string& ip) {
  Lock lock(mutex_);
  if (!header_parsed_) return 1;
  ip = peer_ip_;
  return 0;
}

// Like the other Notify methods, checks active_ under the gate, so a callback that had to wait for
// another one is dropped if the session was closed meanwhile.
void IncomingSession::NotifyException(HTTPException code) {
  Gate gate(callback_mutex_);
  if (!active_) return;
  server_callbacks_->ServerExceptionNotification(server_id_, session_id_, code);
}

// Passes header and body on to the application, or frees both when the session has been closed,
// since nobody else would.
void IncomingSession::NotifyRequest(ReqHeaderInfo* header, void* body, std::uint32_t length,
                                    bool complete) {
  Gate gate(callback_mutex_);
  if (!active_) {
    FreeRequestHeader(header);
    std::free(body);
    return;
  }
  server_callbacks_->HTTPRequestReceived(server_id_, session_id_, header, body, length, complete);
}

// The data goes to the application with the call and is freed here only when the callback is
// skipped.
void IncomingSession::NotifyPayload(void* data, std::uint32_t length, bool complete) {
  Gate gate(callback_mutex_);
  if (!active_) {
    std::free(data);
    return;
  }
  server_callbacks_->ServerPayloadReceived(server_id_, session_id_, data, length, complete);
}

void IncomingSession::NotifySent(std::uint32_t bytes) {
  Gate gate(callback_mutex_);
  if (!active_) return;
  server_callbacks_->ServerPayloadSent(server_id_, session_id_, bytes);
}

}  // namespace streaming
}  // namespace kel_upnp
