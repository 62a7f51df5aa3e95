#include "network/detail/incoming_tcp_session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/lock_guard.hpp>

#include "log/kel_log.h"
#include "network/detail/callback_handler.h"
#include "network/result_codes.h"
#include "utils/http_parser.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_ALL;
using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::NETWORK_LAYER;

namespace {

typedef boost::lock_guard<boost::mutex> Lock;

// A chunked body of tiny chunks is stored as one piece per chunk, several
// times its own size: the pieces are merged each time this much more of it
// has arrived.
constexpr std::uint64_t kBodyCompactionWindow = 64 * 1024;
// A blocking reply waits for room in the send buffer at most this long at a
// time, so that it notices a connection closed meanwhile.
constexpr int kWritePollSliceMs = 100;

// Whether the body of a request whose head is complete comes in chunks: the
// parser takes no other transfer coding.
bool HasChunkedBody(const utils::HTTPInfo& request) {
  std::string coding;
  return request.GetHeaderValue("Transfer-Encoding", coding) == 0;
}

// The bytes of a reply to send: at most `length`, never more than there are.
std::size_t ReplyLength(int length, std::size_t available) {
  if (length <= 0) return 0;
  return std::min(static_cast<std::size_t>(length), available);
}

}  // namespace

constexpr std::size_t IncomingTCPSession::kReceiveBufferSize;

IncomingTCPSession::IncomingTCPSession(boost::asio::io_service& io, boost::shared_ptr<Notify> owner,
                                       int handler_id)
    : IncomingTCPSession(io, std::move(owner), handler_id, Limits()) {}

IncomingTCPSession::IncomingTCPSession(boost::asio::io_service& io, boost::shared_ptr<Notify> owner,
                                       int handler_id, const Limits& limits)
    : socket_(io),
      handler_id_(handler_id),
      binary_reply_(nullptr),
      owner_(std::move(owner)),
      request_(boost::make_shared<utils::HTTPInfo>()),
      string_reply_(nullptr),
      buffer_(),
      reply_data_(nullptr),
      reply_length_(0),
      reply_written_(0),
      limits_(limits),
      deadline_(io),
      phase_(kAccepting),
      timed_out_(false),
      owner_told_(false),
      body_wire_bytes_(0),
      body_compacted_at_(0) {}

IncomingTCPSession::~IncomingTCPSession() {
  ShutDown();
  FreeReplies();
}

boost::asio::ip::tcp::socket& IncomingTCPSession::socket() { return socket_; }

int IncomingTCPSession::get_handler_id_() const { return handler_id_; }

void IncomingTCPSession::RegisterRead() {
  {
    Lock lock(mutex_);
    // Boost's non-blocking mode is left off: in it a blocking reply would
    // fail with would-block as soon as the send buffer is full.
    if (socket_.is_open()) {
      phase_ = kReading;
      ArmDeadlineLocked(limits_.request_deadline, kReading);
      StartReadLocked();
      return;
    }
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "[IncomingTCPSession::RegisterRead] Socket set non_blocking_io failed");
  End();
}

void IncomingTCPSession::StartReadLocked() {
  // The last byte of the buffer stays zero, so every chunk the parser sees
  // ends with a NUL.
  socket_.async_read_some(
      boost::asio::buffer(buffer_, kReceiveBufferSize - 1),
      boost::bind(&IncomingTCPSession::CallbackRead, shared_from_this(),
                  boost::asio::placeholders::error, boost::asio::placeholders::bytes_transferred));
}

void IncomingTCPSession::ArmDeadlineLocked(std::chrono::milliseconds after, Phase phase) {
  deadline_.expires_after(after);
  deadline_.async_wait(boost::bind(&IncomingTCPSession::OnDeadline, shared_from_this(), phase,
                                   boost::asio::placeholders::error));
}

void IncomingTCPSession::OnDeadline(Phase phase, boost::system::error_code const& error) {
  if (error == boost::asio::error::operation_aborted) return;
  Lock lock(mutex_);
  // Re-armed or ended meanwhile.
  if (phase_ != phase || !socket_.is_open()) return;
  timed_out_ = true;
  if (phase == kReading) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Request not complete within %lld ms, closing",
            static_cast<long long>(limits_.request_deadline.count()));
  } else {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Reply not written within %lld ms, closing",
            static_cast<long long>(limits_.write_deadline.count()));
  }
  // The outstanding read or write then completes with an error and ends the
  // session.
  CloseLocked();
}

