// Item downloads end to end: one 1 GiB item, and kParallelItems items of
// kParallelSize at once, fetched from a loopback sender through the download
// front end into a folder, beside three peers writing the same bytes from the
// same sender into the same folder, in the same run: curl, a one-thread
// 512 KiB recv()/write() loop and a splice(2) copy. Each download run also
// counts the resident set of this process above its idle one (taken once the
// front end is started, before any download): its peak during the run, and
// what is left once the downloads have ended. The folder is $KEL_BENCH_DIR,
// or /tmp when unset.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <android/log_capture.h>
#include <benchmark/benchmark.h>

#include "bench/loopback_sender.h"
#include "bench/ratio_reporter.h"
#include "filetransfer/ftd_streaming_client.h"
#include "streaming/streaming_api.h"

namespace {

namespace ftd = filesharedevice::ftd;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr int kParallelItems = 8;
constexpr std::uint64_t kParallelSize = 128ull << 20;
constexpr int kRepetitions = 5;
constexpr double kMiB = 1024.0 * 1024.0;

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

std::string Url(std::uint64_t size) {
  return "http://127.0.0.1:" + std::to_string(TheSender().port()) + "/bytes/" +
         std::to_string(size);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when missing.
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtol(line.c_str() + length + 1, nullptr, 10);
    }
  }
  return 0;
}

// The peak resident set since the last reset: the kernel's high-water mark,
// which writing 5 to clear_refs sets back to the current resident set.
bool ResetPeak() {
  std::ofstream refs("/proc/self/clear_refs");
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

long g_idle_kib = 0;  // resident set of the started front end, before any download

// Waits for each download's final report.
class FinalWaiter : public ftd::StatusNotifier {
 public:
  void OnStatusChanged(std::string&, ftd::FTTransferStatus status, int, int client_id) override {
    if (status == ftd::TRANSPORTING) return;
    std::lock_guard<std::mutex> lock(mutex_);
    finals_[client_id] = status == ftd::FINISHED;
    changed_.notify_all();
  }
  // True when every one of `ids` finished.
  bool Wait(const std::vector<int>& ids) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(2), [&] {
      return std::all_of(ids.begin(), ids.end(), [&](int id) { return finals_.count(id) > 0; });
    });
    bool all = true;
    for (int id : ids) {
      auto found = finals_.find(id);
      all = all && found != finals_.end() && found->second;
      if (found != finals_.end()) finals_.erase(found);
    }
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, bool> finals_;
};
FinalWaiter g_waiter;

void MakeFolder(const std::string& folder) { ::mkdir(folder.c_str(), 0755); }

std::string ItemName(int n) { return "item" + std::to_string(n) + ".bin"; }

void SetCounters(benchmark::State& state, std::uint64_t size, int count) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size) * count);
}

// state.range(0): bytes per item; state.range(1): items at once.
void KelItemDownload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  const std::string folder = Folder() + "/kel_bench_item";
  MakeFolder(folder);
  ftd::FTDStreamingClient client;
  double peak = 0;
  double after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool exact = ResetPeak();
    state.ResumeTiming();
    std::vector<int> ids;
    bool started = true;
    for (int n = 0; n < count && started; ++n) {
      std::int64_t length = static_cast<std::int64_t>(size);
      int id = -1;
      started = client.StartStreamingClientSession("111123", Url(size), ItemName(n), length,
                                                   folder, id) == 0;
      ids.push_back(id);
    }
    if (!started || !g_waiter.Wait(ids)) {
      state.SkipWithError("download failed");
      break;
    }
    state.PauseTiming();
    ftd::FTDStreamingClient::WaitForCompletions(std::chrono::seconds(10));
    const long hwm = exact ? StatusKiB("VmHWM") : 0;
    peak = std::max(peak, static_cast<double>(hwm - g_idle_kib) * 1024.0 / kMiB);
    after = static_cast<double>(StatusKiB("VmRSS") - g_idle_kib) * 1024.0 / kMiB;
    for (int n = 0; n < count; ++n) ::unlink((folder + "/" + ItemName(n)).c_str());
    state.ResumeTiming();
  }
  ::rmdir(folder.c_str());
  SetCounters(state, size, count);
  state.counters["peak_MiB"] = peak;
  state.counters["after_MiB"] = after;
}

