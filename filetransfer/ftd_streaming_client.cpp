#include "filetransfer/ftd_streaming_client.h"

#include <climits>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include "filetransfer/detail/decimal_text.h"
#include "filetransfer/ftd_error.h"
#include "log/kel_log.h"
#include "streaming/streaming_api.h"

using namespace kel_utils::log;
namespace streaming = kel_upnp::streaming;

namespace filesharedevice {
namespace ftd {

// Compared with the size of streaming_index_ whenever a start is considered. With 8 entries there,
// 8 < 8 is false, so a ninth download is queued.
std::atomic<std::uint32_t> FTDStreamingClient::max_concurrent_downloads_{8};
// Passing the limit by value to WaitForCompletions runs a copy constructor that binds a reference
// to it, so before C++17 the constant needs this definition.
constexpr std::chrono::milliseconds FTDStreamingClient::kCompletionWaitLimit;
std::atomic<StatusNotifier*> FTDStreamingClient::notify{nullptr};
// Guards the four members below. It is not recursive, so nothing called under it may come back to
// Find, CompleteSession or StartWaiting.
std::mutex FTDStreamingClient::map_mutex_;
// Keyed by client id, and holds queued downloads as well as running ones, so a queued one can be
// found and cancelled by its session.
std::map<int, FTDStreamingClient::Download> FTDStreamingClient::active_session_map;
// Maps the engine's id to the client id. Only downloads with a started engine client have an
// entry, so its size is the number of busy slots.
std::map<int, int> FTDStreamingClient::streaming_index_;
// Client ids in order of arrival; taken from the front, so the oldest starts first.
std::deque<int> FTDStreamingClient::waiting_;
int FTDStreamingClient::next_client_id_ = 1;

namespace {

// The engine receives the address of this table at each StartClient, so it has static lifetime.
// The callbacks carry only ids, which is why each has to look its download up.
const streaming::ClientAppCallbacks kClientCallbacks = {
    &FTDStreamingClient::ClientExceptionNotification,
    &FTDStreamingClient::HTTPResponseReceived,
    &FTDStreamingClient::ClientPayloadReceived,
    &FTDStreamingClient::POSTClientPayloadSent,
};

// The completion threads still running; they are detached, so a stop waits
// for this count instead of joining them.
std::mutex g_completion_mutex;
std::condition_variable g_completion_done;
// Raised before a thread is created and lowered as its last step; guarded by g_completion_mutex.
int g_completions = 0;

}  // namespace

// Splits scheme, host, port and path, and writes the outputs only on success. After the scheme,
// host:8080/a/b gives port 8080 and path /a/b; host:8080 alone gives path /. The port must be
// written out: without a colon after the scheme the result is false.
bool FTDStreamingClient::ParseServerURL(const std::string& url, std::string& host, int& port,
                                        std::string& path) {
  for (char c : url) {
    // Plain char may be signed: byte 0xC3 would then be -61 and pass for a control byte in the
    // comparison below.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      KEL_LOG(FTD, LEVEL_ERROR, "Source URL holds a control byte or a space");
      return false;
    }
  }
  const std::size_t a = url.find("://");
  if (a == std::string::npos) return false;
  const std::size_t c = url.find(':', a + 3);
  if (c == std::string::npos) return false;
  std::size_t s = url.find('/', c);
  if (s == std::string::npos) s = url.size();
  int value = 0;
  if (!detail::ParseInt32(url.substr(c + 1, s - c - 1), value)) {
    KEL_LOG(FTD, LEVEL_ERROR, "  Can not find Port Number from server url!\n");
    return false;
  }
  host = url.substr(a + 3, c - a - 3);
  port = value;
  path = s < url.size() ? url.substr(s) : "/";
  return true;
}

int FTDStreamingClient::StartStreamingClientSession(const std::string& session_id,
                                                    const std::string& source_url,
                                                    const std::string& target,
                                                    std::int64_t& length,
                                                    const std::string& download_dir,
                                                    int& client_id,
                                                    const boost::shared_ptr<ItemDescriptor>& item) {
  TransferObject transfer;
  int port = -1;
  const bool parsed = ParseServerURL(source_url, transfer.host, port, transfer.path);
  if (parsed) port_ = port;
  if (!parsed) {
    KEL_LOG(FTD, LEVEL_ERROR, " [StartStreamingClientSession] ParseServerURL failed!\n");
    return FTD_INVALID_SOURCE_URL;
  }
  if (download_dir.empty()) {
    KEL_LOG(FTD, LEVEL_ERROR, "No download folder: the item is not fetched");
    return 1;
  }
  transfer.session_id = session_id;
  transfer.target = target;
  transfer.length = length;
  transfer.download_dir = download_dir;
  transfer.port = port;
  transfer.item = item;

  Download download;
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    while (active_session_map.count(next_client_id_) != 0) {
      next_client_id_ = next_client_id_ == INT_MAX ? 1 : next_client_id_ + 1;
    }
    transfer.client_id = next_client_id_;
    next_client_id_ = next_client_id_ == INT_MAX ? 1 : next_client_id_ + 1;
    download.reset(
        new FTDHttpGetClientSession(transfer, &LaunchCompletion, &OnTransactionTimeOut));
    if (waiting_.empty() && streaming_index_.size() < max_concurrent_downloads_.load()) {
      const int result = StartLocked(download);
      if (result != 0) {
        KEL_LOG(FTD, LEVEL_ERROR, " StartClient failed!\n");
        return result;
      }
    } else {
      waiting_.push_back(transfer.client_id);
      queued = true;
    }
    active_session_map[transfer.client_id] = download;
  }
  client_id = transfer.client_id;
  // Before any piece of it can be reported.
  ReportProgress(download, true);
  if (queued) {
    KEL_LOG(FTD, LEVEL_DEBUG, "Download %d waits for a free slot", client_id);
    return 0;
  }
  if (!download->SendRequestPacket()) {
    KEL_LOG(FTD, LEVEL_ERROR, " [StartStreamingClientSession] SendRequestPacket failed!\n");
    // An end the download already claimed (its connection failed first) is
    // reported by that end; counting it as not started would report it twice.
    if (!download->StopTransfer(CANCELED, REASON_NOT_STARTED, false)) return 0;
    // Not reported: the caller learns it from the result.
    Finish(download);
    return 1;
  }
  return 0;
}

