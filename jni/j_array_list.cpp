/*
 * Drives a Java list through JNI. Each operation gets its method id from one shared helper, makes
 * the call, and checks for a Java exception before trusting the result. The base class supplies
 * the environment, object and class, and a wrapper whose setup failed is caught by the helper's
 * null checks.
 */
#include "jni/j_array_list.h"

#include "jni/detail/jni_log.h"
#include "jni/jni_class_cache.h"
#include "jni/jni_util.h"

namespace Brindlex {

using kel_utils::log::LEVEL_ERROR;

JArrayList::JArrayList(JNIEnv* env, jobject list)
    : JObject(env, list), add_id(nullptr), get_id(nullptr), size_id(nullptr) {}

JArrayList::JArrayList(JNIEnv* env)
    : JObject(env, jni_class_path::kArrayList), add_id(nullptr), get_id(nullptr),
      size_id(nullptr) {}

JArrayList::~JArrayList() = default;

// A failed lookup leaves the cache null, so the next call tries again.
jmethodID JArrayList::method(jmethodID& cached, const char* name, const char* signature) {
  if (cached != nullptr) return cached;
  if (env == nullptr || object == nullptr || clazz == nullptr) return nullptr;
  cached = env->GetMethodID(clazz, name, signature);
  if (cached == nullptr) JNIUtil::clearPendingException(env, "GetMethodID of ArrayList");
  return cached;
}

bool JArrayList::add(const jobject& element) {
  jmethodID id = method(add_id, "add", "(Ljava/lang/Object;)Z");
  if (id == nullptr) {
    JNI_LOG(LEVEL_ERROR, "JArrayList get the method id of [add, (Ljava/lang/Object;)Z] failed!");
    return false;
  }
  const jboolean added = env->CallBooleanMethod(object, id, element);
  // The value returned by a call that threw has no meaning, so this check comes before it is used.
  if (JNIUtil::getEnvException(env) == 0) return false;
  return added == JNI_TRUE;
}

int JArrayList::size() {
  jmethodID id = method(size_id, "size", "()I");
  if (id == nullptr) {
    JNI_LOG(LEVEL_ERROR, "JArrayList get the method id of [size, ()I] failed!");
    return 0;
  }
  const jint count = env->CallIntMethod(object, id);
  // A result of 0 can therefore mean an empty list or a failure.
  if (JNIUtil::getEnvException(env) == 0) return 0;
  return count;
}

jobject JArrayList::get(int index) {
  jmethodID id = method(get_id, "get", "(I)Ljava/lang/Object;");
  if (id == nullptr) {
    JNI_LOG(LEVEL_ERROR, "JArrayList get the method id of [get, (I)Ljava/lang/Object;] failed!");
    return nullptr;
  }
  jobject element = env->CallObjectMethod(object, id, static_cast<jint>(index));
  // An index outside the list makes Java throw: get(3) on three elements ends here and gives null.
  // A stored null element also gives null.
  if (JNIUtil::getEnvException(env) == 0) {
    if (element != nullptr) env->DeleteLocalRef(element);
    return nullptr;
  }
  return element;
}

}  // namespace Brindlex
