// The one instance of a process-wide component, made on first use and
// destroyed on request.
#ifndef KEL_UTILS_INSTANCE_SLOT_H
#define KEL_UTILS_INSTANCE_SLOT_H

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

namespace kel_upnp {
namespace utils {

template <typename T>
class InstanceSlot {
 public:
  InstanceSlot() : instance_(nullptr) {}
  InstanceSlot(const InstanceSlot&) = delete;
  InstanceSlot& operator=(const InstanceSlot&) = delete;

  // The instance, made by `make` (which may give nullptr) when there is none.
  template <typename Make>
  T* Get(Make make) {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (instance_ == nullptr) instance_ = make();
    return instance_;
  }

  // The instance if there is one; never makes it.
  T* Find() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    return instance_;
  }

  // Empties the slot and hands over what it held, for the caller to delete
  // outside the lock: destruction joins threads that may be looking the
  // instance up.
  T* Take() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    T* taken = instance_;
    instance_ = nullptr;
    return taken;
  }

 private:
  T* instance_;
  boost::mutex mutex_;  // instance_
};

}  // namespace utils
}  // namespace kel_upnp

#endif
