#include "jni/j_getter.h"

#include "jni/detail/field_lookup.h"
#include "jni/detail/jni_log.h"
#include "jni/jni_util.h"

namespace Brindlex {

using detail::FieldLookup;
using kel_utils::log::LEVEL_ERROR;

namespace {
bool HasNull(JNIEnv* env, jobject object, const char* name) {
  return env == nullptr || object == nullptr || name == nullptr;
}
}  // namespace

int JGetter::getJStringField(JNIEnv* env, jobject& object, const char* name, std::string& out) {
  if (HasNull(env, object, name)) {
    JNI_LOG(LEVEL_ERROR, "getJStringField paramter is NULL!");
    return 0;
  }
  FieldLookup field(env, object, name, "Ljava/lang/String;",
                    "env->GetObjectClass( object ) return NULL");
  if (field.id() == nullptr) return 0;
  auto text = static_cast<jstring>(env->GetObjectField(object, field.id()));
  if (text == nullptr) {
    JNI_LOG(LEVEL_ERROR, "env->GetObjectField( object, fieldID ) return NULL");
    return 0;
  }
  const bool copied = JNIUtil::copyJStringUtf8(env, text, out);
  env->DeleteLocalRef(text);
  if (!copied) JNI_LOG(LEVEL_ERROR, "JGetter::getJStringField = NULL");
  return 1;
}

int JGetter::getJBoolField(JNIEnv* env, jobject& object, const char* name, bool& out) {
  if (HasNull(env, object, name)) {
    JNI_LOG(LEVEL_ERROR, "getJBoolField paramter is NULL!");
    return 0;
  }
  FieldLookup field(env, object, name, "Z");
  if (field.id() == nullptr) return 0;
  out = env->GetBooleanField(object, field.id()) == JNI_TRUE;
  return 1;
}

int JGetter::getJIntField(JNIEnv* env, jobject& object, const char* name, int& out) {
  if (HasNull(env, object, name)) {
    JNI_LOG(LEVEL_ERROR, "getJIntField paramter is NULL!");
    return 0;
  }
  FieldLookup field(env, object, name, "I");
  if (field.id() == nullptr) return 0;
  out = env->GetIntField(object, field.id());
  return 1;
}

int JGetter::getJLongField(JNIEnv* env, jobject& object, const char* name, long long& out) {
  if (HasNull(env, object, name)) {
    JNI_LOG(LEVEL_ERROR, "getJLongField paramter is NULL!");
    return 0;
  }
  FieldLookup field(env, object, name, "J");
  if (field.id() == nullptr) return 0;
  out = env->GetLongField(object, field.id());
  return 1;
}

}  // namespace Brindlex
