#include "streaming/outgoing_session.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "log/kel_log.h"
#include "streaming/chunk_framing.h"
#include "streaming/detail/client_common.h"
#include "streaming/detail/piece_pool.h"
#include "streaming/header_codec.h"
#include "streaming/streaming_manager.h"
#include "streaming/streaming_result.h"

namespace kel_upnp {
namespace streaming {

namespace {

using boost::asio::ip::tcp;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::STREAMING;

// Interim responses that a request not waiting for "100 Continue" never
// reports: the final response follows them on the same connection.
bool IsSkippedInterim(unsigned status, bool waitingForContinue) {
  return utils::IsInterimStatus(static_cast<int>(status)) && !(status == 100 && waitingForContinue);
}

}  // namespace

boost::shared_ptr<OutgoingSession> OutgoingSession::Create(boost::asio::io_context& io,
                                                           ClientAppCallbacks* callbacks,
                                                           StreamingManager* manager,
                                                           const ClientLimits& limits) {
  // Pages of its own: only what a head read fills becomes resident.
  char* buffer = detail::MapBlock(limits.readBufferSize);
  if (buffer == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
    Free(callbacks);
    return boost::shared_ptr<OutgoingSession>();
  }
  try {
    return boost::shared_ptr<OutgoingSession>(
        new OutgoingSession(io, callbacks, manager, limits, buffer));
  } catch (const std::exception& e) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", e.what());
    detail::UnmapBlock(buffer, limits.readBufferSize);
    Free(callbacks);
    return boost::shared_ptr<OutgoingSession>();
  }
}

OutgoingSession::OutgoingSession(boost::asio::io_context& io, ClientAppCallbacks* callbacks,
                                 StreamingManager* manager, const ClientLimits& limits,
                                 char* buffer)
    : limits_(limits),
      callbacks_(callbacks),
      io_(io),
      manager_(manager),
      strand_(io.get_executor()),
      socket_(io),
      pieceTimer_(io),
      readBuffer_(buffer),
      response_(new utils::HTTPInfo()),
      pieces_(detail::PiecePool::Instance().Open()) {
  NoteReceived();
  requestText_.reserve(1024);
}

OutgoingSession::~OutgoingSession() {
  KEL_LOG(STREAMING, LEVEL_DEBUG, "~OutgoingSession, client_handler_id_=[%d] session_id_=[%d]",
          client_handler_id_.load(), session_id_);
  ShutDown();
  for (const PendingWrite& write : writes_) FreeWrite(write);
  Free(callbacks_);
  detail::UnmapBlock(readBuffer_, limits_.readBufferSize);
  Free(piece_);
  detail::PiecePool::Instance().Close(pieces_);
}

void OutgoingSession::SetPeer(const std::string& host, int port) {
  host_ = host;
  port_ = port;
}

void OutgoingSession::SetSessionId(int id) {
  session_id_ = id;
  KEL_LOG(STREAMING, LEVEL_DEBUG, "OutgoingSession, client_handler_id_=[%d] session_id_=[%d]",
          client_handler_id_.load(), session_id_);
}

int OutgoingSession::Connect() {
  if (port_ < 0 || port_ > detail::kHighestPort) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Error: input string was not valid!");
    return STREAMING_BAD_PORT;
  }
  try {
    const std::string portText = std::to_string(port_);
    tcp::resolver resolver(io_);
    boost::system::error_code error;
    // Blocks the calling thread until the lookup ends, and asks for IPv4 addresses only. This
    // overload reports a failed lookup through `error`; the catch below is for what still throws,
    // such as a failed allocation.
    const tcp::resolver::results_type results =
        resolver.resolve(tcp::v4(), host_, portText, detail::ClientResolveFlags(host_), error);
    if (error) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", error.message().c_str());
      return STREAMING_CONNECT_FAILED;
    }
    for (const auto& entry : results) endpoints_.push_back(entry.endpoint());
  } catch (const std::exception& e) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", e.what());
    return STREAMING_CONNECT_FAILED;
  }
  if (endpoints_.empty()) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Error: connect failed for all endpoints!");
    return STREAMING_CONNECT_FAILED;
  }
  // Every socket operation runs in the strand, where the completions are.
  boost::shared_ptr<OutgoingSession> self = shared_from_this();
  boost::asio::post(strand_, [self] { self->StartConnect(); });
  return STREAMING_SUCCESS;
}

