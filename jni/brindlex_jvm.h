// Attaches the library's own native threads to the Java VM. A thread is
// attached at its first upcall and stays attached, as a daemon thread, until
// it ends: attaching for each upcall would make the VM build a thread object
// and a fresh allocation buffer per report. A thread that is already attached
// (a Java thread, or one that attached itself) is used as it is and never
// detached by the library.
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
  // attached yet, to be detached when the thread ends. Null when the thread
  // cannot be attached.
  JNIEnv* getEnv();

  BrindlexJVM(const BrindlexJVM&) = delete;
  BrindlexJVM& operator=(const BrindlexJVM&) = delete;

 private:
  explicit BrindlexJVM(JavaVM* vm);

  JavaVM* const vm_;
  boost::mutex mutex_;  // serialises attaching
};

}  // namespace Brindlex

#endif
