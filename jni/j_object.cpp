/*
 * Holds an object, its class and the environment for derived wrappers, and decides at destruction
 * which local reference to delete. The owned flag drives that choice, because the class reference
 * is cached in one case and local in the other.
 */
#include "jni/j_object.h"

#include "jni/detail/jni_log.h"
#include "jni/jni_class_cache.h"
#include "jni/jni_util.h"

namespace Brindlex {

using kel_utils::log::LEVEL_ERROR;

JObject::JObject(JNIEnv* env) : env(env), object(nullptr), clazz(nullptr), owned(true) {}

JObject::JObject(JNIEnv* env, jobject object)
    : env(nullptr), object(nullptr), clazz(nullptr), owned(false) {
  // Leaving env null here also turns the destructor into a no-op.
  if (env == nullptr || object == nullptr) return;
  this->env = env;
  this->object = object;
  clazz = env->GetObjectClass(object);
  if (clazz == nullptr) JNIUtil::clearPendingException(env, "GetObjectClass");
}

JObject::JObject(JNIEnv* env, const char* class_path)
    : env(env), object(nullptr), clazz(nullptr), owned(true) {
  if (env == nullptr || class_path == nullptr) {
    JNI_LOG(LEVEL_ERROR, "Invalid input with NULL pointer!");
    return;
  }
  clazz = GetJClass(class_path);  // a cached global reference, never deleted here
  if (clazz == nullptr) {
    JNI_LOG(LEVEL_ERROR, "Get jclass of [ %s ] failed!", class_path);
    return;
  }
  jmethodID creator = env->GetMethodID(clazz, "<init>", "()V");
  if (creator == nullptr) {
    JNIUtil::clearPendingException(env, "GetMethodID '<init>'");
    JNI_LOG(LEVEL_ERROR, "Get jmethodID of [ %s ] creator failed!", class_path);
    return;
  }
  // If creation fails the class stays set while the object is null, so users must check the object
  // too.
  object = JNIUtil::newObject(env, clazz, creator);
}

JObject::~JObject() {
  if (env == nullptr) return;
  if (owned) {
    if (object != nullptr) env->DeleteLocalRef(object);
  } else if (clazz != nullptr) {
    env->DeleteLocalRef(clazz);
  }
}

jobject JObject::getObject() const { return object; }

// The object pointer is kept, so getObject() still works, but the caller must now delete the
// reference. With the class cleared, a derived wrapper can no longer look up new method ids.
void JObject::detachObject() {
  if (!owned) return;
  clazz = nullptr;
  owned = false;
}

}  // namespace Brindlex