void OutgoingSession::StartConnect() {
  if (!active_) return;
  boost::shared_ptr<OutgoingSession> self = shared_from_this();
  // The index moves on before the result is known, and OnConnect compares it with the list size.
  // With two addresses, the first failure sees 1 < 2 and tries again, and the second sees 2 and
  // gives up. Connect has made sure that there is at least one address.
  socket_.async_connect(endpoints_[nextEndpoint_++],
                        boost::asio::bind_executor(strand_, [self](const boost::system::error_code& e) {
                          self->OnConnect(e);
                        }));
}

void OutgoingSession::OnConnect(const boost::system::error_code& error) {
  if (!active_) return;
  if (error) {
    if (nextEndpoint_ < endpoints_.size()) {
      boost::system::error_code closeError;
      socket_.close(closeError);
      if (closeError) KEL_LOG(STREAMING, LEVEL_ERROR, "Error in closing TCP socket!");
      StartConnect();
      return;
    }
    KEL_LOG(STREAMING, LEVEL_ERROR, "Error: %s", error.message().c_str());
    ShutDown();
    NotifyException(SOCKET_CLOSED);
    return;
  }
  boost::system::error_code optionError;
  socket_.set_option(tcp::no_delay(true), optionError);
  if (optionError) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Set option failed for no delay %s",
            optionError.message().c_str());
  }
  connected_ = true;
  // Reads first take what the socket holds without a trip through the
  // reactor; asynchronous operations are unaffected.
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  StartWrite();
}

int OutgoingSession::RegisterWrite(const ReqHeaderInfo* header) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return STREAMING_NO_SUCH_SESSION;
    if (requestRegistered_) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Request already sent on session %d!", session_id_);
      return STREAMING_FAILURE;
    }
    if (FormReqHeader(header, requestText_) != 0) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Failed to form request header!");
      return STREAMING_FAILURE;
    }
    const utils::HTTPRequest type = header->request_type;
    // The queued write points into requestText_ itself, not at a copy. The string must therefore
    // stay unchanged until the write is done, which holds because requestRegistered_ turns away a
    // second head.
    if (!Enqueue(PendingWrite{&requestText_[0], static_cast<std::uint32_t>(requestText_.size()),
                              nullptr, 0, false, false, true})) {
      requestText_.clear();
      KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
      return STREAMING_ALLOC_FAILURE;
    }
    requestRegistered_ = true;
    requestType_ = type;
    // Chunked coding exists only from HTTP/1.1 on, so pieces of an older-version request go out
    // unframed even if the header names it.
    chunked_ = header->http_version == HTTP_VERSION_1_1 && IsChunked(header->transfer_encoding);
    expect_ = header->expect != nullptr;
    // GET and HEAD carry no body; with Expect the interim reply is read
    // before the body goes out.
    noBody_ = type == utils::HTTP_GET || type == utils::HTTP_HEAD;
    readAfterHead_ = expect_ || noBody_;
  }
  KickWrites();
  return STREAMING_SUCCESS;
}