void IncomingTCPSession::CallbackRead(boost::system::error_code const& error, std::size_t bytes) {
  if (error) {
    bool timed_out;
    {
      Lock lock(mutex_);
      timed_out = timed_out_;
    }
    if (!timed_out) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "CallbackRead] Socket Error: %s", error.message().c_str());
    }
    End();
    return;
  }
  if (bytes == 0) {
    Lock lock(mutex_);
    StartReadLocked();
    return;
  }
  const unsigned length = static_cast<unsigned>(bytes);
  const bool head_was_done = request_->GetStatus() == utils::HEAD_COMPLETE;
  const utils::FeedResult fed = utils::HTTPParser::Feed(buffer_, length, request_);
  if (fed.outcome == utils::FeedResult::kError) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "PARSER FAILURE Status: %d and Buffer : %s",
            request_->GetStatus(), buffer_);
    End();
    return;
  }
  // The bytes of this read after the head, framing and what follows the
  // message included.
  std::size_t body_bytes = 0;
  if (head_was_done) {
    body_bytes = bytes;
  } else if (fed.headEnd != 0) {
    body_bytes = bytes - fed.headEnd;
  }
  const bool within_bounds = TrackBody(body_bytes);
  // The rest of the buffer is zero already.
  std::memset(buffer_, 0, bytes);
  if (!within_bounds) {
    End();
    return;
  }

  if (request_->GetState() != utils::MESSAGE_COMPLETE) {
    Lock lock(mutex_);
    StartReadLocked();
    return;
  }

  bool closed = false;
  {
    Lock lock(mutex_);
    if (!socket_.is_open()) {
      // Closed by its deadline or by the server while the last bytes came in.
      closed = true;
    } else {
      phase_ = kDispatched;
      deadline_.cancel();
      try {
        request_->SetMyIpAddress(socket_.local_endpoint().address().to_string());
        const boost::asio::ip::tcp::endpoint peer = socket_.remote_endpoint();
        request_->SetClientIpAddress(peer.address().to_string());
        request_->SetClientPort(peer.port());
      } catch (boost::system::system_error const& e) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Exception in CallbackRead: %s", e.what());
      } catch (...) {
        KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Unknown Exception in CallbackRead");
      }
    }
  }
  if (closed) {
    End();
    return;
  }
  // Nothing more is read: one connection carries one request.
  void* handle = CreateSessionContext(shared_from_this());
  CallBackHandler::GetInstance()->InvokeTCPRequestHandler(request_, handle);
}

bool IncomingTCPSession::TrackBody(std::size_t body_bytes) {
  if (request_->GetStatus() == utils::HEAD_COMPLETE && request_->GetContentLength() > limits_.max_body) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Request body of %llu bytes is over the bound of %llu, closing",
            static_cast<unsigned long long>(request_->GetContentLength()),
            static_cast<unsigned long long>(limits_.max_body));
    return false;
  }
  // A body with a length, or none, ends where the parser says: bytes after it
  // in the read belong to no message and are not counted. Only a chunked
  // body is bounded by its bytes on the wire.
  if (request_->GetStatus() == utils::HEAD_COMPLETE && !HasChunkedBody(*request_)) return true;
  body_wire_bytes_ += body_bytes;
  if (body_wire_bytes_ > limits_.max_body) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Request body over the bound of %llu bytes, closing",
            static_cast<unsigned long long>(limits_.max_body));
    return false;
  }
  // Without a content length an unfinished body is chunked.
  if (request_->GetState() == utils::MESSAGE_IN_PROGRESS && request_->GetContentLength() == 0 &&
      body_wire_bytes_ - body_compacted_at_ >= kBodyCompactionWindow) {
    body_compacted_at_ = body_wire_bytes_;
    unsigned length = 0;
    char* body = request_->GetBody(length);
    if (body != nullptr) {
      const int stored = request_->StoreData(body, length);
      std::free(body);
      if (stored != 0) return false;
    }
  }
  return true;
}

int IncomingTCPSession::RegisterWrite(std::string* data, int const& length) {
  {
    Lock lock(mutex_);
    string_reply_ = data;
  }
  // A null reply is an empty one.
  if (data == nullptr) return StartReply(nullptr, 0);
  return StartReply(data->data(), ReplyLength(length, data->size()));
}

