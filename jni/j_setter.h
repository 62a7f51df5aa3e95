// Writes one field of a Java object by name. Each returns 1 on success and 0
// on failure, with the failure logged and no Java exception left pending.
#ifndef KEL_JNI_J_SETTER_H
#define KEL_JNI_J_SETTER_H

#include <jni.h>

namespace Brindlex {

class JSetter {
 public:
  JSetter() = delete;

  // The UTF-8 text as a new String; null becomes "".
  static int setJStringField(JNIEnv* env, jobject& object, const char* name, const char* value);
  static int setJIntField(JNIEnv* env, jobject& object, const char* name, int value);
  static int setJLongField(JNIEnv* env, jobject& object, const char* name, long long value);
  static int setJBoolField(JNIEnv* env, jobject& object, const char* name, bool value);
  static int setJObjectField(JNIEnv* env, jobject& object, const char* name,
                             const char* signature, jobject value);
};

}  // namespace Brindlex

#endif