int OutgoingSession::RegisterWrite(void* data, std::uint32_t length, bool last) {
  PendingWrite write{static_cast<char*>(data), length, data, length, false, last, false};
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return STREAMING_NO_SUCH_SESSION;
    // Frame changes `write` in place, so it has to run before Enqueue stores a copy. Both happen
    // under one lock, which keeps pieces in the order in which they were registered.
    queued = (!chunked_ || Frame(write)) && Enqueue(write);
  }
  if (!queued) {
    // The piece stays the caller's; the session ends without a callback.
    KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
    // This may be an application thread, so the socket is closed by a post to the strand and not
    // directly.
    ShutDownSoon();
    CompleteSession();
    return STREAMING_ALLOC_FAILURE;
  }
  KickWrites();
  return STREAMING_SUCCESS;
}

bool OutgoingSession::Frame(PendingWrite& write) {
  std::uint32_t capacity = 0;
  if (CalculateChunkedBufferLength(write.callerLength, write.last, capacity) != 0) return false;
  // Asks for at least one byte, because malloc(0) may return NULL and would then look like a
  // shortage of memory.
  char* framed = static_cast<char*>(std::malloc(std::max<std::uint32_t>(capacity, 1)));
  std::uint32_t size = 0;
  if (framed == nullptr ||
      FormChunkedBody(framed, capacity, static_cast<const char*>(write.callerData),
                      write.callerLength, write.last, size) != 0) {
    std::free(framed);
    return false;
  }
  // Only the wire bytes are replaced. callerData and callerLength keep describing the caller's
  // piece, so the sent notification reports the caller's count without the chunk framing, and a
  // last piece can still be freed.
  write.bytes = framed;
  write.size = size;
  write.framed = true;
  return true;
}

bool OutgoingSession::Enqueue(const PendingWrite& write) {
  try {
    writes_.push_back(write);
    return true;
  } catch (const std::bad_alloc&) {
    // Only the framing buffer is released; callerData is left alone because the piece has not
    // passed to the session.
    if (write.framed) std::free(write.bytes);
    return false;
  }
}

void OutgoingSession::KickWrites() {
  boost::shared_ptr<OutgoingSession> self = shared_from_this();
  boost::asio::post(strand_, [self] { self->StartWrite(); });
}

void OutgoingSession::StartWrite() {
  // Allows one write at a time, since overlapping async_write calls on a socket could mix their
  // bytes. A call turned away here loses nothing: OnConnect and OnWrite call again, and the queue
  // keeps its entries.
  if (writeInFlight_ || !connected_ || !active_ || ended_) return;
  PendingWrite write;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writes_.empty()) return;
    // The entry is copied but stays in the queue until OnWrite removes it, so the destructor can
    // still release it if the completion never runs.
    write = writes_.front();
  }
  writeInFlight_ = true;
  boost::shared_ptr<OutgoingSession> self = shared_from_this();
  boost::asio::async_write(
      socket_, boost::asio::buffer(write.bytes, write.size),
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& e, std::size_t n) {
        self->OnWrite(e, n);
      }));
}

void OutgoingSession::OnWrite(const boost::system::error_code& error, std::size_t) {
  PendingWrite write;
  bool readAfterHead = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    write = writes_.front();
    writes_.pop_front();
    readAfterHead = readAfterHead_;
    // A GET or HEAD has no last piece, so its head ends the sending. TakeHeadBytes relies on this:
    // a 100 to a GET with Expect is dropped, whereas reporting it would leave the session waiting
    // for a last piece that never comes.
    if (write.head && noBody_) bodyDone_ = true;
    if (!write.head && write.last) bodyDone_ = true;
  }
  writeInFlight_ = false;
  // Runs before the early returns, so that a write ended by a close is released too.
  FreeWrite(write);
  if (!active_ || ended_) return;
  if (error) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Error: %s", error.message().c_str());
    ShutDown();
    NotifyException(SOCKET_CLOSED);
    return;
  }
  // A head whose reply is read at once gives no sent notification; the response itself is the next
  // event. Otherwise a count of 0 tells the application that the head is out.
  if (write.head) {
    if (readAfterHead) {
      StartHeadRead();
    } else {
      NotifySent(0);
    }
  } else {
    NotifySent(write.callerLength);
    // The sent callback may have closed the session, so the flags are tested again before the read
    // side starts.
    if (write.last && active_ && !ended_) StartHeadRead();
  }
  StartWrite();
}

