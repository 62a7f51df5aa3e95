// The download front end: parses an item's source URL, starts its download
// (or queues it while max_concurrent_downloads_ run), keeps the downloads in a
// process-wide table by download id, receives the streaming engine's client
// callbacks, and tells the status notifier about each download: taken on,
// progress, and its one final report, each with the download's own item and
// figures. A download's place is freed (and the next waiting one started)
// before its final report, however it ended; no report of a download
// follows its final one.
//
// Threads: the engine's callbacks run on its pool threads; a download's
// writes on its file thread; the transaction time-out on the Timer
// thread; every final report and the end of a download on a completion
// thread of its own, which StopAllActiveSessions waits for (bounded). The
// table lock is never held across a call into a download, the engine's stop,
// the Timer or the notifier; it is held from before StartClient until the
// started download is in the table, so no engine callback misses it.
#ifndef KEL_FILETRANSFER_FTD_STREAMING_CLIENT_H
#define KEL_FILETRANSFER_FTD_STREAMING_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "filetransfer/ftd_http_get_client_session.h"
#include "filetransfer/ftd_records.h"
#include "streaming/streaming_records.h"

namespace filesharedevice {
namespace ftd {

class FTDStreamingClient {
 public:
  FTDStreamingClient() = default;
  FTDStreamingClient(const FTDStreamingClient&) = delete;
  FTDStreamingClient& operator=(const FTDStreamingClient&) = delete;

  // 0 and the download's id in `client_id` (started, or queued behind the
  // running ones); FTD_INVALID_SOURCE_URL (12010) for a source URL that is
  // unusable (no "://", no explicit port, a control byte or a space); 1
  // without a download folder or when the request could not be sent; else
  // the code of StartClient.
  // `item` is the offered item the reports carry. A download taken on is
  // reported (started) before its request goes out.
  int StartStreamingClientSession(const std::string& session_id, const std::string& source_url,
                                  const std::string& target, std::int64_t& length,
                                  const std::string& download_dir, int& client_id,
                                  const boost::shared_ptr<ItemDescriptor>& item =
                                      boost::shared_ptr<ItemDescriptor>());
  // Splits "scheme://host:port[/path]": false without "://" or a port that
  // converts, or when the URL holds a control byte or a space (the path goes
  // into the request line). `port` is written when the port converts.
  static bool ParseServerURL(const std::string& url, std::string& host, int& port,
                             std::string& path);
  // Stops the first download (by id) of the session, started or queued: 0,
  // or 1 when it has none.
  int StopStreamingClientSession(const std::string& session_id);
  // Ends the session's waiting downloads at once (they never start): how
  // many. Cheap, callable from inside a report.
  int DropWaiting(const std::string& session_id);
  // Whether the session has a download in the table, running or queued.
  bool HasDownloads(const std::string& session_id);
  // Ends every download, drops the queued ones, and waits (at most
  // kCompletionWaitLimit) for the completions still running. 0.
  int StopAllActiveSessions();
  // Ends one download: out of the table, its file work ended, the next queued
  // one started.
  static void CompleteSession(int client_id);
  // 1; the figures of the download, or the outputs untouched when it is not
  // in the table.
  int GetTransferProgress(const int& client_id, std::int64_t& received, std::int64_t& total,
                          std::string& file_path);

  static void SetStatusNotifier(StatusNotifier* notifier) { notify = notifier; }
  static void Notify(const DownloadReport& report);

  // The port of the last source URL whose port converted; 0 before.
  int port() const { return port_; }

  // The engine's callbacks.
  static void ClientExceptionNotification(int client_handler_id, int client_id,
                                          kel_upnp::streaming::HTTPException code);
  static void HTTPResponseReceived(int client_handler_id, int client_id,
                                   kel_upnp::streaming::ResHeaderInfo* header, void* body,
                                   unsigned length, bool complete);
  static void ClientPayloadReceived(int client_handler_id, int client_id, void* data,
                                    unsigned length, bool last);
  static void POSTClientPayloadSent(int client_handler_id, int client_id, unsigned bytes);

  // Waits until no completion thread runs, at most `limit`: true when none does.
  static bool WaitForCompletions(std::chrono::milliseconds limit);

  // Bounds the tests lower.
  static std::atomic<std::uint32_t> max_concurrent_downloads_;
  static constexpr std::chrono::milliseconds kCompletionWaitLimit{10000};

 private:
  typedef boost::shared_ptr<FTDHttpGetClientSession> Download;

  // The download the engine's client id names; empty when none.
  static Download FindByStreamingId(int streaming_client_id);
  static Download Find(int client_id);
  // Starts queued downloads while slots are free.
  static void StartWaiting();
  // Starts one download with the table lock held: 0 or StartClient's code.
  static int StartLocked(const Download& download);
  // The finisher of every download: runs Finish on a completion thread.
  static void LaunchCompletion(const Download& download);
  // Stops the client, ends the file work, frees the place, starts the next
  // waiting download, then reports.
  static void Finish(const Download& download);
  // Out of the table (when still there) and its file work ended; then the
  // next waiting ones start.
  static void Release(const Download& download);
  // A report that is not the final one: dropped once the final one is made.
  static void ReportProgress(const Download& download, bool started);
  static void ReportFinal(const Download& download);
  static void OnTransactionTimeOut(int timer_id, void* argument);

  std::atomic<int> port_{0};

  static std::atomic<StatusNotifier*> notify;
  static std::mutex map_mutex_;  // guards the four fields below
  // Every download, started or queued, by download id.
  static std::map<int, Download> active_session_map;
  // The started ones: engine client id to download id.
  static std::map<int, int> streaming_index_;
  // Queued download ids, oldest first.
  static std::deque<int> waiting_;
  static int next_client_id_;
};

}  // namespace ftd
}  // namespace filesharedevice

#endif
