/*
 * Keeps two fixed tables that map class paths to global references, one for classes and one for
 * singleton objects. InitializeJClassArray fills the class table, after which the load hook uses
 * it to fill the object table; lookups then scan for an equal path. ReleaseJClassArray empties
 * both.
 */
#include "jni/jni_class_cache.h"

#include <cstring>

#include "jni/detail/jni_log.h"

// Row 0 must stay the native API class: the load hook registers the native methods on whatever
// class that row holds.
JClassEntry g_jclass_array[kJClassCount] = {
    {nullptr, jni_class_path::kNativeApi},          {nullptr, jni_class_path::kFrameworkCoreWrapper},
    {nullptr, jni_class_path::kSessionAcceptInfo},  {nullptr, jni_class_path::kRequestSessionInfo},
    {nullptr, jni_class_path::kSessionInfo},        {nullptr, jni_class_path::kTransportInfo},
    {nullptr, jni_class_path::kDeviceWrapper},      {nullptr, jni_class_path::kArrayList},
    {nullptr, jni_class_path::kStringBuffer},
};

// Each path here must also have a row in g_jclass_array, because the singleton is fetched through
// GetJClass on the same path.
JObjectEntry g_jobject_array[kJWrapperInstanceCount] = {
    {nullptr, jni_class_path::kFrameworkCoreWrapper},
    {nullptr, jni_class_path::kDeviceWrapper},
};

JavaVM* g_jvm = nullptr;

// The result is the table's own global reference, not a new one, so a caller must not delete it.
jclass GetJClass(const char* class_path) {
  if (class_path == nullptr) return nullptr;
  for (const JClassEntry& row : g_jclass_array) {
    if (std::strcmp(row.path, class_path) == 0) return row.clazz;
  }
  return nullptr;
}

jobject GetJWrapperInstance(const char* class_path) {
  if (class_path == nullptr) return nullptr;
  for (const JObjectEntry& row : g_jobject_array) {
    if (std::strcmp(row.path, class_path) == 0) return row.object;
  }
  return nullptr;
}

int InitializeJClassArray(JNIEnv* env) {
  if (env == nullptr) return 0;
  for (JClassEntry& row : g_jclass_array) {
    jclass local = env->FindClass(row.path);
    if (local == nullptr) {
      // FindClass threw NoClassDefFoundError; the load fails, but cleanly.
      env->ExceptionClear();
      JNI_LOG(kel_utils::log::LEVEL_ERROR, "env->FindClass( %s ) return NULL", row.path);
      return 0;
    }
    // FindClass gives a local reference that ends with the hook's call; only a global one can be
    // used later and from other threads.
    row.clazz = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (row.clazz == nullptr) {
      env->ExceptionClear();
      JNI_LOG(kel_utils::log::LEVEL_ERROR, "env->NewGlobalRef( %s ) return NULL", row.path);
      return 0;
    }
  }
  return 1;
}

// The null checks let this run on half-filled tables after a failed load, and a repeated call
// deletes nothing twice.
void ReleaseJClassArray(JNIEnv* env) {
  if (env == nullptr) return;
  for (JClassEntry& row : g_jclass_array) {
    if (row.clazz != nullptr) {
      env->DeleteGlobalRef(row.clazz);
      row.clazz = nullptr;
    }
  }
  for (JObjectEntry& row : g_jobject_array) {
    if (row.object != nullptr) {
      env->DeleteGlobalRef(row.object);
      row.object = nullptr;
    }
  }
}