void OutgoingSession::FreeWrite(const PendingWrite& write) {
  if (write.framed) std::free(write.bytes);
  // A last piece became the session's when it was queued.
  if (write.last) std::free(write.callerData);
}

void OutgoingSession::StartHeadRead() {
  if (!active_ || ended_) return;
  if (readPhase_ != ReadPhase::kIdle && readPhase_ != ReadPhase::kAfterInterim) return;
  std::string rest;
  if (readPhase_ == ReadPhase::kAfterInterim) {
    // The final response is parsed from scratch, beginning with whatever
    // followed the interim head.
    response_->CleanInfo();
    rest.swap(interimRest_);
  }
  readPhase_ = ReadPhase::kHead;
  // Body bytes of the head's packet go straight into the first piece.
  if (!TakePiece(false)) return;
  response_->SetBodyBlock(piece_, limits_.readBufferSize);
  if (!rest.empty()) {
    std::memcpy(readBuffer_, rest.data(), rest.size());
    TakeHeadBytes(readBuffer_, static_cast<std::uint32_t>(rest.size()));
    return;
  }
  ReadHead();
}

void OutgoingSession::ReadHead() {
  boost::shared_ptr<OutgoingSession> self = shared_from_this();
  socket_.async_read_some(
      boost::asio::buffer(readBuffer_, limits_.readBufferSize),
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& e, std::size_t n) {
        self->OnHeadBytes(e, n);
      }));
}

void OutgoingSession::OnHeadBytes(const boost::system::error_code& error, std::size_t bytes) {
  if (!active_ || ended_) return;
  if (error || bytes == 0) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception: %s", error.message().c_str());
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception 1: SOCKET_CLOSED");
    ShutDown();
    NotifyException(SOCKET_CLOSED);
    return;
  }
  NoteReceived();
  TakeHeadBytes(readBuffer_, static_cast<std::uint32_t>(bytes));
}

void OutgoingSession::NoteReceived() {
  lastReceived_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
}

void OutgoingSession::TakeHeadBytes(char* data, std::uint32_t length) {
  utils::HTTPParser::Limits parserLimits;
  parserLimits.maxHeadLength = limits_.maxHeadLength;
  for (;;) {
    const utils::FeedResult fed = utils::HTTPParser::Feed(data, length, response_, parserLimits);
    if (fed.outcome == utils::FeedResult::kError) {
      KEL_LOG(STREAMING, LEVEL_ERROR, "Parsing Failure!");
      ShutDown();
      NotifyException(PARSING_FAILURE);
      return;
    }
    if (response_->GetStatus() != utils::HEAD_COMPLETE) {
      ReadHead();
      return;
    }
    char* const rest = data + fed.headEnd;
    const std::uint32_t restLength = length - fed.headEnd;
    const unsigned status = static_cast<unsigned>(response_->GetStatusCode());
    bool waitingForContinue = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waitingForContinue = expect_ && !bodyDone_;
    }
    if (IsSkippedInterim(status, waitingForContinue)) {
      // Nobody waits for it: read on, the final response may follow in this
      // very packet.
      response_->CleanInfo();
      response_->SetBodyBlock(piece_, limits_.readBufferSize);
      if (restLength == 0) {
        ReadHead();
        return;
      }
      data = rest;
      length = restLength;
      continue;
    }
    OnHeadComplete(rest, restLength);
    return;
  }
}

