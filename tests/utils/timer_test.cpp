/*
 * Drives the Timer service through its static functions and checks ids, firing order, who ends up
 * with a timer's argument, and shutdown. Callbacks run on the service's thread, so they record
 * what happened under a Signal's mutex while the test thread waits on it with a time limit. The
 * fixture starts a service for each test and terminates it afterwards, which is why tests can
 * expect ids to begin at 1.
 */
#include "utils/timer.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using kel_upnp::utils::Timer;

namespace {

// An upper bound for a failing run; a wait ends as soon as its condition holds.
constexpr auto kWaitBound = std::chrono::seconds(10);
// Long enough that a timer armed with it is not expected to expire during a test.
constexpr int kLongDelay = 600000;

// Waits, bounded, until a condition set by other threads holds.
class Signal {
 public:
  // Changing the state under the lock means a waiter cannot check its condition, miss the change
  // and then sleep through the notification. The lock is released before notifying, so a woken
  // waiter need not block on it.
  void Update(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      change();
    }
    cv_.notify_all();
  }
  // Returns false only if the condition still fails when the time is up. The condition runs with
  // the mutex held, so it must not call Update or FiredCount on the same Signal.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWaitBound, done);
  }
  // WaitFor releases the lock on return, so a test that goes on to read the guarded state has to
  // take it again.
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

struct Firing {
  int id;
  void* argument;
  std::thread::id thread;
};

Signal g_signal;
std::vector<Firing> g_fired;  // guarded by g_signal

void Record(int id, void* argument) {
  g_signal.Update([&] { g_fired.push_back(Firing{id, argument, std::this_thread::get_id()}); });
}

size_t FiredCount() {
  std::lock_guard<std::mutex> lock(g_signal.mutex());
  return g_fired.size();
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_signal.mutex());
    g_fired.clear();
    Timer::InitializeManager();
  }
  void TearDown() override {
    Timer::TerminateManager();
    // The limit is static and outlives the service, so the small value one test sets must not
    // reach the next.
    Timer::max_timer_id_ = INT_MAX;
  }
};

TEST_F(TimerTest, IdsRunFromOneForEachService) {
  EXPECT_EQ(1, Timer::Start(kLongDelay, Record, nullptr));
  EXPECT_EQ(2, Timer::Start(kLongDelay, Record, nullptr));
  Timer::TerminateManager();
  Timer::InitializeManager();
  EXPECT_EQ(1, Timer::Start(kLongDelay, Record, nullptr));
}

TEST_F(TimerTest, FiresOnceEachInDeadlineOrderOnOneOtherThread) {
  // Started in the order 50, 10, 30, so firing in start order would fail the checks below.
  int a = 0, b = 0, c = 0;
  const int id50 = Timer::Start(50, Record, &a);
  const int id10 = Timer::Start(10, Record, &b);
  const int id30 = Timer::Start(30, Record, &c);
  ASSERT_TRUE(g_signal.WaitFor([] { return g_fired.size() >= 3; }));
  // A repeat firing would come right after; give it the chance.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> lock(g_signal.mutex());
  ASSERT_EQ(3u, g_fired.size());
  EXPECT_EQ(id10, g_fired[0].id);
  EXPECT_EQ(&b, g_fired[0].argument);
  EXPECT_EQ(id30, g_fired[1].id);
  EXPECT_EQ(&c, g_fired[1].argument);
  EXPECT_EQ(id50, g_fired[2].id);
  EXPECT_EQ(&a, g_fired[2].argument);
  EXPECT_NE(std::this_thread::get_id(), g_fired[0].thread);
  EXPECT_EQ(g_fired[0].thread, g_fired[1].thread);
  EXPECT_EQ(g_fired[0].thread, g_fired[2].thread);
}

