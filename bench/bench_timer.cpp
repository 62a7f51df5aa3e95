// Start+Cancel pairs per second with 1,000 timers armed (and 100,000, to show
// the cost grows only with the logarithm): the timer service beside a bare
// Asio steady_timer and a plain multimap queue under a mutex.
#include "utils/timer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"

namespace {

// An hour, so no timer falls due during a run and the figures cover arming and cancelling alone.
// With up to 99,999 ms added for the armed timers the delay reaches 3,699,999, which still fits an
// int.
constexpr int kDelayMs = 3600 * 1000;

void Ignore(int, void*) {}

// The manager starts before the first Timer::Start and ends after the last Cancel, both outside
// the timed loop, so neither its set-up nor the arming of the background timers is counted.
void BM_KelTimer(benchmark::State& state) {
  using kel_upnp::utils::Timer;
  Timer::InitializeManager();
  std::vector<int> armed;
  for (int i = 0; i < state.range(0); ++i) {
    armed.push_back(Timer::Start(kDelayMs + i, Ignore, nullptr));
  }
  int value = 0;
  for (auto _ : state) {
    // A real address goes in here, unlike the null of the armed timers, so that Cancel has an
    // argument to hand back and DoNotOptimize keeps the pair from being dropped.
    const int id = Timer::Start(kDelayMs, Ignore, &value);
    void* argument = nullptr;
    Timer::Cancel(id, &argument);
    benchmark::DoNotOptimize(argument);
  }
  state.SetItemsProcessed(state.iterations());
  Timer::TerminateManager();
}
// Wall-clock time is what counts, since part of the work may fall to a thread other than the one
// running the loop.
BENCHMARK(BM_KelTimer)->Arg(1000)->Arg(100000)->UseRealTime();

// The floor: one reused Asio timer armed and cancelled on a running io_context.
void BM_AsioSteadyTimer(benchmark::State& state) {
  boost::asio::io_context io;
  // The runner starts before any wait is pending; without this guard run() could find nothing to
  // do and return at once.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::vector<std::unique_ptr<boost::asio::steady_timer>> armed;
  for (int i = 0; i < state.range(0); ++i) {
    armed.emplace_back(new boost::asio::steady_timer(io));
    armed.back()->expires_after(std::chrono::milliseconds(kDelayMs + i));
    // Setting the expiry alone does not put a timer in the io_context's queue; only a pending wait
    // does, so each one gets an empty handler.
    armed.back()->async_wait([](const boost::system::error_code&) {});
  }
  boost::asio::steady_timer timer(io);
  for (auto _ : state) {
    timer.expires_after(std::chrono::milliseconds(kDelayMs));
    timer.async_wait([](const boost::system::error_code&) {});
    // Cancelling queues the handler with an aborted error for the runner thread, so each iteration
    // also pays for that hand-over.
    timer.cancel();
  }
  state.SetItemsProcessed(state.iterations());
  for (auto& t : armed) t->cancel();
  work.reset();
  // Stopping lets run() return without working through the handlers still queued. The join must
  // come before the function ends, because destroying a joinable std::thread terminates the
  // program.
  io.stop();
  runner.join();
}
BENCHMARK(BM_AsioSteadyTimer)->Arg(1000)->Arg(100000)->UseRealTime();

// A plain timer queue: deadlines in a multimap, ids to entries in a hash map,
// one thread sleeping on a condition variable until the earliest deadline.
class MultimapTimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  MultimapTimerQueue() : thread_([this] { Run(); }) {}
  // The flag is set under the mutex so that Run cannot test it, miss the change and then sleep
  // through the notification. The join ends the thread before the members it uses are destroyed;
  // entries still queued are dropped without a callback.
  ~MultimapTimerQueue() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

  int Start(int delayMs, void (*callback)(int, void*), void* argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = ++lastId_;
    auto it = queue_.emplace(Clock::now() + std::chrono::milliseconds(delayMs),
                             Entry{id, callback, argument});
    byId_.emplace(id, it);
    // The thread already sleeps until the earliest deadline, so only a new earliest one has to
    // wake it. In the benchmark the first armed timer has the same delay and an earlier start, so
    // the measured Start does not notify.
    if (it == queue_.begin()) cv_.notify_one();
    return id;
  }

  // An unknown or already fired id leaves `*argument` as it was. The thread is not woken: if the
  // earliest entry goes, Run wakes at the old deadline, finds nothing due and sleeps again.
  void Cancel(int id, void** argument) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = byId_.find(id);
    if (found == byId_.end()) return;
    if (argument) *argument = found->second->second.argument;
    queue_.erase(found->second);
    byId_.erase(found);
  }

 private:
  struct Entry {
    int id;
    void (*callback)(int, void*);
    void* argument;
  };
  using Queue = std::multimap<Clock::time_point, Entry>;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // Anything but a time-out means a notification or a spurious wake-up, so the loop starts
      // over and reads the flag and the earliest deadline afresh.
      if (cv_.wait_until(lock, queue_.begin()->first) == std::cv_status::no_timeout) continue;
      // The mutex was free during the wait, so the entry waited for may have been cancelled,
      // leaving an empty queue or a later deadline at the front.
      if (queue_.empty() || queue_.begin()->first > Clock::now()) continue;
      // The entry is copied and taken out of both containers before the mutex is released. The
      // callback then runs unlocked and may itself call Start or Cancel.
      Entry entry = queue_.begin()->second;
      byId_.erase(entry.id);
      queue_.erase(queue_.begin());
      lock.unlock();
      entry.callback(entry.id, entry.argument);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  Queue queue_;
  // Iterators of a multimap stay valid while other entries come and go, so Cancel can erase its
  // entry without searching the queue.
  std::unordered_map<int, Queue::iterator> byId_;
  int lastId_ = 0;
  bool stop_ = false;
  // Declared last, so that the mutex, the queue and the flag exist before the constructor starts
  // Run.
  std::thread thread_;
};

void BM_MultimapQueue(benchmark::State& state) {
  MultimapTimerQueue queue;
  for (int i = 0; i < state.range(0); ++i) queue.Start(kDelayMs + i, Ignore, nullptr);
  int value = 0;
  for (auto _ : state) {
    const int id = queue.Start(kDelayMs, Ignore, &value);
    void* argument = nullptr;
    queue.Cancel(id, &argument);
    benchmark::DoNotOptimize(argument);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultimapQueue)->Arg(1000)->Arg(100000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return kel_bench::RunAndPrintRatios(
      argc, argv, "ratios of times per Start+Cancel (below 1: this library is faster)",
      [](const kel_bench::RatioReporter& reporter) {
        for (const char* armed : {"1000", "100000"}) {
          // These names are the function and its argument, as the reporter builds them, without
          // the real-time suffix of the console table. At 200 ns against 400 ns the line shows
          // 0.50.
          const std::string kel = std::string("BM_KelTimer/") + armed;
          const std::string label = std::string(armed) + " armed: timer service / ";
          reporter.PrintRatio((label + "Asio steady_timer").c_str(), kel,
                              std::string("BM_AsioSteadyTimer/") + armed);
          reporter.PrintRatio((label + "multimap queue").c_str(), kel,
                              std::string("BM_MultimapQueue/") + armed);
        }
      });
}
