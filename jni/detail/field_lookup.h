// The field lookup behind JGetter and JSetter: class of the object, then the
// field id, each failure logged and its exception cleared.
#ifndef KEL_JNI_DETAIL_FIELD_LOOKUP_H
#define KEL_JNI_DETAIL_FIELD_LOOKUP_H

#include <jni.h>

#include "jni/detail/jni_log.h"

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

// The frame of every JGetter and JSetter member: refuses null arguments with
// the member's own text, looks the field up, then runs `access` with its id,
// whose result (1 or 0) it returns.
template <typename Access>
int AccessField(JNIEnv* env, jobject object, const char* name, const char* signature,
                const char* null_argument_text, Access access,
                const char* class_failure_text = "env->GetObjectClass(object) failed") {
  if (env == nullptr || object == nullptr || name == nullptr || signature == nullptr) {
    JNI_LOG(::kel_utils::log::LEVEL_ERROR, "%s", null_argument_text);
    return 0;
  }
  FieldLookup field(env, object, name, signature, class_failure_text);
  if (field.id() == nullptr) return 0;
  return access(field.id());
}

}  // namespace detail
}  // namespace Brindlex

#endif
