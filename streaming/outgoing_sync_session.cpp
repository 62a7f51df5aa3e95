#include "streaming/outgoing_sync_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/kel_log.h"
#include "streaming/chunk_framing.h"
#include "streaming/detail/client_common.h"
#include "streaming/header_codec.h"
#include "streaming/streaming_manager.h"
#include "streaming/streaming_result.h"
#include "utils/http_parser.h"

namespace kel_upnp {
namespace streaming {

namespace {

using boost::asio::ip::tcp;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::STREAMING;

}  // namespace

// Counts a blocking call as inside the socket, so that a stop from another
// thread only shuts the socket down and leaves the close to the last call.
class OutgoingSyncSession::CallScope {
 public:
  // connected_ is set once and never cleared, so it alone would let a call in after the close. The
  // count rises under the same lock as the test, so a stop sees either no call or a counted one.
  explicit CallScope(OutgoingSyncSession& session) : session_(session) {
    std::lock_guard<std::mutex> lock(session_.mutex_);
    entered_ = session_.active_ && session_.connected_ && session_.socket_.is_open();
    if (entered_) ++session_.calls_in_flight_;
  }
  // While active_ holds, the socket stays open for the next call. Example: CloseConnection runs
  // with one reader inside, so the count is 1 and the socket is only shut down; the reader wakes,
  // the count falls to 0 and the close happens here.
  ~CallScope() {
    if (!entered_) return;
    std::lock_guard<std::mutex> lock(session_.mutex_);
    --session_.calls_in_flight_;
    if (!session_.active_ && session_.calls_in_flight_ == 0) session_.CloseSocketLocked();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  explicit operator bool() const { return entered_; }

 private:
  OutgoingSyncSession& session_;
  bool entered_ = false;
};

OutgoingSyncSession::OutgoingSyncSession(boost::asio::io_context& io, StreamingManager* manager,
                                         const SyncClientLimits& limits)
    : limits_(limits),
      io_(io),
      manager_(manager),
      resolver_(io),
      socket_(io),
      response_(new utils::HTTPInfo()) {
  std::memset(read_buffer_, 0, sizeof read_buffer_);
  request_text_.reserve(1024);
}

OutgoingSyncSession::~OutgoingSyncSession() {
  KEL_LOG(STREAMING, LEVEL_DEBUG, "~OutgoingSyncSession id [%d]", session_id_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (socket_.is_open()) ShutDownLocked();
}

void OutgoingSyncSession::SetClientHandlerId(const int& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  client_handler_id_ = id;
}

// Must not run on a thread the io_context needs for its handlers, or it blocks them and waits out
// the whole deadline.
int OutgoingSyncSession::Connect(const std::string& host, const int& port) {
  if (port < 0 || port > detail::kHighestPort) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Error: input string was not valid!");
    return STREAMING_BAD_PORT;
  }
  try {
    const std::string portText = std::to_string(port);
    // Held until the wait releases it, so neither handler gets past its own lock before Connect is
    // waiting, and no wake-up is lost.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!active_) return STREAMING_CONNECT_FAILED;
    if (connect_started_) {
      // One connection per session: a second call reports the first.
      return connected_ ? STREAMING_SUCCESS : STREAMING_CONNECT_FAILED;
    }
    connect_started_ = true;
    host_ = host;
    port_ = port;
    boost::shared_ptr<OutgoingSyncSession> self = shared_from_this();
    resolver_.async_resolve(
        tcp::v4(), host_, portText, detail::ClientResolveFlags(host_),
        [self](const boost::system::error_code& error, const tcp::resolver::results_type& results) {
          self->HandleResolve(error, results);
        });
    // A fixed time point, so spurious wake-ups do not lengthen the wait. The log cuts to whole
    // seconds: a wait of 1500 ms is logged as 1.
    const auto deadline = std::chrono::steady_clock::now() + limits_.connectWait;
    KEL_LOG(STREAMING, LEVEL_VERBOSE, "Sleeping for %d sec",
            static_cast<int>(
                std::chrono::duration_cast<std::chrono::seconds>(limits_.connectWait).count()));
    if (!resolve_complete_condition_.wait_until(lock, deadline,
                                                [this] { return resolve_complete_; })) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Error: timed_wait failed!");
      // Abandoned for good: the pending completions find it finished and the
      // socket closed, so nothing connects it later.
      resolver_.cancel();
      boost::system::error_code ignored;
      socket_.close(ignored);
      FinishConnectLocked();
      return STREAMING_CONNECT_FAILED;
    }
    if (connected_) {
      KEL_LOG(STREAMING, LEVEL_VERBOSE, "Socket connected");
      return STREAMING_SUCCESS;
    }
    KEL_LOG(STREAMING, LEVEL_ERROR, "Error: connect failed!");
  } catch (const std::exception& e) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", e.what());
  }
  return STREAMING_CONNECT_FAILED;
}

void OutgoingSyncSession::HandleResolve(const boost::system::error_code& error,
                                        const tcp::resolver::results_type& results) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without this test a late result would revive an abandoned session, since async_connect opens a
  // closed socket by itself. The lock is held until the connect has started, so a stop comes
  // either before this test or after the start, where closing the socket cancels the connect.
  if (resolve_complete_) return;  // abandoned or stopped meanwhile
  if (error || results.empty()) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Resolve error [%s]", error.message().c_str());
    FinishConnectLocked();
    return;
  }
  KEL_LOG(STREAMING, LEVEL_VERBOSE, "Invoking Sync Connect on socket");
  boost::shared_ptr<OutgoingSyncSession> self = shared_from_this();
  // Only the first address is tried.
  socket_.async_connect(results.begin()->endpoint(),
                        [self](const boost::system::error_code& e) { self->HandleConnect(e); });
}

