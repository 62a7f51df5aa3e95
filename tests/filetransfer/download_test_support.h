// What the download suites share: a status notifier that records every
// report, a fixture that owns the engine and the front end, and helpers to
// start an item against the scripted loopback sender and to look at folders.
#ifndef KEL_TESTS_FILETRANSFER_DOWNLOAD_TEST_SUPPORT_H
#define KEL_TESTS_FILETRANSFER_DOWNLOAD_TEST_SUPPORT_H

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filetransfer/ftd_http_get_client_session.h"
#include "filetransfer/ftd_streaming_client.h"
#include "streaming/streaming_api.h"
#include "streaming/streaming_manager.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/streaming_client_support.h"
#include "tests/support/temp_dir.h"

namespace kel_test {

namespace ftd = filesharedevice::ftd;

struct StatusReport {
  std::string session_id;
  ftd::FTTransferStatus status;
  int reason;
  int client_id;
};

// Records before it returns; the final reports are FINISHED and ERROR.
class RecordingNotifier : public ftd::StatusNotifier {
 public:
  void OnStatusChanged(std::string& session_id, ftd::FTTransferStatus status, int reason,
                       int client_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({session_id, status, reason, client_id});
    changed_.notify_all();
  }
  std::vector<StatusReport> Reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  std::vector<StatusReport> Finals(int client_id) const {
    std::vector<StatusReport> finals;
    for (const StatusReport& report : Reports()) {
      if (report.client_id == client_id && report.status != ftd::TRANSPORTING) {
        finals.push_back(report);
      }
    }
    return finals;
  }
  // Waits for the first final report of the download; false after the limit.
  bool WaitFinal(int client_id, StatusReport& out,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const StatusReport& report : reports_) {
        if (report.client_id == client_id && report.status != ftd::TRANSPORTING) {
          out = report;
          return true;
        }
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;  // reports_
  std::condition_variable changed_;
  std::vector<StatusReport> reports_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Every entry under `root`, with its size and mode, one line each: what a
// folder looks like, to compare before and after.
inline std::string ListTree(const std::filesystem::path& root) {
  std::set<std::string> lines;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    lines.insert(it->path().string() + " " + std::to_string(info.st_mode) + " " +
                 std::to_string(info.st_size));
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_upnp::streaming::InitializeStreamingManager(), 0);
    ftd::FTDStreamingClient::SetStatusNotifier(&notifier_);
    download_dir_ = (temp_.path() / "downloads").string();
    std::filesystem::create_directory(download_dir_);
  }
  void TearDown() override {
    client_.StopAllActiveSessions();
    EXPECT_TRUE(ftd::FTDStreamingClient::WaitForCompletions(std::chrono::seconds(20)));
    ftd::FTDStreamingClient::SetStatusNotifier(nullptr);
    ftd::FTDHttpGetClientSession::tcp_timeout_ = 60000;
    ftd::FTDHttpGetClientSession::max_queued_pieces_ = 8;
    ftd::FTDHttpGetClientSession::max_overlapped_ = default_overlapped_;
    ftd::FTDStreamingClient::max_concurrent_downloads_ = 8;
    kel_upnp::streaming::StreamingManager::GetInstance()->SetClientLimits(
        kel_upnp::streaming::ClientLimits());
    EXPECT_EQ(kel_upnp::streaming::TerminateStreamingManager(), 0);
  }

  // Every download writes on its own writer thread, or every one on the
  // engine's thread.
  static void WriteOnOwnThread(bool own) {
    ftd::FTDHttpGetClientSession::max_overlapped_ = own ? 1000 : 0;
  }

  void SetClientLimits(const kel_upnp::streaming::ClientLimits& limits) {
    kel_upnp::streaming::StreamingManager::GetInstance()->SetClientLimits(limits);
  }

  // Starts the item "target" from the peer: the download id, or -1.
  int Start(const ScriptedPeer& peer, const std::string& target, std::int64_t length = 0,
            const std::string& session = "111123", const std::string& path = "/item") {
    int id = -1;
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + path;
    const int result =
        client_.StartStreamingClientSession(session, url, target, length, download_dir_, id);
    EXPECT_EQ(result, 0) << url;
    return result == 0 ? id : -1;
  }

  // The download's one final report, after it has left the table.
  StatusReport Final(int client_id) {
    StatusReport report{"", ftd::NONE, -1, client_id};
    EXPECT_TRUE(notifier_.WaitFinal(client_id, report)) << "no final report for " << client_id;
    EXPECT_TRUE(WaitGone(client_id));
    EXPECT_EQ(notifier_.Finals(client_id).size(), 1u);
    return report;
  }

  // Waits until the download is no longer in the table.
  bool WaitGone(int client_id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::int64_t received = -7, total = -7;
      std::string path = "untouched";
      client_.GetTransferProgress(client_id, received, total, path);
      if (received == -7 && path == "untouched") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  std::string InDownloads(const std::string& name) const { return download_dir_ + "/" + name; }
  std::vector<std::string> DownloadNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(download_dir_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir temp_;
  const std::uint32_t default_overlapped_ = ftd::FTDHttpGetClientSession::max_overlapped_.load();
  std::string download_dir_;
  RecordingNotifier notifier_;
  ftd::FTDStreamingClient client_;
};

}  // namespace kel_test

#endif
