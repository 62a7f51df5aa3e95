// The one instance of a listener that the network layer holds by
// boost::shared_ptr: made on first use, released on request, and alive for
// as long as the layer still holds it.
#ifndef KEL_DISCOVERY_DETAIL_SHARED_INSTANCE_H
#define KEL_DISCOVERY_DETAIL_SHARED_INSTANCE_H

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

template <typename T>
class SharedInstance {
 public:
  SharedInstance() = default;
  SharedInstance(const SharedInstance&) = delete;
  SharedInstance& operator=(const SharedInstance&) = delete;

  boost::shared_ptr<T> Get() {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!instance_) instance_ = boost::make_shared<T>();
    return instance_;
  }

  // Drops this hold; the instance dies outside the lock when it was the last.
  void Reset() {
    boost::shared_ptr<T> taken;
    boost::lock_guard<boost::mutex> lock(mutex_);
    taken.swap(instance_);
  }

 private:
  boost::shared_ptr<T> instance_;  // guarded by mutex_
  boost::mutex mutex_;
};

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