void OutgoingSyncSession::HandleConnect(const boost::system::error_code& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closing the socket does not recall a completion already queued, so even a success can arrive
  // after the attempt was given up.
  if (resolve_complete_) return;  // abandoned: the socket is closed already
  if (error) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", error.message().c_str());
    boost::system::error_code ignored;
    socket_.close(ignored);
  } else {
    KEL_LOG(STREAMING, LEVEL_VERBOSE, "Sync Connect success");
    connected_ = true;
    native_handle_ = socket_.native_handle();
  }
  FinishConnectLocked();
}

// resolve_complete_ means that the whole attempt is over, by success, failure, timeout or stop,
// and not just the resolution; connected_ holds the outcome.
void OutgoingSyncSession::FinishConnectLocked() {
  resolve_complete_ = true;
  KEL_LOG(STREAMING, LEVEL_VERBOSE, "resolve_complete_condition_ notifying condition");
  resolve_complete_condition_.notify_all();
}

int OutgoingSyncSession::Write(const ReqHeaderInfo* header) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (head_taken_) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Request already sent on session %d!", session_id_);
      return STREAMING_FAILURE;
    }
    // Built afresh each time, so that no head goes out twice, and one that
    // was refused or came before the connection leaves nothing behind.
    std::string text;
    text.reserve(1024);
    if (FormReqHeader(header, text) != 0) return STREAMING_FAILURE;
    if (!connected_) return STREAMING_SUCCESS;
    request_text_.swap(text);
    request_type_ = header->request_type;
    chunked_ = header->http_version == HTTP_VERSION_1_1 && IsChunked(header->transfer_encoding);
    head_taken_ = true;
  }
  CallScope scope(*this);
  boost::system::error_code error = boost::asio::error::not_connected;
  if (scope) boost::asio::write(socket_, boost::asio::buffer(request_text_), error);
  if (error) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Write to socket failed! Error: [%s]",
            error.message().c_str());
    return STREAMING_SOCKET_FAILED;
  }
  return STREAMING_SUCCESS;
}

// Sends the caller's bytes directly, or a framed copy when chunked_ is set. An unframed piece of
// length 0 succeeds on a live connection without touching the socket.
int OutgoingSyncSession::Write(void* data, const std::uint32_t& length, const bool& last) {
  bool chunked = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    chunked = chunked_;
  }
  char* framed = nullptr;
  std::uint32_t size = length;
  if (chunked) {
    std::uint32_t capacity = 0;
    if (CalculateChunkedBufferLength(length, last, capacity) == 0) {
      // At least 1 byte, since malloc(0) may return null, which the check below would take for a
      // failed allocation.
      framed = static_cast<char*>(std::malloc(std::max<std::uint32_t>(capacity, 1)));
    }
    if (framed == nullptr || FormChunkedBody(framed, capacity, static_cast<const char*>(data),
                                             length, last, size) != 0) {
      std::free(framed);
      KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
      return Fail(STREAMING_ALLOC_FAILURE);
    }
  }
  boost::system::error_code error;
  {
    CallScope scope(*this);
    if (!scope) {
      error = boost::asio::error::not_connected;
    } else if (size > 0) {
      boost::asio::write(socket_, boost::asio::buffer(framed != nullptr ? framed : data, size),
                         error);
    }
  }
  std::free(framed);
  if (error) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Write to socket failed! Error: [%s]",
            error.message().c_str());
    return STREAMING_SOCKET_FAILED;
  }
  return STREAMING_SUCCESS;
}