// Runs `fetch(port, size, file)` for `count` items at once, each on a thread.
template <typename Fetch>
void PeerDownload(benchmark::State& state, const char* what, Fetch fetch) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  const std::string folder = Folder() + "/kel_bench_peer";
  MakeFolder(folder);
  for (auto _ : state) {
    std::vector<char> ok(static_cast<std::size_t>(count), 0);
    std::vector<std::thread> threads;
    for (int n = 0; n < count; ++n) {
      threads.emplace_back([&, n] { ok[n] = fetch(size, folder + "/" + ItemName(n)) ? 1 : 0; });
    }
    for (std::thread& thread : threads) thread.join();
    if (std::count(ok.begin(), ok.end(), 1) != count) {
      state.SkipWithError(what);
      break;
    }
    state.PauseTiming();
    for (int n = 0; n < count; ++n) ::unlink((folder + "/" + ItemName(n)).c_str());
    state.ResumeTiming();
  }
  ::rmdir(folder.c_str());
  SetCounters(state, size, count);
}

void CurlItemDownload(benchmark::State& state) {
  PeerDownload(state, "curl failed (is the curl package installed?)",
               [](std::uint64_t size, const std::string& file) {
                 return kel_bench::RunCurl(Url(size), file);
               });
}

void LoopItemDownload(benchmark::State& state) {
  PeerDownload(state, "recv/write loop failed", [](std::uint64_t size, const std::string& file) {
    return kel_bench::RunRecvWriteLoop(TheSender().port(), size, file);
  });
}

void SpliceItemDownload(benchmark::State& state) {
  PeerDownload(state, "splice failed", [](std::uint64_t size, const std::string& file) {
    return kel_bench::RunSplice(TheSender().port(), size, file);
  });
}

double MinOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double MaxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// kRepetitions each, with their median, min and max; the ratios use the
// medians.
#define KEL_BENCH(name)                                                                   \
  BENCHMARK(name)                                                                         \
      ->Args({static_cast<std::int64_t>(kGiB), 1})                                        \
      ->Args({static_cast<std::int64_t>(kParallelSize), kParallelItems})                  \
      ->Unit(benchmark::kMillisecond)                                                     \
      ->UseRealTime()                                                                     \
      ->Iterations(1)                                                                     \
      ->Repetitions(kRepetitions)                                                         \
      ->ComputeStatistics("min", MinOf)                                                   \
      ->ComputeStatistics("max", MaxOf)                                                   \
      ->DisplayAggregatesOnly(true)
KEL_BENCH(KelItemDownload);
KEL_BENCH(LoopItemDownload);
KEL_BENCH(SpliceItemDownload);
KEL_BENCH(CurlItemDownload);

std::string Name(const char* function, std::uint64_t size, int count) {
  return std::string(function) + "/" + std::to_string(size) + "/" + std::to_string(count);
}

}  // namespace

int main(int argc, char** argv) {
  kel_standin::SetLogSink(&Discard, nullptr);
  TheSender();
  kel_upnp::streaming::InitializeStreamingManager();
  ftd::FTDStreamingClient::SetStatusNotifier(&g_waiter);
  g_idle_kib = StatusKiB("VmRSS");
  const int result = kel_bench::RunAndPrintRatios(
      argc, argv, "ratios of median times (throughput of this download over the peer's)",
      [](const kel_bench::RatioReporter& reporter) {
        const struct {
          const char* what;
          std::uint64_t size;
          int count;
          const char* aim;
        } cases[] = {{"1 GiB", kGiB, 1, "0.95"}, {"8 x 128 MiB at once", kParallelSize, kParallelItems, "0.9"}};
        for (const auto& c : cases) {
          const std::string mine = Name("KelItemDownload", c.size, c.count);
          const struct {
            const char* peer;
            const char* function;
          } peers[] = {{"recv/write loop", "LoopItemDownload"},
                       {"splice", "SpliceItemDownload"},
                       {"curl", "CurlItemDownload"}};
          for (const auto& p : peers) {
            const std::string line = std::string(c.what) + ": this download / " + p.peer +
                                     (std::strcmp(p.peer, "recv/write loop") == 0
                                          ? std::string(" (aim: ") + c.aim + " or more)"
                                          : std::string());
            reporter.PrintRatio(line.c_str(), Name(p.function, c.size, c.count), mine);
          }
        }
        std::printf("  %-50s %6.1f\n", "idle resident set of the front end, MiB",
                    static_cast<double>(g_idle_kib) / 1024.0);
        std::printf("  (peak_MiB and after_MiB above: resident set over the idle one; aims: peak\n"
                    "   24 for one 1 GiB item, 64 for 8 at once; after 8)\n");
      });
  ftd::FTDStreamingClient::SetStatusNotifier(nullptr);
  kel_upnp::streaming::TerminateStreamingManager();
  return result;
}
