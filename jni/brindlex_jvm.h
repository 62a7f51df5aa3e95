// Attaches the library's own native threads to the Java VM for the length of
// one upcall. A thread that is already attached (a Java thread, or one that
// attached itself) is used as it is and left attached.
#ifndef KEL_JNI_BRINDLEX_JVM_H
#define KEL_JNI_BRINDLEX_JVM_H

#include <jni.h>

#include <boost/thread/mutex.hpp>

namespace Brindlex {

class BrindlexJVM {
 public:
  // The one instance, created on the first call after the load hook stored
  // the VM; null (and nothing created) before that. Thread-safe.
  static BrindlexJVM* getInstance();

  // The calling thread's environment; attaches the thread when it is not
  // attached yet. Null when the thread cannot be attached.
  JNIEnv* getEnv();
  // Detaches the calling thread if, and only if, getEnv attached it.
  void releaseEnv();

  BrindlexJVM(const BrindlexJVM&) = delete;
  BrindlexJVM& operator=(const BrindlexJVM&) = delete;

 private:
  explicit BrindlexJVM(JavaVM* vm);

  JavaVM* const vm_;
  boost::mutex mutex_;  // serialises attaching and detaching
};

}  // namespace Brindlex

#endif
