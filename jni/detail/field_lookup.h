// The field lookup behind JGetter and JSetter: class of the object, then the
// field id, each failure logged and its exception cleared.
#ifndef KEL_JNI_DETAIL_FIELD_LOOKUP_H
#define KEL_JNI_DETAIL_FIELD_LOOKUP_H

#include <jni.h>

namespace Brindlex {
namespace detail {

class FieldLookup {
 public:
  FieldLookup(JNIEnv* env, jobject object, const char* name, const char* signature,
              const char* class_failure_text = "env->GetObjectClass(object) failed");
  ~FieldLookup();  // deletes the class's local reference

  FieldLookup(const FieldLookup&) = delete;
  FieldLookup& operator=(const FieldLookup&) = delete;

  // Null when the class or the field could not be had.
  jfieldID id() const { return id_; }

 private:
  JNIEnv* env_;
  jclass clazz_;
  jfieldID id_;
};

}  // namespace detail
}  // namespace Brindlex

#endif