int FTDStreamingClient::StartLocked(const Download& download) {
  const TransferObject& transfer = download->transfer_object();
  int streaming_id = -1;
  const int result =
      streaming::StartClient(&kClientCallbacks, transfer.host.c_str(), transfer.port, &streaming_id);
  if (result != 0) {
    download->StopFileIOWork();
    return result;
  }
  download->SetStreamingClientId(streaming_id);
  streaming_index_[streaming_id] = transfer.client_id;
  return 0;
}

void FTDStreamingClient::StartWaiting() {
  for (;;) {
    Download download;
    int result = 0;
    {
      std::lock_guard<std::mutex> lock(map_mutex_);
      if (waiting_.empty() || streaming_index_.size() >= max_concurrent_downloads_.load()) return;
      const int id = waiting_.front();
      waiting_.pop_front();
      auto found = active_session_map.find(id);
      if (found == active_session_map.end()) continue;
      download = found->second;
      result = StartLocked(download);
    }
    if (result == 0 && download->SendRequestPacket()) continue;
    // It was announced as started: its end is reported like any failure
    // (unless it was stopped meanwhile).
    KEL_LOG(FTD, LEVEL_ERROR, "Queued download %d could not be started", download->client_id());
    if (download->StopTransfer(ERROR, REASON_NOT_STARTED, false)) Finish(download);
  }
}

