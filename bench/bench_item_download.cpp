// An item download end to end: a 1 GiB item fetched from a loopback sender
// through the download front end into a folder, beside curl writing the same
// item into the same folder, in the same run. Ends with the throughput ratio
// and the peak resident set of this process (front end, engine and sender),
// which the bounded write queue keeps flat. The folder is $KEL_BENCH_DIR, or
// /tmp when unset.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <android/log_capture.h>
#include <benchmark/benchmark.h>

#include "bench/loopback_sender.h"
#include "bench/ratio_reporter.h"
#include "filetransfer/ftd_streaming_client.h"
#include "streaming/streaming_api.h"

namespace {

namespace ftd = filesharedevice::ftd;

constexpr std::uint64_t kGiB = 1ull << 30;

void Discard(int, const char*, const char*, void*) {}

// Built on the first call and kept until the process exits, so both benchmarks download from the
// same sender and port.
kel_bench::LoopbackSender& TheSender() {
  static kel_bench::LoopbackSender sender;
  return sender;
}

std::string Folder() {
  const char* dir = std::getenv("KEL_BENCH_DIR");
  // An empty variable counts as unset. Otherwise the paths built from it would start at the root
  // directory.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// Waits for each download's final report.
class FinalWaiter : public ftd::StatusNotifier {
 public:
  void OnStatusChanged(std::string&, ftd::FTTransferStatus status, int, int client_id) override {
    if (status == ftd::TRANSPORTING) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Storing the id lets a report that arrives before Wait is called still be seen. It is not
    // cleared afterwards, so successive downloads need different ids; a repeated one would return
    // the earlier outcome at once.
    last_id_ = client_id;
    finished_ = status == ftd::FINISHED;
    changed_.notify_all();
  }
  bool Wait(int client_id) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping and after every wakeup. If two minutes pass without
    // a report for this id, the comparison below fails and the result is false.
    changed_.wait_for(lock, std::chrono::minutes(2), [&] { return last_id_ == client_id; });
    return last_id_ == client_id && finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int last_id_ = -1;
  bool finished_ = false;
};
FinalWaiter g_waiter;

void KelItemDownload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(TheSender().port()) + "/bytes/" + std::to_string(size);
  const std::string folder = Folder() + "/kel_bench_item";
  ::mkdir(folder.c_str(), 0755);
  ftd::FTDStreamingClient client;
  for (auto _ : state) {
    std::int64_t length = static_cast<std::int64_t>(size);
    int id = -1;
    // Wait runs only when the session started, since || stops at the first failure and id would
    // otherwise name no download.
    if (client.StartStreamingClientSession("111123", url, "item.bin", length, folder, id) != 0 ||
        !g_waiter.Wait(id)) {
      state.SkipWithError("download failed");
      // Leaves the loop instead of the function, so that the folder is still removed below.
      break;
    }
    state.PauseTiming();
    // Runs with the clock stopped and before the file is unlinked, giving the finished download up
    // to ten seconds to wind down before the next one reuses the same file name.
    ftd::FTDStreamingClient::WaitForCompletions(std::chrono::seconds(10));
    ::unlink((folder + "/item.bin").c_str());
    state.ResumeTiming();
  }
  ::rmdir(folder.c_str());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void CurlItemDownload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const std::string url =
      "http://127.0.0.1:" + std::to_string(TheSender().port()) + "/bytes/" + std::to_string(size);
  // In the same base folder as the other download, so both normally write to the same file system
  // and the disk weighs equally on each.
  const std::string file = Folder() + "/kel_bench_curl_item.bin";
  for (auto _ : state) {
    if (!kel_bench::RunCurl(url, file)) {
      state.SkipWithError("curl failed (is the curl package installed?)");
      break;
    }
    state.PauseTiming();
    ::unlink(file.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

// Three repetitions each, alternating in the same run; the ratio uses the medians.
#define KEL_BENCH(name)                                                                     \
  BENCHMARK(name)->Arg(static_cast<std::int64_t>(kGiB))->Unit(benchmark::kMillisecond)     \
      ->UseRealTime()->Iterations(1)->Repetitions(3)->DisplayAggregatesOnly(true)
KEL_BENCH(KelItemDownload);
KEL_BENCH(CurlItemDownload);

}  // namespace

int main(int argc, char** argv) {
  kel_standin::SetLogSink(&Discard, nullptr);
  kel_upnp::streaming::InitializeStreamingManager();
  // Set before any download starts, as a final report sent with no notifier in place would leave
  // Wait to run into its two minutes.
  ftd::FTDStreamingClient::SetStatusNotifier(&g_waiter);
  const int result = kel_bench::RunAndPrintRatios(
      argc, argv, "ratios of median times (below 1: this library is faster)",
      [](const kel_bench::RatioReporter& reporter) {
        // The benchmark library appends the argument to the name, so the lookup needs
        // "KelItemDownload/1073741824".
        const std::string mine = "KelItemDownload/" + std::to_string(kGiB);
        const std::string theirs = "CurlItemDownload/" + std::to_string(kGiB);
        reporter.PrintRatio("1 GiB item into a folder: this download / curl", mine, theirs);
        // Both sides move the same number of bytes, so the throughput ratio is the time ratio
        // turned over: 1,900 ms for curl against 2,000 ms here gives 0.95.
        reporter.PrintRatio("throughput of this download over curl's (aim: 0.95 or more)", theirs,
                            mine);
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB.
        std::printf("  %-50s %6.1f (aim: under 32)\n", "peak resident set of this process, MiB",
                    static_cast<double>(usage.ru_maxrss) / 1024.0);
      });
  // Undone in the reverse order of the setup: the notifier is detached first, then the streaming
  // manager is shut down.
  ftd::FTDStreamingClient::SetStatusNotifier(nullptr);
  kel_upnp::streaming::TerminateStreamingManager();
  return result;
}
