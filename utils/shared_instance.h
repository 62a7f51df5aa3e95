// The one instance of a process-wide object that others hold by
// boost::shared_ptr: made on first use, released on request, and alive for as
// long as anyone still holds it. InstanceSlot (utils/instance_slot.h) is the
// same for an object held by raw pointer.
#ifndef KEL_UTILS_SHARED_INSTANCE_H
#define KEL_UTILS_SHARED_INSTANCE_H

#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

namespace kel_upnp {
namespace utils {

template <typename T>
class SharedInstance {
 public:
  SharedInstance() = default;
  SharedInstance(const SharedInstance&) = delete;
  SharedInstance& operator=(const SharedInstance&) = delete;

  // The instance, made by `make` (which may give an empty pointer) when there
  // is none.
  template <typename Make>
  boost::shared_ptr<T> Get(Make make) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!instance_) instance_ = make();
    return instance_;
  }

  // The instance if there is one; never makes it.
  boost::shared_ptr<T> Find() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return instance_;
  }

  // Empties the slot and hands over its hold, so that the caller cleans up
  // and drops it outside the lock: destruction may wait for threads that are
  // looking the instance up.
  boost::shared_ptr<T> Take() {
    boost::shared_ptr<T> taken;
    boost::lock_guard<boost::mutex> lock(mutex_);
    taken.swap(instance_);
    return taken;
  }

 private:
  boost::shared_ptr<T> instance_;  // guarded by mutex_
  boost::mutex mutex_;
};

}  // namespace utils
}  // namespace kel_upnp

#endif
