// What a fake service keeps of each call control makes into it: the call is
// recorded before the test's answer, if any, runs.
#ifndef KEL_TESTS_SUPPORT_CALL_RECORDER_H
#define KEL_TESTS_SUPPORT_CALL_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/hub_fakes.h"

namespace kel_test {

template <typename Call>
class CallRecorder {
 public:
  typedef std::function<void(const Call&)> Answer;

  void Reset(Answer answer = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    answer_ = std::move(answer);
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool WaitCalls(std::size_t count, std::chrono::milliseconds limit = kWaitLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }

 protected:
  void Record(const Call& call) {
    Answer answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      answer = answer_;
      changed_.notify_all();
    }
    if (answer) answer(call);
  }

 private:
  mutable std::mutex mutex_;  // calls_, answer_
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
  Answer answer_;
};

}  // namespace kel_test

#endif