TEST_F(TimerTest, CancelHandsTheArgumentBackOnce) {
  int value = 0;
  int sentinel = 0;
  const int id = Timer::Start(kLongDelay, Record, &value);
  // Cancel writes to this pointer only when it stops a timer that is still armed. The sentinel
  // tells "not written" from any argument handed back.
  void* out = &sentinel;
  Timer::Cancel(id, &out);
  EXPECT_EQ(&value, out);

  out = &sentinel;
  Timer::Cancel(id, &out);       // no longer armed
  Timer::Cancel(id + 100, &out);  // never issued
  EXPECT_EQ(&sentinel, out);
  Timer::Cancel(Timer::Start(kLongDelay, Record, &value), nullptr);

  // The cancelled timers never fire, and the service goes on.
  Timer::Start(0, Record, nullptr);
  ASSERT_TRUE(g_signal.WaitFor([] { return !g_fired.empty(); }));
  // Once the service has ended no callback can add to the count, so the check below cannot miss a
  // late firing.
  Timer::TerminateManager();
  EXPECT_EQ(1u, FiredCount());
}

// Every id ends in exactly one of "fired" and "handed back by Cancel".
TEST_F(TimerTest, StartRacingCancelSettlesEachTimerExactlyOnce) {
  constexpr int kIterations = 5000;
  // Static because the callback is a lambda without captures, as a plain function pointer
  // requires, and can reach only static storage. The extra element lets ids from 1 index the
  // arrays directly.
  static std::atomic<int> fired[kIterations + 1];
  static std::atomic<int> handedBack[kIterations + 1];
  static int slots[kIterations + 1];
  for (int i = 0; i <= kIterations; ++i) {
    fired[i] = 0;
    handedBack[i] = 0;
  }
  static std::atomic<int> settled;
  settled = 0;
  auto onFire = [](int id, void* argument) {
    // The address check ties each id to its own argument, so a mix-up leaves that id's count at 0.
    // The total below rises regardless, so the final wait still ends.
    if (id >= 1 && id <= kIterations && argument == &slots[id]) fired[id]++;
    settled++;
  };

  std::mutex queueMutex;
  std::condition_variable queueCv;
  std::vector<int> queue;
  bool done = false;
  std::thread canceller([&] {
    for (;;) {
      std::vector<int> batch;
      {
        std::unique_lock<std::mutex> lock(queueMutex);
        queueCv.wait_for(lock, kWaitBound, [&] { return done || !queue.empty(); });
        // Tests for an empty queue and not for done, so ids queued before the end are still
        // cancelled.
        if (queue.empty()) return;
        // Taking the whole batch lets Cancel run without the queue lock, so the main thread can
        // keep starting timers and the race stays tight.
        batch.swap(queue);
      }
      for (int id : batch) {
        void* out = nullptr;
        Timer::Cancel(id, &out);
        // Slot addresses are never null, so a null here means that the callback won.
        if (out != nullptr) {
          if (id >= 1 && id <= kIterations && out == &slots[id]) handedBack[id]++;
          settled++;
        }
      }
    }
  });
  for (int i = 1; i <= kIterations; ++i) {
    ASSERT_EQ(i, Timer::Start(0, onFire, &slots[i]));
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      queue.push_back(i);
    }
    queueCv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    done = true;
  }
  queueCv.notify_one();
  canceller.join();

  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  while (settled < kIterations && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Timer::TerminateManager();
  EXPECT_EQ(kIterations, settled.load());
  int cancelled = 0;
  for (int i = 1; i <= kIterations; ++i) {
    // A sum of 1 rules out both a lost timer and one that fired and was also handed back.
    ASSERT_EQ(1, fired[i] + handedBack[i]) << "id " << i;
    cancelled += handedBack[i];
  }
  // How often each side won, for the record.
  RecordProperty("cancelled", cancelled);
}

int g_childId = 0;
void* g_ownCancelOut = nullptr;
int g_sentinel = 0;

// Cancelling its own id from inside the callback must return without waiting, since it would be
// waiting for itself. The child timer fires on the same thread, so by the time it is recorded
// these globals have been written.
void StartsAndCancelsItself(int id, void* /*argument*/) {
  g_childId = Timer::Start(0, Record, nullptr);
  g_ownCancelOut = &g_sentinel;
  Timer::Cancel(id, &g_ownCancelOut);  // already fired: ignored
}

