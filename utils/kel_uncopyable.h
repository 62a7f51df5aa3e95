#ifndef KEL_UTILS_KEL_UNCOPYABLE_H
#define KEL_UTILS_KEL_UNCOPYABLE_H

namespace kel_upnp {
namespace utils {

// Base of the classes that own sockets, threads or buffers and must not be copied.
class KELUncopyable {
 public:
  KELUncopyable(const KELUncopyable&) = delete;
  KELUncopyable& operator=(const KELUncopyable&) = delete;
  virtual ~KELUncopyable() = default;

 protected:
  KELUncopyable() = default;
};

}  // namespace utils
}  // namespace kel_upnp

#endif
