#include "filetransfer/ftd_http_get_client_session.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "log/kel_log.h"
#include "streaming/streaming_api.h"
#include "utils/string_utils.h"
#include "utils/timer.h"

using namespace kel_utils::log;
namespace streaming = kel_upnp::streaming;
using kel_upnp::utils::StringUtils;
using kel_upnp::utils::Timer;

namespace filesharedevice {
namespace ftd {

std::atomic<std::uint32_t> FTDHttpGetClientSession::tcp_timeout_{60000};
std::atomic<std::uint32_t> FTDHttpGetClientSession::max_queued_pieces_{8};
constexpr unsigned FTDHttpGetClientSession::kCoresPerOverlap;
std::atomic<std::uint32_t> FTDHttpGetClientSession::max_overlapped_{
    std::thread::hardware_concurrency() / FTDHttpGetClientSession::kCoresPerOverlap};
std::atomic<std::uint32_t> FTDHttpGetClientSession::receiving_count_{0};

namespace {

bool EndsWithSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

}  // namespace

FTDHttpGetClientSession::FTDHttpGetClientSession(const TransferObject& transfer_object,
                                                 Finisher finisher,
                                                 kel_upnp::utils::TimerExpiryCallback on_timer)
    : transfer(transfer_object),
      finisher_(std::move(finisher)),
      on_timer_(on_timer) {
  const std::size_t separator = transfer.target.find_last_of("/\\");
  file_path = separator == std::string::npos ? transfer.target
                                             : transfer.target.substr(separator + 1);
  dir = EndsWithSeparator(transfer.download_dir) ? transfer.download_dir
                                                 : transfer.download_dir + "/";
  last_byte_ = std::chrono::steady_clock::now();
}

FTDHttpGetClientSession::~FTDHttpGetClientSession() {
  // Normally ended by StopFileIOWork already; the writer, which holds the
  // download, has then been joined or let go.
  StopFileIOWork();
  for (const Piece& piece : pieces_) streaming::Free(piece.data);
}

bool FTDHttpGetClientSession::OnWriterThread() const {
  return std::this_thread::get_id() == writer_id_.load();
}

void FTDHttpGetClientSession::WritePieces() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      return (!pieces_.empty() && !writing_) || (writer_stopping_ && pieces_.empty());
    });
    if (pieces_.empty()) return;
    const Piece piece = pieces_.front();
    pieces_.pop_front();
    if (claimed_) {
      // Of an ended download: its file goes unless it FINISHED, and that
      // is claimed only after the last piece is written. Nobody waits for
      // room once the download has ended.
      lock.unlock();
      streaming::Free(piece.data);
      lock.lock();
      continue;
    }
    writing_ = true;
    lock.unlock();
    changed_.notify_all();
    WriteTaken(piece);
    lock.lock();
  }
}

// Starts the timer outside the mutex, so CancelTimer can slip in before the id is stored and find
// nothing to cancel. The flag it leaves behind tells this call to cancel its own timer and free
// the argument.
void FTDHttpGetClientSession::ArmTimer(std::uint32_t delay, int* argument) {
  const int id = Timer::Start(static_cast<int>(delay), on_timer_, argument);
  KEL_LOG(FTD, LEVEL_VERBOSE, "Timer started [%d]", id);
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (timer_stopped_) {
      stale = true;
    } else {
      timer_id = id;
    }
  }
  if (stale) {
    // Stopped while it was being armed.
    void* back = nullptr;
    Timer::Cancel(id, &back);
    delete static_cast<int*>(back);
  }
}

void FTDHttpGetClientSession::CancelTimer() {
  int id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set even when no timer is known: an expiry being handled at this moment then neither claims
    // a timeout nor keeps a re-armed timer.
    timer_stopped_ = true;
    id = timer_id;
    timer_id = 0;
  }
  if (id == 0) return;
  void* back = nullptr;
  Timer::Cancel(id, &back);
  delete static_cast<int*>(back);
  KEL_LOG(FTD, LEVEL_VERBOSE, "Timer cancelled [%d]", id);
}