void OutgoingSession::OnHeadComplete(char* rest, std::uint32_t restLength) {
  ResHeaderInfo* header = FormResponseHeaderInfo(response_);
  if (header == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
    ShutDown();
    NotifyException(ALLOC_FAILURE);
    return;
  }
  const unsigned status = header->status_code;
  if (status == 100) {
    // The application sends its body now; the final response is read once
    // the last piece is written.
    try {
      interimRest_.assign(rest, restLength);
    } catch (const std::bad_alloc&) {
      FreeResponseHeader(header);
      KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
      ShutDown();
      NotifyException(ALLOC_FAILURE);
      return;
    }
    readPhase_ = ReadPhase::kAfterInterim;
    NotifyResponse(header, nullptr, 0, true, false);
    return;
  }
  utils::HTTPRequest requestType;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requestType = requestType_;
  }
  std::string ignored;
  const bool headRequest = requestType == utils::HTTP_HEAD;
  const bool hasLength = response_->GetHeaderValue("Content-Length", ignored) == 0;
  const bool hasChunks = response_->GetHeaderValue("Transfer-Encoding", ignored) == 0;
  framing_ = hasChunks ? Framing::kChunked : Framing::kLength;
  if (!hasLength && !hasChunks && !headRequest && !detail::HasNoBody(status)) framing_ = Framing::kToEnd;

  void* body = nullptr;
  unsigned bodyLength = 0;
  bool complete = false;
  if (headRequest || detail::HasNoBody(status)) {
    // Whatever follows such a head is no body of it, whatever the head names.
    complete = true;
  } else if (framing_ == Framing::kToEnd) {
    std::memcpy(piece_, rest, restLength);
    bodyLength = restLength;
  } else {
    bodyLength = response_->BodyBlockLength();
    complete = response_->GetState() == utils::MESSAGE_COMPLETE;
  }
  response_->SetBodyBlock(nullptr, 0);
  if (bodyLength > 0) body = HandPieceOver();
  if (framing_ == Framing::kLength && !complete) {
    bodyRemaining_ = response_->GetContentLength() - bodyLength;
  }
  if (complete) {
    ShutDown();
    NotifyResponse(header, body, bodyLength, true, true);
    return;
  }
  readPhase_ = ReadPhase::kBody;
  NotifyResponse(header, body, bodyLength, false, false);
  StartBodyRead();
}

// Gives the full size of the current piece, not what is missing from it; ReadBody subtracts
// filled_. The value holds still during a piece, because bodyRemaining_ changes only in
// DeliverPiece. With 800,000 bytes left and the default buffer of 524,288, the pieces are 524,288
// and then 275,712 bytes.
std::uint32_t OutgoingSession::BodyReadWanted() const {
  if (framing_ == Framing::kLength) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(limits_.readBufferSize, bodyRemaining_));
  }
  return limits_.readBufferSize;
}

bool OutgoingSession::TakePiece(bool mayWait) {
  if (piece_ != nullptr) return true;
  std::function<void()> resume;
  if (mayWait) {
    // Runs on the thread that gives a block back: only posts.
    boost::weak_ptr<OutgoingSession> weak = shared_from_this();
    resume = [weak] {
      boost::shared_ptr<OutgoingSession> self = weak.lock();
      if (self) boost::asio::post(self->strand_, [self] { self->StartBodyRead(); });
    };
  }
  bool waiting = false;
  piece_ = detail::PiecePool::Instance().Take(pieces_, limits_.readBufferSize, std::move(resume),
                                              waiting);
  if (piece_ != nullptr || waiting) return piece_ != nullptr;
  KEL_LOG(STREAMING, LEVEL_ERROR, "Alloc Failure!");
  ShutDown();
  NotifyException(ALLOC_FAILURE);
  return false;
}

void* OutgoingSession::HandPieceOver() {
  void* data = piece_;
  piece_ = nullptr;
  return data;
}

