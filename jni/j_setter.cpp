/*
 * Writes Java fields by passing AccessField a name, a type signature and a lambda that stores the
 * value once the field id is known. Each lambda returns 1 after its store, and the string version
 * returns 0 if no Java string could be made.
 */
#include "jni/j_setter.h"

#include "jni/detail/field_lookup.h"
#include "jni/j_string.h"

namespace Brindlex {

using detail::AccessField;

int JSetter::setJStringField(JNIEnv* env, jobject& object, const char* name, const char* value) {
  return AccessField(env, object, name, "Ljava/lang/String;", "setJStringField paramter is NULL!",
                     [&](jfieldID id) {
                       jstring text = JString::convertChar2JString(env, value);
                       // Leaves the field at its old value instead of overwriting it with null.
                       if (text == nullptr) return 0;
                       env->SetObjectField(object, id, text);
                       // The field now holds the string itself, so the temporary reference can go;
                       // filling many objects would otherwise pile these up.
                       env->DeleteLocalRef(text);
                       return 1;
                     });
}

int JSetter::setJIntField(JNIEnv* env, jobject& object, const char* name, int value) {
  return AccessField(env, object, name, "I", "setJIntField paramter is NULL!", [&](jfieldID id) {
    env->SetIntField(object, id, value);
    return 1;
  });
}

int JSetter::setJLongField(JNIEnv* env, jobject& object, const char* name, long long value) {
  return AccessField(env, object, name, "J", "setJLongField paramter is NULL!", [&](jfieldID id) {
    env->SetLongField(object, id, static_cast<jlong>(value));
    return 1;
  });
}

int JSetter::setJBoolField(JNIEnv* env, jobject& object, const char* name, bool value) {
  return AccessField(env, object, name, "Z", "setJBoolField paramter is NULL!", [&](jfieldID id) {
    env->SetBooleanField(object, id, value ? JNI_TRUE : JNI_FALSE);
    return 1;
  });
}

// The caller supplies the descriptor, such as "Ljava/util/ArrayList;", and it must match the
// declared field type. A null value is stored as Java null, and the caller's reference to the
// value is not deleted.
int JSetter::setJObjectField(JNIEnv* env, jobject& object, const char* name,
                             const char* signature, jobject value) {
  return AccessField(env, object, name, signature, "setJObjectField paramter is NULL!",
                     [&](jfieldID id) {
                       env->SetObjectField(object, id, value);
                       return 1;
                     });
}

}  // namespace Brindlex
