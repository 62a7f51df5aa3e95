// A java.util.ArrayList, borrowed from the caller or created (owned). The
// method ids are looked up on first use and kept for the wrapper's life.
#ifndef KEL_JNI_J_ARRAY_LIST_H
#define KEL_JNI_J_ARRAY_LIST_H

#include <jni.h>

#include "jni/j_object.h"

namespace Brindlex {

class JArrayList : public JObject {
 public:
  JArrayList(JNIEnv* env, jobject list);
  // A new, owned, empty list of the cached ArrayList class.
  explicit JArrayList(JNIEnv* env);
  ~JArrayList() override;

  bool add(const jobject& element);
  int size();
  // A new local reference, or null.
  jobject get(int index);

 private:
  // Looks the method up on first use; null (nothing pending) when it cannot.
  jmethodID method(jmethodID& cached, const char* name, const char* signature);

  jmethodID add_id;
  jmethodID get_id;
  jmethodID size_id;
};

}  // namespace Brindlex

#endif