void OutgoingSession::StartBodyRead() {
  if (!active_ || ended_) return;
  // With the pieces of every download in flight at their bound, the next
  // read waits for a block to come back.
  if (!TakePiece(true)) return;
  if (framing_ != Framing::kToEnd) response_->SetBodyBlock(piece_, limits_.readBufferSize);
  filled_ = 0;
  intervalPassed_ = false;
  pieceCancelled_ = false;
  pieceStart_ = std::chrono::steady_clock::now();
  // One timer serves piece after piece: armed for this piece unless it is
  // already running, in which case it moves on to this piece when it fires.
  if (!pieceTimerArmed_) ArmPieceTimer();
  ReadBody();
}

void OutgoingSession::ArmPieceTimer() {
  pieceTimerArmed_ = true;
  boost::shared_ptr<OutgoingSession> self = shared_from_this();
  pieceTimer_.expires_at(pieceStart_ + limits_.pieceInterval);
  pieceTimer_.async_wait(boost::asio::bind_executor(
      strand_, [self](const boost::system::error_code& e) { self->OnPieceTimer(e); }));
}

void OutgoingSession::ReadBody() {
  if (inlineReads_ < kInlineReads) {
    // What the socket holds already is taken at once.
    ++inlineReads_;
    boost::system::error_code error;
    const std::size_t bytes = socket_.read_some(
        boost::asio::buffer(piece_ + filled_, BodyReadWanted() - filled_), error);
    if (error != boost::asio::error::would_block) {
      OnBodyBytes(error, bytes);
      return;
    }
  }
  inlineReads_ = 0;
  boost::shared_ptr<OutgoingSession> self = shared_from_this();
  socket_.async_read_some(
      boost::asio::buffer(piece_ + filled_, BodyReadWanted() - filled_),
      boost::asio::bind_executor(strand_, [self](const boost::system::error_code& e, std::size_t n) {
        self->OnBodyBytes(e, n);
      }));
}

void OutgoingSession::OnPieceTimer(const boost::system::error_code& error) {
  pieceTimerArmed_ = false;
  if (error || !active_ || ended_ || readPhase_ != ReadPhase::kBody) return;
  if (std::chrono::steady_clock::now() < pieceStart_ + limits_.pieceInterval) {
    // Armed for an earlier piece.
    ArmPieceTimer();
    return;
  }
  intervalPassed_ = true;
  // Hand over what the read holds now. A pending write would be cancelled
  // too, so then the next bytes to arrive end the read instead.
  if (filled_ > 0 && !writeInFlight_ && !pieceCancelled_) {
    pieceCancelled_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
}

void OutgoingSession::OnBodyBytes(const boost::system::error_code& error, std::size_t bytes) {
  if (!active_ || ended_) return;
  const bool handedOver = pieceCancelled_ && error == boost::asio::error::operation_aborted;
  const bool socketEnded = error && !handedOver;
  if (bytes > 0) {
    NoteReceived();
    if (framing_ == Framing::kToEnd) {
      filled_ += static_cast<std::uint32_t>(bytes);
    } else {
      // Parsed as it comes, so that the end of the body is seen at once; the
      // parser packs the body bytes in place, dropping chunk framing.
      const unsigned count = static_cast<unsigned>(bytes);
      if (utils::HTTPParser::Feed(piece_ + filled_, count, response_).outcome ==
          utils::FeedResult::kError) {
        KEL_LOG(STREAMING, LEVEL_ERROR, "Parsing Failure!");
        ShutDown();
        NotifyException(PARSING_FAILURE);
        return;
      }
      filled_ = response_->BodyBlockLength();
    }
  }
  KEL_LOG(STREAMING, LEVEL_VERBOSE, "received data bytes_read = [%u]", filled_);
  const bool full = filled_ == BodyReadWanted();
  const bool chunksEnded = framing_ != Framing::kToEnd && response_->GetState() == utils::MESSAGE_COMPLETE;
  const bool due = (intervalPassed_ || pieceCancelled_) && filled_ > 0;
  if (!socketEnded && !full && !chunksEnded && !due) {
    ReadBody();
    return;
  }
  DeliverPiece(socketEnded, error == boost::asio::error::eof);
}

void OutgoingSession::DeliverPiece(bool socketEnded, bool endOfStream) {
  // The block read into is the piece handed on; an empty one stays for the
  // next read.
  const unsigned length = filled_;
  response_->SetBodyBlock(nullptr, 0);
  void* const data = length > 0 ? HandPieceOver() : nullptr;
  filled_ = 0;
  bool last = false;
  if (framing_ == Framing::kToEnd) {
    last = endOfStream;
  } else {
    last = response_->GetState() == utils::MESSAGE_COMPLETE;
    if (framing_ == Framing::kLength) bodyRemaining_ -= length;
  }
  if (last) {
    ShutDown();
    NotifyPayload(data, length, true);
    return;
  }
  if (socketEnded) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Exception 2: SOCKET_CLOSED");
    ShutDown();
    if (length > 0) NotifyPayload(data, length, false);
    NotifyException(SOCKET_CLOSED);
    return;
  }
  NotifyPayload(data, length, false);
  StartBodyRead();
}

