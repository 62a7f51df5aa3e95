// One item download: the GET request, the transaction timer, the file and
// its name. A received piece is written on the engine's thread that read it,
// before that client reads on: the bytes stay on one core and no thread
// hand-off is paid. While few downloads receive (max_overlapped_), the cores
// to spare let a writer thread of the download's own write instead, so that
// the next piece is read while the last one is written.
//
// What it promises:
// - Exactly one final state is claimed (FINISHED, ERROR, STREAMING_ERROR,
//   TRANSACTION_TIMEOUT or CANCELED); the claim hands the download to its
//   finisher once, which stops the client, ends the file work and reports.
// - A download that ends other than FINISHED removes the file it created
//   itself; no other file is touched.
// - Once the final state is claimed and the finisher has closed the request
//   gate, no request is sent.
// - Pieces are written in arrival order, one at a time. At most
//   max_queued_pieces_ wait for the writer; past that, or while a piece is
//   written on the engine's thread, the engine reads nothing more for the
//   download, so memory stays flat on a slow disk.
// - The timer measures time without a received byte, counted from when the
//   engine last had bytes from the sender (a piece reaches the download up
//   to a piece interval later): one timer, re-armed from its own expiry for
//   what remains, never after the last piece.
// - StopFileIOWork lets the queued writes and one under way finish, then
//   lets none start; it may be called by several threads, the first does the
//   work and the others wait for it. The writer holds the download while it
//   runs and is never joined from itself.
// Its mutex guards the fields marked below and is never held across a call
// to another object.
#ifndef KEL_FILETRANSFER_FTD_HTTP_GET_CLIENT_SESSION_H
#define KEL_FILETRANSFER_FTD_HTTP_GET_CLIENT_SESSION_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "filetransfer/detail/item_file.h"
#include "filetransfer/ftd_records.h"
#include "streaming/streaming_records.h"
#include "utils/timer.h"

namespace filesharedevice {
namespace ftd {

// The parameters of one download.
struct TransferObject {
  std::string session_id;
  int client_id = -1;  // the download's id, the key of its reports
  std::string host;
  std::string path;    // request target
  std::string target;  // the item's file name
  std::int64_t length = 0;  // the item's announced length
  std::string download_dir;
  int port = 0;
  // The offered item the download is for; its reports carry it.
  boost::shared_ptr<ItemDescriptor> item;
};

class FTDHttpGetClientSession : public boost::enable_shared_from_this<FTDHttpGetClientSession> {
 public:
  // Called once, on the thread that claimed the final state.
  typedef std::function<void(const boost::shared_ptr<FTDHttpGetClientSession>&)> Finisher;

  // `on_timer` is the transaction timer's callback; its argument is a heap
  // int holding the download's id, handed back to OnTimerExpiry.
  FTDHttpGetClientSession(const TransferObject& transfer, Finisher finisher,
                          kel_upnp::utils::TimerExpiryCallback on_timer);
  ~FTDHttpGetClientSession();
  FTDHttpGetClientSession(const FTDHttpGetClientSession&) = delete;
  FTDHttpGetClientSession& operator=(const FTDHttpGetClientSession&) = delete;

  void SetStreamingClientId(int id) { streaming_client_id_ = id; }
  int streaming_client_id() const { return streaming_client_id_; }
  int client_id() const { return transfer.client_id; }
  const TransferObject& transfer_object() const { return transfer; }

  // Arms the timer and sends the head; false when the engine refused it or
  // the download has ended.
  bool SendRequestPacket();
  // Waits for a request being sent; none is sent after this returns.
  void CloseRequestGate();

  // The engine's callbacks, one at a time for a download; each takes
  // ownership of its buffer and writes it, or queues it for the writer,
  // before it returns. False when the piece was dropped because the download
  // has ended or could not be written.
  bool HandleResponsePacket(const kel_upnp::streaming::ResHeaderInfo* header, void* body,
                            unsigned length, bool complete);
  bool HandlePayload(void* data, unsigned length, bool last);
  // The engine ended the client: claims STREAMING_ERROR with `reason`.
  void HandleStreamingEnd(int reason);
  // The transaction timer fired with its argument (a heap int, freed here or
  // re-armed).
  void OnTimerExpiry(int* argument);

  // Claims `status` as the final one unless one is claimed already; true
  // when this call claimed it. The finisher runs unless `run_finisher` is
  // false (the caller then finishes itself).
  bool StopTransfer(FTTransferStatus status, int reason = REASON_NONE, bool run_finisher = true);

  // The final claim and what the service is told of it: false for CANCELED
  // and while nothing is claimed.
  bool FinalReport(FTTransferStatus& status, int& reason) const;
  FTTransferStatus GetStatus() const;
  // Whether the engine's client still has to be stopped at the end.
  bool NeedsClientStop() const;

