// The process's one-shot timer service: every timer fires on one thread owned
// by the service, with the service's recursive mutex held.
#ifndef KEL_UTILS_TIMER_H
#define KEL_UTILS_TIMER_H

#include "utils/kel_uncopyable.h"
#include "utils/shared_instance.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <map>

namespace kel_upnp {
namespace utils {

typedef void (*TimerExpiryCallback)(int timer_id, void* argument);

class Timer;

// One armed timer. Its wait holds a reference to it, so it outlives a cancel.
class TimerHandler : public boost::enable_shared_from_this<TimerHandler> {
 public:
  TimerHandler(Timer& owner, boost::asio::io_service& io_service, const int& timer_id,
               const int& delay, TimerExpiryCallback callback, void* argument);

  // Arms the wait: the delay is read as unsigned 32-bit milliseconds on the
  // monotonic clock, so a change of the wall clock moves no expiry.
  void StartTimer();
  void CancelTimer();
  void OnTimerExpiry(const int& timer_id, const boost::system::error_code& error);

  int timer_id() const { return timer_id_; }
  void* argument() const { return argument_; }
  TimerExpiryCallback callback() const { return callback_; }

 private:
  Timer& owner_;
  int timer_id_;
  void* argument_;
  TimerExpiryCallback callback_;
  int delay_;
  boost::asio::steady_timer timer_;
};

class Timer : private KELUncopyable {
 public:
  virtual ~Timer();

  static void InitializeManager();
  // Cancels every armed timer (their arguments are not handed back), stops the
  // thread and destroys the service. Called from a timer callback, the thread
  // ends and releases the service once that callback has returned.
  static void TerminateManager();
  // The service, created on first use; valid until TerminateManager.
  static Timer* GetInstance();

  // Arms a one-shot timer and returns its id (1, 2, 3, ... for each service).
  static int Start(int delay, TimerExpiryCallback callback, void* argument);
  // Disarms a timer still armed and writes its argument to `argument` when
  // that is not null; any other id is ignored. Waits while a callback runs.
  static void Cancel(int timer_id, void** argument);

  // Runs the expiry of a timer on the timer thread.
  void TimerExpired(int timer_id);

  // Largest id before the ids wrap to 1 again (skipping ids still armed).
  // Tests lower it; set it only while no service exists.
  static int max_timer_id_;
  // Cancels waiting for a callback to return, for tests that time one.
  static int WaitingCancels();

 private:
  Timer();

  static boost::shared_ptr<Timer> Acquire();
  int Arm(int delay, TimerExpiryCallback callback, void* argument);
  void Disarm(int timer_id, void** argument);
  void Stop();
  void Shutdown(const boost::shared_ptr<Timer>& self);
  void Run();

  int last_timer_id_;
  // last_timer_id_, timers_ and stopped_; held through every callback, which
  // may arm or cancel from inside (hence recursive).
  boost::recursive_mutex mutex_;
  boost::asio::io_service io_service_;
  boost::asio::executor_work_guard<boost::asio::io_service::executor_type> work_;
  // Armed timers by id; ids grow, so this is also the order they were started.
  std::map<int, boost::shared_ptr<TimerHandler>> timers_;
  std::atomic<int> waiting_cancels_;
  bool stopped_;
  std::atomic<bool> terminating_;  // the first TerminateManager claims the service
  // Holds the service while its thread ends after a terminate from a callback.
  boost::shared_ptr<Timer> keep_alive_;
  boost::thread thread_;

  static SharedInstance<Timer> instance_;
};

}  // namespace utils
}  // namespace kel_upnp

#endif