bool OutgoingSyncSession::Parse(char* data, std::uint32_t length) {
  try {
    // Kept until the head is complete, to find what followed an interim head.
    if (response_->GetStatus() < utils::HEAD_COMPLETE) head_bytes_.append(data, length);
  } catch (const std::bad_alloc&) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
    return false;
  }
  utils::HTTPParser::Limits parserLimits;
  parserLimits.maxHeadLength = limits_.maxHeadLength;
  const utils::FeedResult fed = utils::HTTPParser::Feed(data, length, response_, parserLimits);
  if (fed.outcome == utils::FeedResult::kError) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Parsing Failure!");
    return false;
  }
  // What is kept is then what came after the head.
  if (fed.headEnd != 0) head_bytes_.erase(0, head_bytes_.size() - length + fed.headEnd);
  return true;
}

int OutgoingSyncSession::ReadHeader(ResHeaderInfo** header, void** body, std::uint32_t& length,
                                    bool& complete) {
  *header = nullptr;
  *body = nullptr;
  length = 0;
  complete = false;
  std::string pending;
  if (continue_received_) {
    // The final head is parsed from scratch, beginning with whatever came
    // after the interim one.
    continue_received_ = false;
    header_parsed_ = false;
    response_->CleanInfo();
    pending.swap(head_bytes_);
    if (!pending.empty() && !Parse(&pending[0], static_cast<std::uint32_t>(pending.size()))) {
      return Fail(STREAMING_BAD_RESPONSE);
    }
  }
  CallScope scope(*this);
  for (;;) {
    if (response_->GetStatus() >= utils::HEAD_COMPLETE) {
      header_parsed_ = true;
      ResHeaderInfo* record = FormResponseHeaderInfo(response_);
      if (record == nullptr) {
        KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
        return Fail(STREAMING_ALLOC_FAILURE);
      }
      const std::uint32_t status = record->status_code;
      *header = record;
      if (status == 100) {
        // The caller sends its body now; what followed stays for the final head.
        continue_received_ = true;
        complete = true;
        return STREAMING_SUCCESS;
      }
      // What came after the head in the reads that completed it.
      std::string rest;
      rest.swap(head_bytes_);
      utils::HTTPRequest requestType;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requestType = request_type_;
      }
      unsigned bodyLength = 0;
      char* bytes = response_->GetBody(bodyLength);
      if (requestType == utils::HTTP_HEAD || detail::HasNoBody(status)) {
        // Whatever follows such a head is no body of it.
        std::free(bytes);
        complete = true;
        return STREAMING_SUCCESS;
      }
      std::string ignored;
      if (response_->GetHeaderValue("Content-Length", ignored) != 0 &&
          response_->GetHeaderValue("Transfer-Encoding", ignored) != 0) {
        // Neither framing: the body is every byte until the stream ends,
        // which the parser does not keep.
        std::free(bytes);
        to_end_ = true;
        if (!rest.empty()) {
          *body = std::malloc(rest.size());
          if (*body == nullptr) {
            FreeResponseHeader(record);
            *header = nullptr;
            KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
            return Fail(STREAMING_ALLOC_FAILURE);
          }
          std::memcpy(*body, rest.data(), rest.size());
          length = static_cast<std::uint32_t>(rest.size());
        }
        return STREAMING_SUCCESS;
      }
      *body = bytes;
      length = bodyLength;
      complete = response_->GetState() == utils::MESSAGE_COMPLETE;
      return STREAMING_SUCCESS;
    }
    std::memset(read_buffer_, 0, sizeof read_buffer_);
    boost::system::error_code error = boost::asio::error::not_connected;
    std::size_t got = 0;
    if (scope) got = socket_.read_some(boost::asio::buffer(read_buffer_), error);
    if (error || got == 0) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "[OutgoingSyncSession] read_some failed! ec = [%s]",
              error.message().c_str());
      return STREAMING_SOCKET_FAILED;
    }
    if (!Parse(read_buffer_, static_cast<std::uint32_t>(got))) return Fail(STREAMING_BAD_RESPONSE);
  }
}

