/*
 * Looks up one field of an object at construction, so that id() is non-null only when both the
 * class and the field were found.
 */
#include "jni/detail/field_lookup.h"

#include "jni/detail/jni_log.h"
#include "jni/jni_util.h"

namespace Brindlex {
namespace detail {

using kel_utils::log::LEVEL_ERROR;

FieldLookup::FieldLookup(JNIEnv* env, jobject object, const char* name, const char* signature,
                         const char* class_failure_text)
    : env_(env), clazz_(nullptr), id_(nullptr) {
  clazz_ = env->GetObjectClass(object);
  if (clazz_ == nullptr) {
    JNIUtil::clearPendingException(env, "GetObjectClass");
    JNI_LOG(LEVEL_ERROR, "%s", class_failure_text);
    return;
  }
  id_ = env->GetFieldID(clazz_, name, signature);
  if (id_ == nullptr) {
    // NoSuchFieldError: cleared so the caller can go on with its next field.
    JNIUtil::clearPendingException(env, "GetFieldID");
    JNI_LOG(LEVEL_ERROR, "env->GetFieldID(clazz, '%s', '%s') return 0", name, signature);
  }
}

FieldLookup::~FieldLookup() {
  // In an attached native thread a local reference lives until it is deleted or the thread
  // detaches, so it is dropped here rather than left to pile up.
  if (clazz_ != nullptr) env_->DeleteLocalRef(clazz_);
}

}  // namespace detail
}  // namespace Brindlex
