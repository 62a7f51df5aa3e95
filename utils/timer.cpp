#include "utils/timer.h"

#include "log/kel_log.h"

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/lock_types.hpp>

#include <chrono>
#include <climits>
#include <cstdint>
#include <exception>

namespace kel_upnp {
namespace utils {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::UTILS;

SharedInstance<Timer> Timer::instance_;
int Timer::max_timer_id_ = INT_MAX;

TimerHandler::TimerHandler(Timer& owner, boost::asio::io_service& io_service, const int& timer_id,
                           const int& delay, TimerExpiryCallback callback, void* argument)
    : owner_(owner),
      timer_id_(timer_id),
      argument_(argument),
      callback_(callback),
      delay_(delay),
      timer_(io_service) {}

void TimerHandler::StartTimer() {
  // Setting the expiry cancels a wait already pending.
  timer_.expires_after(std::chrono::milliseconds(static_cast<uint32_t>(delay_)));
  boost::shared_ptr<TimerHandler> self = shared_from_this();
  const int id = timer_id_;
  timer_.async_wait(
      [self, id](const boost::system::error_code& error) { self->OnTimerExpiry(id, error); });
}

void TimerHandler::CancelTimer() {
  timer_.cancel();
  argument_ = nullptr;
}

void TimerHandler::OnTimerExpiry(const int& timer_id, const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  // The wait runs on the owner's own io_service, so the owner is alive here.
  owner_.TimerExpired(timer_id);
}

Timer::Timer()
    : last_timer_id_(0),
      work_(boost::asio::make_work_guard(io_service_)),
      waiting_cancels_(0),
      stopped_(false),
      terminating_(false),
      thread_(&Timer::Run, this) {}

Timer::~Timer() {
  Stop();
  if (thread_.joinable()) {
    // Only the timer thread itself releases the last reference while running.
    if (thread_.get_id() == boost::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

boost::shared_ptr<Timer> Timer::Acquire() {
  return instance_.Get([] { return boost::shared_ptr<Timer>(new Timer()); });
}

void Timer::InitializeManager() { Acquire(); }

Timer* Timer::GetInstance() { return Acquire().get(); }

void Timer::TerminateManager() {
  const boost::shared_ptr<Timer> victim = instance_.Find();
  if (!victim || victim->terminating_.exchange(true)) return;
  // Still in the slot while it shuts down: a callback still running may call
  // Start or Cancel, which reach this same service and are dropped with it.
  victim->Shutdown(victim);
  instance_.Take();
}

int Timer::Start(int delay, TimerExpiryCallback callback, void* argument) {
  return Acquire()->Arm(delay, callback, argument);
}

void Timer::Cancel(int timer_id, void** argument) { Acquire()->Disarm(timer_id, argument); }

int Timer::WaitingCancels() { return Acquire()->waiting_cancels_.load(); }

int Timer::Arm(int delay, TimerExpiryCallback callback, void* argument) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  if (timers_.size() >= static_cast<size_t>(max_timer_id_)) {
    KEL_LOG(UTILS, LEVEL_ERROR, "No free timer id, %zu timers armed", timers_.size());
    return 0;
  }
  do {
    last_timer_id_ = last_timer_id_ >= max_timer_id_ ? 1 : last_timer_id_ + 1;
  } while (timers_.count(last_timer_id_) != 0);
  const int id = last_timer_id_;
  // A service being destroyed drops the timer, as it drops those already armed.
  if (stopped_) return id;
  boost::shared_ptr<TimerHandler> handler =
      boost::make_shared<TimerHandler>(*this, io_service_, id, delay, callback, argument);
  timers_.emplace_hint(timers_.end(), id, handler);
  handler->StartTimer();
  return id;
}

void Timer::Disarm(int timer_id, void** argument) {
  boost::unique_lock<boost::recursive_mutex> lock(mutex_, boost::try_to_lock);
  if (!lock.owns_lock()) {
    ++waiting_cancels_;
    lock.lock();
    --waiting_cancels_;
  }
  auto it = timers_.find(timer_id);
  if (it == timers_.end()) return;
  if (argument != nullptr) *argument = it->second->argument();
  it->second->CancelTimer();
  timers_.erase(it);
}

void Timer::TimerExpired(int timer_id) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  auto it = timers_.find(timer_id);
  if (it == timers_.end()) return;  // cancelled after its wait had completed
  const boost::shared_ptr<TimerHandler> handler = it->second;
  timers_.erase(it);
  TimerExpiryCallback callback = handler->callback();
  if (callback == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "timer_callback is NULL..!!");
    return;
  }
  // An escaping exception would end the only timer thread of the process.
  try {
    callback(timer_id, handler->argument());
  } catch (const std::exception& e) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Timer callback [%d] threw: %s", timer_id, e.what());
  } catch (...) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Timer callback [%d] threw an unknown exception", timer_id);
  }
}

void Timer::Stop() {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  stopped_ = true;
  for (auto& entry : timers_) entry.second->CancelTimer();
  timers_.clear();
  work_.reset();
  io_service_.stop();
}

void Timer::Shutdown(const boost::shared_ptr<Timer>& self) {
  Stop();
  // The join runs without the recursive mutex, so an expiry already under way
  // can take it, find nothing armed and let the thread end.
  if (thread_.get_id() == boost::this_thread::get_id()) {
    keep_alive_ = self;  // a thread cannot join itself: it ends after this callback
    return;
  }
  thread_.join();
}

void Timer::Run() {
  io_service_.run();
  boost::shared_ptr<Timer> self;
  self.swap(keep_alive_);
  // When `self` was the last reference the service is destroyed here, on its
  // own thread, after the io_service has returned; nothing touches it after.
}

}  // namespace utils
}  // namespace kel_upnp
