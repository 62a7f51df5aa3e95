// Exception reporting and string copies shared by the wrappers, the upcalls
// and the natives. A JNI call that fails leaves a Java exception pending, and
// no further JNI call may be made until it is cleared: every helper here that
// reports a failure also clears it.
#ifndef KEL_JNI_JNI_UTIL_H
#define KEL_JNI_JNI_UTIL_H

#include <jni.h>

#include <string>

namespace Brindlex {

class JNIUtil {
 public:
  JNIUtil() = delete;

  // 1 when no Java exception is pending; otherwise logs, describes (which
  // prints its stack trace), clears it and returns 0.
  static int getEnvException(JNIEnv* env);
  // True when a Java exception was pending after `what`; logs it and clears it.
  static bool clearPendingException(JNIEnv* env, const char* what);
  // A new local object through a "()V" constructor; null, nothing pending,
  // when the constructor threw.
  static jobject newObject(JNIEnv* env, jclass clazz, jmethodID creator);
  // new[] copy of the string's UTF-8 bytes, NUL-terminated; the caller
  // delete[]s it. Null for a null env or string, or when the bytes cannot be had.
  static char* convertJStringToChar(JNIEnv* env, jstring text);
  // The string's bytes in standard UTF-8 (String.getBytes("UTF-8")), so a
  // character outside the BMP becomes its 4-byte form rather than the
  // 6-byte surrogate pair of modified UTF-8. False on failure, nothing pending.
  static bool copyJStringUtf8(JNIEnv* env, jstring text, std::string& out);
};

}  // namespace Brindlex

#endif
