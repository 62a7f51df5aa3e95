/*
 * Reads Java fields by handing AccessField a name, a type signature and a lambda that does the
 * read with the field id it receives. The lambdas capture by reference and run within the call, so
 * the caller's output is written directly.
 */
#include "jni/j_getter.h"

#include "jni/detail/field_lookup.h"
#include "jni/detail/jni_log.h"
#include "jni/jni_util.h"

namespace Brindlex {

using detail::AccessField;
using kel_utils::log::LEVEL_ERROR;

int JGetter::getJStringField(JNIEnv* env, jobject& object, const char* name, std::string& out) {
  return AccessField(
      env, object, name, "Ljava/lang/String;", "getJStringField paramter is NULL!",
      [&](jfieldID id) {
        auto text = static_cast<jstring>(env->GetObjectField(object, id));
        // A null field returns before the copy, so the output keeps its earlier content.
        if (text == nullptr) {
          JNI_LOG(LEVEL_ERROR, "env->GetObjectField( object, fieldID ) return NULL");
          return 0;
        }
        const bool copied = JNIUtil::copyJStringUtf8(env, text, out);
        // The characters must be copied before this point, because the reference is unusable
        // afterwards.
        env->DeleteLocalRef(text);
        if (!copied) JNI_LOG(LEVEL_ERROR, "JGetter::getJStringField = NULL");
        return 1;
      },
      "env->GetObjectClass( object ) return NULL");
}

int JGetter::getJBoolField(JNIEnv* env, jobject& object, const char* name, bool& out) {
  // JNI matches the signature exactly: "Z" finds a primitive boolean field, not a
  // java.lang.Boolean.
  return AccessField(env, object, name, "Z", "getJBoolField paramter is NULL!", [&](jfieldID id) {
    out = env->GetBooleanField(object, id) == JNI_TRUE;
    return 1;
  });
}

int JGetter::getJIntField(JNIEnv* env, jobject& object, const char* name, int& out) {
  return AccessField(env, object, name, "I", "getJIntField paramter is NULL!", [&](jfieldID id) {
    out = env->GetIntField(object, id);
    return 1;
  });
}

int JGetter::getJLongField(JNIEnv* env, jobject& object, const char* name, long long& out) {
  return AccessField(env, object, name, "J", "getJLongField paramter is NULL!", [&](jfieldID id) {
    out = env->GetLongField(object, id);
    return 1;
  });
}

}  // namespace Brindlex