void FTDHttpGetClientSession::OnTimerExpiry(int* argument) {
  std::uint32_t remaining = 0;
  bool timed_out = false;
  // Bytes wait in the engine's piece for up to a piece interval: the idle
  // time counts from when they came, while the engine still has the client.
  std::chrono::steady_clock::time_point arrived;
  const bool engine_knows =
      streaming::GetClientLastReceived(streaming_client_id_, arrived) == 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timer_id = 0;
    if (!timer_stopped_ && !claimed_ && !receiving_done_) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - (engine_knows ? arrived : last_byte_));
      const std::uint32_t limit = tcp_timeout_.load();
      if (idle.count() >= static_cast<std::int64_t>(limit)) {
        timed_out = true;
      } else {
        remaining = limit - static_cast<std::uint32_t>(idle.count());
      }
    }
  }
  if (remaining > 0) {
    ArmTimer(remaining, argument);
    return;
  }
  delete argument;
  if (timed_out) {
    KEL_LOG(FTD, LEVEL_ERROR, "Error : Transcation timed out, client id [%d]", transfer.client_id);
    // The finisher stops the client and closes the file off this thread.
    StopTransfer(TRANSACTION_TIMEOUT, REASON_TIMEOUT);
  }
}

void FTDHttpGetClientSession::CloseRequestGate() {
  std::lock_guard<std::mutex> gate(request_mutex_);
  request_closed_ = true;
}

bool FTDHttpGetClientSession::SendRequestPacket() {
  // A stop that has closed the gate has seen this send end, or prevents it.
  std::lock_guard<std::mutex> gate(request_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request_closed_ || claimed_) {
      KEL_LOG(FTD, LEVEL_VERBOSE, "Download ended before its request");
      return false;
    }
  }
  streaming::ReqHeaderInfo header;
  streaming::InitializeRequestHeaderInfo(&header);
  header.request_type = kel_upnp::utils::HTTP_GET;
  header.uri = StringUtils::StrDup(transfer.path.c_str());
  header.http_version = streaming::HTTP_VERSION_1_1;
  header.accept = const_cast<char*>("*/*");
  header.connection = const_cast<char*>("close");
  header.host = StringUtils::StrDup(transfer.host.c_str());
  header.user_agent = const_cast<char*>("DLNA-Host");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_byte_ = std::chrono::steady_clock::now();
    // Counted until the file work ends, which every started download reaches.
    if (!counted_ && !files_closed_) {
      counted_ = true;
      ++receiving_count_;
    }
  }
  ArmTimer(tcp_timeout_.load(), new int(transfer.client_id));
  const int result = streaming::SendHTTPRequest(streaming_client_id_, &header);
  streaming::Free(header.uri);
  streaming::Free(header.host);
  if (result != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "SendHTTPRequest failed!");
    CancelTimer();
    return false;
  }
  return true;
}

bool FTDHttpGetClientSession::TakePiece(const Piece& piece) {
  bool here = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return claimed_ || files_closed_ || pieces_.size() < max_queued_pieces_.load();
    });
    if (claimed_ || files_closed_) {
      lock.unlock();
      KEL_LOG(FTD, LEVEL_VERBOSE, "Transfer stopped!");
      streaming::Free(piece.data);
      return false;
    }
    received_length_ += piece.length;
    last_byte_ = std::chrono::steady_clock::now();
    if (piece.last) receiving_done_ = true;
    const bool overlap = receiving_count_.load() <= max_overlapped_.load();
    // Behind queued pieces or a write under way, a piece waits its turn.
    here = !overlap && pieces_.empty() && !writing_;
    if (!here) {
      // Queued before the lock goes: the end of the file work that follows
      // a claim lets the writer write it first.
      pieces_.push_back(piece);
      if (!writer_.joinable()) {
        try {
          boost::shared_ptr<FTDHttpGetClientSession> self = shared_from_this();
          writer_ = std::thread([self] { self->WritePieces(); });
          writer_id_ = writer_.get_id();
        } catch (const std::system_error&) {
          // No writer: nothing else is queued or being written, so the piece
          // is written here.
          KEL_LOG(FTD, LEVEL_DEBUG, "No writer thread: writing on the engine's");
          pieces_.pop_back();
          here = true;
        }
      }
    }
    // Set before the lock goes: the end of the file work waits for this
    // write, so a piece taken before a claim is written whole before the
    // file is closed.
    if (here) writing_ = true;
  }
  if (here) return WriteTaken(piece);
  changed_.notify_all();
  return true;
}

