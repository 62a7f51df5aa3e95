#include "jni/j_setter.h"

#include "jni/detail/field_lookup.h"
#include "jni/detail/jni_log.h"
#include "jni/j_string.h"

namespace Brindlex {

using detail::FieldLookup;
using kel_utils::log::LEVEL_ERROR;

namespace {
bool HasNull(JNIEnv* env, jobject object, const char* name) {
  return env == nullptr || object == nullptr || name == nullptr;
}
}  // namespace

int JSetter::setJStringField(JNIEnv* env, jobject& object, const char* name, const char* value) {
  if (HasNull(env, object, name)) {
    JNI_LOG(LEVEL_ERROR, "setJStringField paramter is NULL!");
    return 0;
  }
  FieldLookup field(env, object, name, "Ljava/lang/String;");
  if (field.id() == nullptr) return 0;
  jstring text = JString::convertChar2JString(env, value);
  if (text == nullptr) return 0;
  env->SetObjectField(object, field.id(), text);
  env->DeleteLocalRef(text);
  return 1;
}

int JSetter::setJIntField(JNIEnv* env, jobject& object, const char* name, int value) {
  if (HasNull(env, object, name)) {
    JNI_LOG(LEVEL_ERROR, "setJIntField paramter is NULL!");
    return 0;
  }
  FieldLookup field(env, object, name, "I");
  if (field.id() == nullptr) return 0;
  env->SetIntField(object, field.id(), value);
  return 1;
}

int JSetter::setJLongField(JNIEnv* env, jobject& object, const char* name, long long value) {
  if (HasNull(env, object, name)) {
    JNI_LOG(LEVEL_ERROR, "setJLongField paramter is NULL!");
    return 0;
  }
  FieldLookup field(env, object, name, "J");
  if (field.id() == nullptr) return 0;
  env->SetLongField(object, field.id(), static_cast<jlong>(value));
  return 1;
}

int JSetter::setJBoolField(JNIEnv* env, jobject& object, const char* name, bool value) {
  if (HasNull(env, object, name)) {
    JNI_LOG(LEVEL_ERROR, "setJBoolField paramter is NULL!");
    return 0;
  }
  FieldLookup field(env, object, name, "Z");
  if (field.id() == nullptr) return 0;
  env->SetBooleanField(object, field.id(), value ? JNI_TRUE : JNI_FALSE);
  return 1;
}

int JSetter::setJObjectField(JNIEnv* env, jobject& object, const char* name,
                             const char* signature, jobject value) {
  if (HasNull(env, object, name) || signature == nullptr) {
    JNI_LOG(LEVEL_ERROR, "setJObjectField paramter is NULL!");
    return 0;
  }
  FieldLookup field(env, object, name, signature);
  if (field.id() == nullptr) return 0;
  env->SetObjectField(object, field.id(), value);
  return 1;
}

}  // namespace Brindlex