int IncomingTCPSession::RegisterWrite(char* data, int const& length) {
  {
    Lock lock(mutex_);
    binary_reply_ = data;
  }
  return StartReply(data, data != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
}

int IncomingTCPSession::StartReply(const char* data, std::size_t length) {
  {
    Lock lock(mutex_);
    if (socket_.is_open()) {
      kel_utils::log::KELPrintLog("RegisterWrite", __LINE__, NETWORK_LAYER, LEVEL_INFO,
                                  "Async RegisterWrite Write");
      phase_ = kWriting;
      reply_data_ = data;
      reply_length_ = length;
      reply_written_ = 0;
      WriteMoreLocked();
      ArmDeadlineLocked(limits_.write_deadline, kWriting);
      return 0;
    }
  }
  kel_utils::log::KELPrintLog("RegisterWrite", __LINE__, NETWORK_LAYER, LEVEL_ERROR,
                              "Socket Closed resetting self ref ");
  FreeReplies();
  End();
  return 0;
}

void IncomingTCPSession::WriteMoreLocked() {
  // Piece by piece rather than one composed write, so that every start of a
  // socket operation happens under the mutex, as the close does. The data is
  // the caller's, sent without a copy; it lives until the completion.
  socket_.async_write_some(
      boost::asio::buffer(reply_data_ + reply_written_, reply_length_ - reply_written_),
      boost::bind(&IncomingTCPSession::CallbackWrite, shared_from_this(),
                  boost::asio::placeholders::error, boost::asio::placeholders::bytes_transferred));
}

void IncomingTCPSession::CallbackWrite(boost::system::error_code const& error, std::size_t bytes) {
  if (!error) {
    Lock lock(mutex_);
    reply_written_ += bytes;
    if (reply_written_ < reply_length_ && socket_.is_open()) {
      WriteMoreLocked();
      return;
    }
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_ALL, "CallbackWrite new completed");
  FreeReplies();
  End();
}

int IncomingTCPSession::Write(std::string const& data, int const& length) {
  const std::size_t total = ReplyLength(length, data.size());
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + limits_.write_deadline;
  std::size_t written = 0;
  int failure = 0;
  // Sent with the socket's own calls, never in Boost's non-blocking mode:
  // each send takes what the buffer has room for, and the wait for more
  // room is bounded by the write deadline. MSG_NOSIGNAL: a peer that reset
  // gives EPIPE here, not SIGPIPE to the application.
  {
    Lock lock(mutex_);
    phase_ = kWriting;
  }
  for (;;) {
    int fd;
    ssize_t sent = 0;
    {
      Lock lock(mutex_);
      if (!socket_.is_open()) {
        failure = EBADF;
        break;
      }
      if (written == total) break;
      fd = socket_.native_handle();
      sent = ::send(fd, data.data() + written, total - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0) failure = errno;
    }
    if (sent > 0) {
      written += static_cast<std::size_t>(sent);
      continue;
    }
    if (failure == EINTR) {
      failure = 0;
      continue;
    }
    if (failure != EAGAIN && failure != EWOULDBLOCK) break;
    failure = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Reply not written within %lld ms, closing",
              static_cast<long long>(limits_.write_deadline.count()));
      failure = ETIMEDOUT;
      break;
    }
    // Outside the mutex, so that the server can close the connection; a
    // descriptor closed meanwhile ends the wait and is found closed above.
    pollfd wait = {fd, POLLOUT, 0};
    ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), kWritePollSliceMs)));
  }
  int result = 0;
  if (failure != 0) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Write to socket failed! Error: [%s]",
            boost::system::error_code(failure, boost::system::system_category()).message().c_str());
    result = NET_SOCKET_FAILED;
  }
  End();
  return result;
}

void IncomingTCPSession::ShutDown() {
  Lock lock(mutex_);
  CloseLocked();
}

bool IncomingTCPSession::Leaving() {
  Lock lock(mutex_);
  return phase_ == kWriting || phase_ == kEnded;
}

void IncomingTCPSession::CloseLocked() {
  deadline_.cancel();
  if (!socket_.is_open()) return;
  boost::system::error_code error;
  socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
  if (error) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "TCP Socket shutdown error, possibly shutdown already!");
  socket_.close(error);
  if (error) KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "TCP Socket close error, possibly closed already!");
}

void IncomingTCPSession::FreeReplies() {
  std::string* text;
  char* buffer;
  {
    Lock lock(mutex_);
    text = string_reply_;
    buffer = binary_reply_;
    string_reply_ = nullptr;
    binary_reply_ = nullptr;
  }
  delete text;
  std::free(buffer);
}

void IncomingTCPSession::End() {
  bool tell;
  {
    Lock lock(mutex_);
    phase_ = kEnded;
    tell = !owner_told_;
    owner_told_ = true;
  }
  // The owner first, so that the session no longer counts against its
  // server's bound once the peer sees the connection end; and without the
  // mutex, since the owner's lock comes first.
  if (tell && owner_) owner_->SessionCompleted(handler_id_);
  ShutDown();
}

}  // namespace network_layer
}  // namespace kel_upnp