void FTDStreamingClient::LaunchCompletion(const Download& download) {
  {
    std::lock_guard<std::mutex> lock(g_completion_mutex);
    ++g_completions;
  }
  try {
    std::thread([download] {
      Finish(download);
      std::lock_guard<std::mutex> lock(g_completion_mutex);
      --g_completions;
      g_completion_done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    KEL_LOG(FTD, LEVEL_ERROR, "Completion thread could not be started");
    {
      std::lock_guard<std::mutex> lock(g_completion_mutex);
      --g_completions;
      g_completion_done.notify_all();
    }
    // No write of it runs here: the caller writes nothing while it claims.
    Finish(download);
  }
}

// True once no completion is running, false if the limit passes first. Called from a completion
// thread it can only time out, since that thread is itself counted.
bool FTDStreamingClient::WaitForCompletions(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(g_completion_mutex);
  return g_completion_done.wait_for(lock, limit, [] { return g_completions == 0; });
}

void FTDStreamingClient::Finish(const Download& download) {
  download->CancelTimer();
  download->CloseRequestGate();
  const int streaming_id = download->streaming_client_id();
  if (streaming_id >= 0 && download->NeedsClientStop()) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "Stopping FTD Get client");
    streaming::StopClientTransfer(streaming_id);
  }
  // The file is complete and closed (or removed) before the place is freed,
  // and the place is freed before anybody is told: a slow event receiver or
  // application holds no place.
  Release(download);
  ReportFinal(download);
}

void FTDStreamingClient::Release(const Download& download) {
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    auto found = active_session_map.find(download->client_id());
    if (found != active_session_map.end() && found->second == download) {
      KEL_LOG(FTD, LEVEL_DEBUG, "Erasing client_id [%d]", download->client_id());
      active_session_map.erase(found);
      auto index = streaming_index_.find(download->streaming_client_id());
      if (index != streaming_index_.end() && index->second == download->client_id()) {
        streaming_index_.erase(index);
      }
      for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
        if (*w == download->client_id()) {
          waiting_.erase(w);
          break;
        }
      }
    }
  }
  download->StopFileIOWork();
  StartWaiting();
}

void FTDStreamingClient::ReportProgress(const Download& download, bool started) {
  DownloadReport report;
  report.status = TRANSPORTING;
  report.started = started;
  std::unique_lock<std::recursive_mutex> lock = download->LockReports();
  if (download->final_reported()) return;
  download->FillReport(report);
  // Under the download's report lock: its final report waits for this one.
  Notify(report);
}

void FTDStreamingClient::ReportFinal(const Download& download) {
  {
    std::unique_lock<std::recursive_mutex> lock = download->LockReports();
    download->MarkFinalReported();
  }
  DownloadReport report;
  FTTransferStatus status = NONE;
  int reason = REASON_NONE;
  if (!download->FinalReport(status, reason)) return;
  report.status = status;
  report.reason = reason;
  download->FillFinalReport(report);
  if (status == FINISHED) KEL_LOG(FTD, LEVEL_VERBOSE, "Transport completed.");
  Notify(report);
}

void FTDStreamingClient::CompleteSession(int client_id) {
  const Download download = Find(client_id);
  if (!download) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "No matching client session found!");
    StartWaiting();
    return;
  }
  Release(download);
}

int FTDStreamingClient::StopStreamingClientSession(const std::string& session_id) {
  Download download;
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    for (auto it = active_session_map.begin(); it != active_session_map.end(); ++it) {
      if (!it->second->IsSessionIdValid(session_id)) continue;
      download = it->second;
      active_session_map.erase(it);
      streaming_index_.erase(download->streaming_client_id());
      for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
        if (*w == download->client_id()) {
          waiting_.erase(w);
          break;
        }
      }
      break;
    }
  }
  if (!download) {
    KEL_LOG(FTD, LEVEL_ERROR, "no matching session_id found!, StopStreamingClientSession failed.");
    return 1;
  }
  if (download->StopTransfer(CANCELED, REASON_NONE, false)) {
    Finish(download);
  } else {
    // Already ending elsewhere: its completion reports; wait for the file work.
    download->StopFileIOWork();
    StartWaiting();
  }
  KEL_LOG(FTD, LEVEL_VERBOSE, "StopStreamingClientSession sucess.");
  return 0;
}