bool FTDHttpGetClientSession::WriteTaken(const Piece& piece) {
  int reason = REASON_NONE;
  const bool ok = StoreContent(piece, reason);
  streaming::Free(piece.data);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_ = false;
    if (!ok) write_failed_ = true;
  }
  changed_.notify_all();
  if (!ok) {
    KEL_LOG(FTD, LEVEL_ERROR, "StoreContent error!");
    StopTransfer(ERROR, reason);
    return false;
  }
  if (piece.last) {
    KEL_LOG(FTD, LEVEL_DEBUG, "Completed Receive for file download path [%s] server path [%s]",
            file_path.c_str(), transfer.path.c_str());
    StopTransfer(FINISHED);
  }
  return true;
}

bool FTDHttpGetClientSession::HandleResponsePacket(const streaming::ResHeaderInfo* header,
                                                   void* body, unsigned length, bool complete) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_byte_ = std::chrono::steady_clock::now();
    if (claimed_) {
      KEL_LOG(FTD, LEVEL_VERBOSE, "Transfer has been stopped!");
      if (length > 0) streaming::Free(body);
      return false;
    }
  }
  if (header->status_code != 200) {
    KEL_LOG(FTD, LEVEL_ERROR, "Response status %u refused", header->status_code);
    if (length > 0) streaming::Free(body);
    StopTransfer(ERROR, REASON_RESPONSE_REFUSED);
    return false;
  }
  if (length == 0) {
    streaming::Free(body);
    body = nullptr;
    if (!complete) return true;
  }
  // Even an empty complete body is written: that creates the file.
  return TakePiece(Piece{body, length, complete, true});
}

bool FTDHttpGetClientSession::HandlePayload(void* data, unsigned length, bool last) {
  KEL_LOG(FTD, LEVEL_VERBOSE, "Received size [%u]", length);
  return TakePiece(Piece{data, length, last, false});
}

void FTDHttpGetClientSession::HandleStreamingEnd(int reason) {
  StopTransfer(STREAMING_ERROR, reason);
}

bool FTDHttpGetClientSession::StoreContent(const Piece& piece, int& reason) {
  reason = piece.from_head ? REASON_RESPONSE_REFUSED : REASON_STORE_FAILED;
  if (!file.IsOpen()) {
    if (!FormFilePath(reason)) {
      KEL_LOG(FTD, LEVEL_ERROR, "Error: FormFilePath failed");
      return false;
    }
  }
  if (piece.length > 0 && !file.Write(piece.data, piece.length)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Error: WriteBuffer failed");
    return false;
  }
  written_bytes_ += piece.length;
  return true;
}

bool FTDHttpGetClientSession::FormFilePath(int& reason) {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    name = file_path;
  }
  name = detail::StorableItemName(name);
  if (name.empty() || transfer.download_dir.empty()) {
    KEL_LOG(FTD, LEVEL_ERROR, "Error: no usable file name or download folder");
    return false;
  }
  std::string candidate;
  for (unsigned n = 0; n < detail::kMaxNameTries; ++n) {
    if (!detail::CandidateItemPath(dir, name, n, candidate)) {
      KEL_LOG(FTD, LEVEL_ERROR, "Error: the file name cannot be shortened to fit");
      reason = REASON_STORE_FAILED;
      return false;
    }
    switch (file.Create(candidate)) {
      case detail::ItemFile::kCreated: {
        std::lock_guard<std::mutex> lock(mutex_);
        created_ = true;
        file_path = candidate;
        return true;
      }
      case detail::ItemFile::kExists:
        continue;
      case detail::ItemFile::kFailed:
        KEL_LOG(FTD, LEVEL_DEBUG, "open failed %s", candidate.c_str());
        return false;
    }
  }
  KEL_LOG(FTD, LEVEL_ERROR, "Error: exceeded max tries for file existence!");
  return false;
}