int OutgoingSyncSession::ReadData(void** data, std::uint32_t& length, bool& complete) {
  *data = nullptr;
  length = 0;
  complete = false;
  std::memset(read_buffer_, 0, sizeof read_buffer_);
  boost::system::error_code error = boost::asio::error::not_connected;
  std::size_t got = 0;
  {
    CallScope scope(*this);
    if (scope) got = socket_.read_some(boost::asio::buffer(read_buffer_), error);
  }
  if (to_end_ && error == boost::asio::error::eof) {
    // The end of the stream is the end of such a body.
    complete = true;
    return STREAMING_SUCCESS;
  }
  if (error || got == 0) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Error: Socket read failed! Error Code [%s]",
            error.message().c_str());
    return STREAMING_SOCKET_FAILED;
  }
  if (to_end_) {
    *data = std::malloc(got);
    if (*data == nullptr) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
      return Fail(STREAMING_ALLOC_FAILURE);
    }
    std::memcpy(*data, read_buffer_, got);
    length = static_cast<std::uint32_t>(got);
    return STREAMING_SUCCESS;
  }
  if (!Parse(read_buffer_, static_cast<std::uint32_t>(got))) return Fail(STREAMING_BAD_RESPONSE);
  unsigned bodyLength = 0;
  *data = response_->GetBody(bodyLength);
  length = bodyLength;
  complete = response_->GetState() == utils::MESSAGE_COMPLETE;
  return STREAMING_SUCCESS;
}

// mutex_ is free again before the manager is called: the manager closes the session, and
// CloseConnection locks the same mutex.
int OutgoingSyncSession::Fail(int result) {
  ShutDown();
  CompleteSession();
  return result;
}

void OutgoingSyncSession::CompleteSession() {
  bool active = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    active = active_;
  }
  if (active) manager_->ClientSessionCompleted(session_id_);
}

void OutgoingSyncSession::CloseConnection() {
  KEL_LOG(STREAMING, LEVEL_DEBUG, "closing OutgoingSyncSession id [%d]", session_id_);
  std::lock_guard<std::mutex> lock(mutex_);
  // Also true when no connect was ever started. The socket can be closed without a look at
  // calls_in_flight_, because CallScope lets no call in before connected_ is set.
  if (!resolve_complete_) {
    KEL_LOG(STREAMING, LEVEL_VERBOSE, "invoking resolver.cancel()");
    resolver_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    FinishConnectLocked();
  }
  // Cleared in the same hold of the lock as the shutdown, so a call that leaves afterwards knows
  // that it has to close the socket.
  active_ = false;
  ShutDownLocked();
}

void OutgoingSyncSession::ShutDown() {
  std::lock_guard<std::mutex> lock(mutex_);
  ShutDownLocked();
}

void OutgoingSyncSession::ShutDownLocked() {
  KEL_LOG(STREAMING, LEVEL_DEBUG, "Closing socket OutgoingSyncSession id [%d]", session_id_);
  // A shutdown keeps the descriptor number taken while a thread may still be reading from it; a
  // close would free it for reuse. Failure here is only logged, and the close below still goes
  // ahead.
  if (!socket_.is_open() || native_handle_ < 0 || ::shutdown(native_handle_, SHUT_RDWR) != 0) {
    KEL_LOG(STREAMING, LEVEL_ERROR,
            "OutgoingSyncSession Socket shutdown error, possibly shutdown already!");
  }
  // A call blocked in the socket wakes from the shutdown; the last one out
  // closes it.
  if (calls_in_flight_ == 0) CloseSocketLocked();
}

void OutgoingSyncSession::CloseSocketLocked() {
  if (!socket_.is_open()) return;
  boost::system::error_code error;
  socket_.close(error);
  // Reset even when close reports an error: the number may by then belong to another descriptor,
  // which a later shutdown must not touch.
  native_handle_ = -1;
  if (error) KEL_LOG(STREAMING, LEVEL_ERROR, "Error [%s] in closing sync socket!",
                     error.message().c_str());
  KEL_LOG(STREAMING, LEVEL_DEBUG, "sync socket closed");
}

}  // namespace streaming
}  // namespace kel_upnp
