// Reads one field of a Java object by name. Each returns 1 on success and 0
// on failure, with the failure logged and no Java exception left pending.
#ifndef KEL_JNI_J_GETTER_H
#define KEL_JNI_J_GETTER_H

#include <jni.h>

#include <string>

namespace Brindlex {

class JGetter {
 public:
  JGetter() = delete;

  // The text as UTF-8; a null field value gives 0.
  static int getJStringField(JNIEnv* env, jobject& object, const char* name, std::string& out);
  static int getJBoolField(JNIEnv* env, jobject& object, const char* name, bool& out);
  static int getJIntField(JNIEnv* env, jobject& object, const char* name, int& out);
  static int getJLongField(JNIEnv* env, jobject& object, const char* name, long long& out);
};

}  // namespace Brindlex

#endif
