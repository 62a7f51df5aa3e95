// One Java object seen from native code, owned or borrowed. An owned wrapper
// created the object and deletes its local reference on destruction; a
// borrowed one leaves the object alone but deletes the class reference it
// obtained for it. Lives on the stack of one native call, on that call's thread.
#ifndef KEL_JNI_J_OBJECT_H
#define KEL_JNI_J_OBJECT_H

#include <jni.h>

namespace Brindlex {

class JObject {
 public:
  // An empty owned wrapper: no object, no class.
  explicit JObject(JNIEnv* env);
  // Borrows the object; a null env or object leaves every field null.
  JObject(JNIEnv* env, jobject object);
  // Creates a new object of a cached class (never FindClass) with its "()V"
  // constructor; on failure the object stays null.
  JObject(JNIEnv* env, const char* class_path);
  virtual ~JObject();

  JObject(const JObject&) = delete;
  JObject& operator=(const JObject&) = delete;

  virtual jobject getObject() const;
  // Hands an owned object on: the destructor then deletes nothing.
  void detachObject();

 protected:
  JNIEnv* env;
  jobject object;
  jclass clazz;
  bool owned;
};

}  // namespace Brindlex

#endif