void OutgoingSession::NotifyException(HTTPException code) {
  if (!active_ || ended_) return;
  ended_ = true;
  callbacks_->ClientExceptionNotification(client_handler_id_, session_id_, code);
  CompleteSession();
}

void OutgoingSession::NotifyResponse(ResHeaderInfo* header, void* body, std::uint32_t length,
                                     bool complete, bool terminal) {
  if (!active_ || ended_) {
    FreeResponseHeader(header);
    Free(body);
    return;
  }
  if (terminal) ended_ = true;
  callbacks_->HTTPResponseReceived(client_handler_id_, session_id_, header, body, length,
                                   complete);
  if (terminal) CompleteSession();
}

void OutgoingSession::NotifyPayload(void* data, std::uint32_t length, bool last) {
  if (!active_ || ended_) {
    Free(data);
    return;
  }
  if (last) ended_ = true;
  callbacks_->ClientPayloadReceived(client_handler_id_, session_id_, data, length, last);
  if (last) CompleteSession();
}

void OutgoingSession::NotifySent(std::uint32_t bytes) {
  if (!active_ || ended_) return;
  callbacks_->POSTClientPayloadSent(client_handler_id_, session_id_, bytes);
}

void OutgoingSession::CompleteSession() {
  // Once CloseConnection has cleared active_, the session is already being closed from outside and
  // the manager needs no notice.
  if (active_) manager_->ClientSessionCompleted(session_id_);
}

void OutgoingSession::CloseConnection() {
  KEL_LOG(STREAMING, LEVEL_DEBUG,
          "Closing outgoing session, client_handler_id_=[%d] session_id_=[%d]",
          client_handler_id_.load(), session_id_);
  // No wait for a callback running in the strand: it checked the flag as it
  // started, and whatever it does after this only finds the session closed.
  active_ = false;
  ShutDownSoon();
}

void OutgoingSession::ShutDownSoon() {
  boost::shared_ptr<OutgoingSession> self = shared_from_this();
  boost::asio::post(strand_, [self] { self->ShutDown(); });
}

// May be called repeatedly: once the socket is closed, only the timer is cancelled again.
// Operations cut off here still complete later with an error, and callers in the strand raise
// their terminal event straight afterwards, so those handlers find ended_ or a cleared active_ and
// stop.
void OutgoingSession::ShutDown() {
  boost::system::error_code ignored;
  pieceTimer_.cancel(ignored);
  if (!socket_.is_open()) return;
  boost::system::error_code error;
  socket_.shutdown(tcp::socket::shutdown_both, error);
  if (error) KEL_LOG(STREAMING, LEVEL_VERBOSE, "Error in shutting down TCP socket!");
  socket_.close(error);
  if (error) KEL_LOG(STREAMING, LEVEL_ERROR, "Error in closing TCP socket!");
}

}  // namespace streaming
}  // namespace kel_upnp