int FTDStreamingClient::DropWaiting(const std::string& session_id) {
  std::vector<Download> dropped;
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    for (auto w = waiting_.begin(); w != waiting_.end();) {
      auto found = active_session_map.find(*w);
      if (found == active_session_map.end() || !found->second->IsSessionIdValid(session_id)) {
        ++w;
        continue;
      }
      dropped.push_back(found->second);
      active_session_map.erase(found);
      w = waiting_.erase(w);
    }
  }
  // Never started: no threads to join, no client to stop.
  for (const Download& download : dropped) {
    if (download->StopTransfer(CANCELED, REASON_NONE, false)) Finish(download);
  }
  return static_cast<int>(dropped.size());
}

bool FTDStreamingClient::HasDownloads(const std::string& session_id) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  for (const auto& entry : active_session_map) {
    if (entry.second->IsSessionIdValid(session_id)) return true;
  }
  return false;
}

// Empties table, index and queue in one step before stopping anything, so no queued download can
// move into a slot freed by the stops. Queued ones are in the table too and are stopped with the
// rest. The result is 0 even when completions outlast the wait.
int FTDStreamingClient::StopAllActiveSessions() {
  std::map<int, Download> downloads;
  {
    std::lock_guard<std::mutex> lock(map_mutex_);
    downloads.swap(active_session_map);
    streaming_index_.clear();
    waiting_.clear();
  }
  for (auto& entry : downloads) {
    const Download& download = entry.second;
    if (download->StopTransfer(CANCELED, REASON_NONE, false)) {
      Finish(download);
    } else {
      download->StopFileIOWork();
    }
  }
  if (!WaitForCompletions(kCompletionWaitLimit)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Download completions still running after the stop");
  }
  return 0;
}

int FTDStreamingClient::GetTransferProgress(const int& client_id, std::int64_t& received,
                                            std::int64_t& total, std::string& file_path) {
  const Download download = Find(client_id);
  if (!download) {
    KEL_LOG(FTD, LEVEL_ERROR,
            " No matching session found in Active session map GetTransferProgress!\n");
    return 1;
  }
  download->GetTransferProgerss(received, total, file_path);
  return 1;
}

void FTDStreamingClient::Notify(const DownloadReport& report) {
  StatusNotifier* notifier = notify.load();
  if (notifier != nullptr) notifier->OnDownloadReport(report);
}

// Returns a shared pointer, empty when the id is unknown; the caller can use the download after
// the lock is released, even if it is removed meanwhile.
FTDStreamingClient::Download FTDStreamingClient::Find(int client_id) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  auto found = active_session_map.find(client_id);
  return found == active_session_map.end() ? Download() : found->second;
}

// Two steps, since the engine numbers its clients independently of the client ids. Both lookups
// share one lock, so the entries cannot change between them.
FTDStreamingClient::Download FTDStreamingClient::FindByStreamingId(int streaming_client_id) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  auto index = streaming_index_.find(streaming_client_id);
  if (index == streaming_index_.end()) return Download();
  auto found = active_session_map.find(index->second);
  return found == active_session_map.end() ? Download() : found->second;
}

// The argument is a heap-allocated client id rather than a pointer to the download, so a timer
// that fires after the download is gone finds nothing and just deletes the id. Otherwise the id is
// passed on to OnTimerExpiry.
void FTDStreamingClient::OnTransactionTimeOut(int timer_id, void* argument) {
  KEL_LOG(FTD, LEVEL_VERBOSE, "Transaction timer [%d] expired", timer_id);
  int* id = static_cast<int*>(argument);
  if (id == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "FTDHTTPGetClientSession instance is null.");
    return;
  }
  const Download download = Find(*id);
  if (!download) {
    delete id;
    return;
  }
  download->OnTimerExpiry(id);
}