  void GetTransferProgerss(std::int64_t& received, std::int64_t& total, std::string& file_path);
  // The report's figures as they stand: received bytes and the path so far.
  void FillReport(DownloadReport& report) const;
  // After StopFileIOWork: the bytes written and the path of the kept file
  // (empty when none is kept).
  void FillFinalReport(DownloadReport& report) const;

  // Reports of one download are made under its report lock; once the final
  // one is marked, progress is not reported any more.
  // Recursive: a stop made from inside one of its reports (the application
  // cancels in its upcall) may end the download on the same thread.
  std::unique_lock<std::recursive_mutex> LockReports() {
    return std::unique_lock<std::recursive_mutex>(report_mutex_);
  }
  bool final_reported() const { return final_reported_; }  // under LockReports
  void MarkFinalReported() { final_reported_ = true; }     // under LockReports
  void GetSessionId(std::string& out) const { out = transfer.session_id; }
  bool IsSessionIdValid(const std::string& session_id) const {
    return session_id == transfer.session_id;
  }

  // Disarms the timer; it is not armed again.
  void CancelTimer();
  // Lets the queued writes and one under way finish, ends the writer, closes
  // the file (and deletes it unless the download FINISHED); no piece is
  // taken after it.
  void StopFileIOWork();

  // Bounds the tests change.
  static std::atomic<std::uint32_t> tcp_timeout_;        // ms without a byte
  static std::atomic<std::uint32_t> max_queued_pieces_;  // pieces waiting for the writer
  // Downloads receiving at once up to which each writes on a writer thread:
  // each such download keeps about kCoresPerOverlap cores busy.
  static std::atomic<std::uint32_t> max_overlapped_;
  static constexpr unsigned kCoresPerOverlap = 3;

 private:
  struct Piece {
    void* data;
    unsigned length;
    bool last;
    bool from_head;
  };

  // Takes a piece from the engine: writes it here, or queues it for the
  // writer (starting it), waiting while the queue is full. False, with the
  // data freed, when the download has ended or the piece could not be
  // written.
  bool TakePiece(const Piece& piece);
  // Writes a piece taken with writing_ set, frees it, clears writing_; claims
  // FINISHED after the last one and ERROR when it cannot be stored.
  bool WriteTaken(const Piece& piece);
  // The writer thread: writes queued pieces until the file work ends.
  void WritePieces();
  bool OnWriterThread() const;
  // Creates the file on the first piece and writes; false, with `reason`
  // set, on a failure.
  bool StoreContent(const Piece& piece, int& reason);
  bool FormFilePath(int& reason);
  void ArmTimer(std::uint32_t delay, int* argument);
  void CloseFile();

  TransferObject transfer;
  Finisher finisher_;
  kel_upnp::utils::TimerExpiryCallback on_timer_;
  std::atomic<int> streaming_client_id_{-1};

  mutable std::mutex mutex_;  // guards the fields down to `changed_`
  std::int64_t received_length_ = 0;
  FTTransferStatus status = READY_FOR_TRANSPORT;
  bool claimed_ = false;
  int reason_ = REASON_NONE;
  std::string file_path;  // the name until FormFilePath, then the full path
  int timer_id = 0;
  bool timer_stopped_ = false;
  bool receiving_done_ = false;  // the last piece or the whole response has come
  bool created_ = false;         // this download created file_path
  std::chrono::steady_clock::time_point last_byte_;
  bool writing_ = false;         // a piece is being written
  std::deque<Piece> pieces_;     // for the writer, oldest first
  bool files_closed_ = false;    // StopFileIOWork has begun: no piece is taken
  bool writer_stopping_ = false;  // the writer ends once pieces_ is empty
  bool write_failed_ = false;
  bool counted_ = false;  // counted in receiving_count_
  std::thread writer_;    // started with the first queued piece
  // Any change of the fields above: room in the queue, a piece queued, a
  // write done, the writer to stop.
  std::condition_variable changed_;

  std::string dir;  // ends in '/' or '\'
  // Touched by the one write under way (writing_), or after StopFileIOWork.
  detail::ItemFile file;
  std::atomic<std::int64_t> written_bytes_{0};

  std::mutex request_mutex_;  // held while the request is sent; guards request_closed_
  bool request_closed_ = false;
  std::recursive_mutex report_mutex_;  // see LockReports; guards final_reported_
  bool final_reported_ = false;

  std::atomic<std::thread::id> writer_id_{};
  std::mutex io_stop_mutex_;  // serialises StopFileIOWork; guards io_stopped_
  bool io_stopped_ = false;

  // Downloads whose request has gone and whose file work has not ended.
  static std::atomic<std::uint32_t> receiving_count_;
};

}  // namespace ftd
}  // namespace filesharedevice

#endif