bool FTDHttpGetClientSession::StopTransfer(FTTransferStatus new_status, int reason,
                                           bool run_finisher) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (claimed_) return false;
    claimed_ = true;
    status = new_status;
    reason_ = reason;
  }
  // An engine callback waiting for room in the queue gives its piece up.
  changed_.notify_all();
  if (new_status == STREAMING_ERROR) KEL_LOG(FTD, LEVEL_ERROR, "Error received from streaming!");
  if (run_finisher && finisher_) finisher_(shared_from_this());
  return true;
}

bool FTDHttpGetClientSession::FinalReport(FTTransferStatus& out_status, int& reason) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!claimed_ || status == CANCELED) return false;
  // The internal end states are folded into ERROR and keep their reason: TRANSACTION_TIMEOUT is
  // reported as ERROR with REASON_TIMEOUT.
  out_status = status == FINISHED ? FINISHED : ERROR;
  reason = status == FINISHED ? REASON_NONE : reason_;
  return true;
}


FTTransferStatus FTDHttpGetClientSession::GetStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status;
}

bool FTDHttpGetClientSession::NeedsClientStop() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // After FINISHED and STREAMING_ERROR the engine has ended the client itself.
  return status != FINISHED && status != STREAMING_ERROR;
}

void FTDHttpGetClientSession::GetTransferProgerss(std::int64_t& received, std::int64_t& total,
                                                  std::string& out_path) {
  std::lock_guard<std::mutex> lock(mutex_);
  received = received_length_;
  total = transfer.length;
  out_path = file_path;
  KEL_LOG(FTD, LEVEL_VERBOSE, "FileShare Progerss transffered = %lld/%lld file = [%s]",
          static_cast<long long>(received), static_cast<long long>(total), out_path.c_str());
}

void FTDHttpGetClientSession::FillReport(DownloadReport& report) const {
  report.session_id = transfer.session_id;
  report.client_id = transfer.client_id;
  report.item = transfer.item;
  report.total = transfer.length;
  std::lock_guard<std::mutex> lock(mutex_);
  report.received = received_length_;
  report.file_path = created_ ? file_path : std::string();
}

void FTDHttpGetClientSession::FillFinalReport(DownloadReport& report) const {
  FillReport(report);
  report.received = written_bytes_.load();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!created_ || write_failed_ || status != FINISHED) report.file_path.clear();
}

void FTDHttpGetClientSession::CloseFile() {
  file.Close();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_ || (claimed_ && status == FINISHED && !write_failed_)) return;
    path = file_path;
  }
  // Only a whole item is worth keeping; the file is this download's own.
  if (::unlink(path.c_str()) != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "Error in deleting file!");
  } else {
    KEL_LOG(FTD, LEVEL_DEBUG, "Removed the unfinished file [%s]", path.c_str());
  }
}

void FTDHttpGetClientSession::StopFileIOWork() {
  std::lock_guard<std::mutex> guard(io_stop_mutex_);
  if (io_stopped_) return;
  io_stopped_ = true;
  CancelTimer();
  // Only when no completion thread could be had does the writer end its own
  // download, from its own write: it cannot be joined, and what is queued
  // belongs to a download that has ended.
  const bool on_writer = OnWriterThread();
  std::deque<Piece> dropped;
  bool counted = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    files_closed_ = true;
    writer_stopping_ = true;
    if (on_writer) dropped.swap(pieces_);
    counted = counted_;
    counted_ = false;
  }
  changed_.notify_all();
  for (const Piece& piece : dropped) streaming::Free(piece.data);
  if (on_writer) {
    writer_.detach();
  } else if (writer_.joinable()) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "Joining File-IO threads");
    writer_.join();
  }
  {
    // A piece being written on the engine's thread.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !writing_; });
  }
  if (counted) --receiving_count_;
  // No write runs any more: the file is this thread's.
  CloseFile();
}

}  // namespace ftd
}  // namespace filesharedevice