void FTDStreamingClient::ClientExceptionNotification(int client_handler_id, int client_id,
                                                     streaming::HTTPException code) {
  KEL_LOG(FTD, LEVEL_ERROR, "Exception Notfication client_id %d", client_id);
  const Download download = FindByStreamingId(client_id);
  if (!download) {
    KEL_LOG(FTD, LEVEL_ERROR, "No matching session found in Active session map!");
    return;
  }
  // Kept for codes the switch does not list; the log then prints N.A. instead of asking the engine
  // for a name.
  int reason = REASON_OTHER_STREAMING;
  switch (code) {
    case streaming::NETWORK_DISABLED: reason = REASON_NETWORK_DISABLED; break;
    case streaming::SEND_FAILED: reason = REASON_NOT_STARTED; break;
    case streaming::RECEIVE_FAILED: reason = REASON_RECEIVE_FAILED; break;
    case streaming::TIMEOUT: reason = REASON_TIMEOUT; break;
    case streaming::SOCKET_CLOSED: reason = REASON_CONNECTION_CLOSED; break;
    case streaming::NETWORK_CHANGED: reason = REASON_NETWORK_CHANGED; break;
    default: break;
  }
  KEL_LOG(FTD, LEVEL_DEBUG, "%s For client_handler_id = %d, client_id = %d",
          reason == REASON_OTHER_STREAMING ? "N.A." : streaming::HTTPExceptionName(code),
          client_handler_id, client_id);
  download->HandleStreamingEnd(reason);
}

// The header is freed here on every path that has one. The body is freed here only when no
// download takes it; once given to HandleResponsePacket it is not touched again.
void FTDStreamingClient::HTTPResponseReceived(int client_handler_id, int client_id,
                                              streaming::ResHeaderInfo* header, void* body,
                                              unsigned length, bool complete) {
  (void)client_handler_id;
  if (header == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "Invalid response header");
    streaming::Free(body);
    return;
  }
  const Download download = FindByStreamingId(client_id);
  if (!download) {
    KEL_LOG(FTD, LEVEL_ERROR, "Get Client instance not found in Active session map!");
    streaming::FreeResponseHeader(header);
    streaming::Free(body);
    return;
  }
  download->HandleResponsePacket(header, body, length, complete);
  streaming::FreeResponseHeader(header);
}

void FTDStreamingClient::ClientPayloadReceived(int client_handler_id, int client_id, void* data,
                                               unsigned length, bool last) {
  (void)client_handler_id;
  if (length == 0 && !last) {
    KEL_LOG(FTD, LEVEL_ERROR, "Invalid payload!");
    streaming::Free(data);
    return;
  }
  const Download download = FindByStreamingId(client_id);
  if (!download) {
    KEL_LOG(FTD, LEVEL_DEBUG, "Client session %d not found in Active session map!", client_id);
    streaming::Free(data);
    return;
  }
  if (length == 0) {
    streaming::Free(data);
    data = nullptr;
  }
  if (!download->HandlePayload(data, length, last)) return;
  if (last) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "whole file has been received!!!");
    return;
  }
  ReportProgress(download, false);
}

// Fills the callback table's slot for sent POST data; it only logs, as the downloads here are GET
// requests.
void FTDStreamingClient::POSTClientPayloadSent(int client_handler_id, int client_id,
                                               unsigned bytes) {
  (void)client_handler_id;
  (void)bytes;
  KEL_LOG(FTD, LEVEL_DEBUG, " THIS Statment is not excuted for FTD GET %d", client_id);
}

}  // namespace ftd
}  // namespace filesharedevice