TEST_F(TimerTest, CallbackMayStartTimersAndCancelItsOwnId) {
  const int id = Timer::Start(0, StartsAndCancelsItself, nullptr);
  ASSERT_TRUE(g_signal.WaitFor([] { return !g_fired.empty(); }));
  std::lock_guard<std::mutex> lock(g_signal.mutex());
  EXPECT_EQ(id + 1, g_childId);
  EXPECT_EQ(g_childId, g_fired[0].id);
  EXPECT_EQ(&g_sentinel, g_ownCancelOut);
}

// Steps a callback through entered, release and returned, in that order, with all three flags
// guarded by the signal.
struct Blocking {
  Signal signal;
  bool entered = false;
  bool release = false;
  bool returned = false;
};

void BlockUntilReleased(int /*id*/, void* argument) {
  auto* state = static_cast<Blocking*>(argument);
  state->signal.Update([&] { state->entered = true; });
  // The wait is bounded, so a failed test cannot hold the service thread for good.
  state->signal.WaitFor([&] { return state->release; });
  state->signal.Update([&] { state->returned = true; });
}

TEST_F(TimerTest, CancelDuringItsCallbackWaitsForTheCallback) {
  Blocking state;
  const int id = Timer::Start(0, BlockUntilReleased, &state);
  ASSERT_TRUE(state.signal.WaitFor([&] { return state.entered; }));

  std::atomic<bool> cancelIssued{false};
  std::atomic<bool> callbackReturnedFirst{false};
  std::thread canceller([&] {
    cancelIssued = true;
    void* out = nullptr;
    Timer::Cancel(id, &out);
    std::lock_guard<std::mutex> lock(state.signal.mutex());
    // Holds only if the callback had finished when Cancel came back and no argument was handed
    // over, as the timer had already fired.
    callbackReturnedFirst = state.returned && out == nullptr;
  });
  while (!cancelIssued) std::this_thread::yield();
  const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
  // The callback is released only once Cancel is known to be waiting. Released earlier, it might
  // finish before Cancel got that far, and the test would prove nothing.
  while (Timer::WaitingCancels() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(1, Timer::WaitingCancels());
  state.signal.Update([&] { state.release = true; });
  canceller.join();
  EXPECT_TRUE(callbackReturnedFirst);
}

// Odd ids throw a standard exception and even ids a plain int, so id 3 logs "boom" and id 2 takes
// the path for unknown exceptions.
void Throws(int id, void*) {
  if (id % 2) throw std::runtime_error("boom");
  throw 42;
}

TEST_F(TimerTest, NullOrThrowingCallbackIsLoggedAndTheThreadGoesOn) {
  kel_test::LogCapture capture;
  EXPECT_EQ(1, Timer::Start(0, nullptr, &g_sentinel));
  EXPECT_EQ(2, Timer::Start(0, Throws, nullptr));
  EXPECT_EQ(3, Timer::Start(0, Throws, nullptr));
  // Due after the three faulty timers, so its firing shows that the thread survived them all.
  Timer::Start(5, Record, nullptr);
  ASSERT_TRUE(g_signal.WaitFor([] { return !g_fired.empty(); }));
  Timer::TerminateManager();  // no logging thread left while the capture ends
  EXPECT_TRUE(capture.Contains("timer_callback is NULL..!!"));
  EXPECT_TRUE(capture.Contains("Timer callback [3] threw: boom"));
  EXPECT_TRUE(capture.Contains("Timer callback [2] threw an unknown exception"));
  for (const auto& entry : capture.Entries()) {
    EXPECT_EQ(0u, entry.text.rfind("[UTILS] ", 0)) << entry.text;
    EXPECT_EQ(6, entry.priority);
  }
}

std::atomic<int> g_slowRuns{0};
void Slow(int, void*) {
  g_slowRuns++;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST_F(TimerTest, TerminateWithArmedTimersIsPromptAndFinal) {
  g_slowRuns = 0;
  // Odd turns get the long delay and even turns 0 to 9, so at most 50 of the 100 timers can run;
  // the last check relies on that.
  for (int i = 0; i < 100; ++i) Timer::Start(i % 2 ? kLongDelay : i / 10, Slow, &g_sentinel);
  while (g_slowRuns == 0) std::this_thread::yield();  // terminate while expiries run
  auto terminated = std::async(std::launch::async, [] { Timer::TerminateManager(); });
  ASSERT_EQ(std::future_status::ready, terminated.wait_for(std::chrono::seconds(1)));
  // Taken after termination has returned. A count that grows during the pause would mean that a
  // callback began too late.
  const int runs = g_slowRuns;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs, g_slowRuns.load());
  EXPECT_LE(runs, 50);
}

Signal g_terminated;
bool g_terminatedInCallback = false;
void TerminatesTheService(int, void*) {
  // Called on the service's own thread, so it must return without waiting for that thread to end.
  // The flag set afterwards tells the test that it did.
  Timer::TerminateManager();
  g_terminated.Update([] { g_terminatedInCallback = true; });
}

TEST_F(TimerTest, TerminateFromACallbackEndsTheServiceAfterIt) {
  g_terminated.Update([] { g_terminatedInCallback = false; });
  // The long one first: the other may fire and end the service at once.
  Timer::Start(kLongDelay, Record, nullptr);
  Timer::Start(0, TerminatesTheService, nullptr);
  ASSERT_TRUE(g_terminated.WaitFor([] { return g_terminatedInCallback; }));
  // A new service with fresh ids replaces the one that was terminated.
  EXPECT_EQ(1, Timer::Start(0, Record, nullptr));
  ASSERT_TRUE(g_signal.WaitFor([] { return !g_fired.empty(); }));
  std::lock_guard<std::mutex> lock(g_signal.mutex());
  EXPECT_EQ(1, g_fired[0].id);
}

TEST_F(TimerTest, StartAndCancelRaceTerminateAndInitialize) {
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      while (!stop) {
        const int id = Timer::Start(0, [](int, void*) {}, nullptr);
        // Start may fall between a terminate and the next initialize, and even there it must give
        // a positive id.
        if (id <= 0) ++refused;
        Timer::Cancel(id, nullptr);
        Timer::GetInstance();
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    Timer::TerminateManager();
    Timer::InitializeManager();
  }
  stop = true;
  for (auto& user : users) user.join();
  EXPECT_EQ(0, refused.load());

  // The service left over still fires what it is given.
  const int id = Timer::Start(0, Record, nullptr);
  ASSERT_TRUE(g_signal.WaitFor([] { return !g_fired.empty(); }));
  std::lock_guard<std::mutex> lock(g_signal.mutex());
  ASSERT_EQ(1u, g_fired.size());
  EXPECT_EQ(id, g_fired[0].id);
}

TEST_F(TimerTest, IdsWrapPastTheLargestAndSkipArmedOnes) {
  // Ends the service from SetUp before the limit changes; the next Start brings up a new one that
  // counts from 1.
  Timer::TerminateManager();
  Timer::max_timer_id_ = 3;
  EXPECT_EQ(1, Timer::Start(kLongDelay, Record, nullptr));
  EXPECT_EQ(2, Timer::Start(kLongDelay, Record, nullptr));
  EXPECT_EQ(3, Timer::Start(kLongDelay, Record, nullptr));
  Timer::Cancel(2, nullptr);
  // After id 3 the count wraps to 1, which is still armed, so the next free id is 2. With all
  // three armed again, the Start after this one returns 0.
  EXPECT_EQ(2, Timer::Start(kLongDelay, Record, nullptr));
  kel_test::LogCapture capture;
  EXPECT_EQ(0, Timer::Start(kLongDelay, Record, nullptr));
  EXPECT_TRUE(capture.Contains("No free timer id"));
}

}  // namespace
