#include "jni/jni_load_hook.h"

#include <string>

#include "jni/detail/jni_log.h"
#include "jni/ftd_natives.h"
#include "jni/jni_class_cache.h"
#include "jni/jni_util.h"

using Brindlex::JNIUtil;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_VERBOSE;

namespace {

constexpr jint kJniVersion = JNI_VERSION_1_6;
constexpr jint kLoadFailed = -1;

// The environment of the thread the VM runs a hook on; null when there is
// none, logged under the hook's name.
JNIEnv* HookEnv(JavaVM* vm, const char* hook) {
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK) return nullptr;
  if (env == nullptr) {
    kel_utils::log::KELPrintLog(hook, __LINE__, kel_utils::log::JNI, LEVEL_INFO, "Get env failed!!!\n");
  }
  return env;
}

// The VM unloads a library whose load failed and never calls its unload
// hook: references left in the tables would pin the application's classes
// for good, and a second load would overwrite them.
jint RefuseLoad(JNIEnv* env) {
  ReleaseJClassArray(env);
  return kLoadFailed;
}

}  // namespace

int InitializeJObjectArray(JNIEnv* env) {
  if (env == nullptr) return 0;
  for (JObjectEntry& row : g_jobject_array) {
    if (row.path == nullptr) {
      JNI_LOG(LEVEL_ERROR, "There is NULL class path in InitializeJObjectArray!");
      return 0;
    }
    jclass clazz = GetJClass(row.path);
    if (clazz == nullptr) {
      JNI_LOG(LEVEL_ERROR, "GetJClass( %s ) failed!", row.path);
      return 0;
    }
    const std::string signature = std::string("()L") + row.path + ";";
    jmethodID get_instance = env->GetStaticMethodID(clazz, "getInstance", signature.c_str());
    if (get_instance == nullptr) {
      JNIUtil::clearPendingException(env, "GetStaticMethodID 'getInstance'");
      JNI_LOG(LEVEL_ERROR, "env->GetStaticMethodID(clazz, \"getInstance\", %s) failed!", signature.c_str());
      return 0;
    }
    jobject instance = env->CallStaticObjectMethod(clazz, get_instance);
    // A getInstance that threw answers null too; the exception is what to report.
    if (JNIUtil::getEnvException(env) != 1) {
      if (instance != nullptr) env->DeleteLocalRef(instance);
      return 0;
    }
    if (instance == nullptr) return 0;
    row.object = env->NewGlobalRef(instance);
    env->DeleteLocalRef(instance);
    if (row.object == nullptr) {
      JNIUtil::clearPendingException(env, "NewGlobalRef of a singleton");
      return 0;
    }
  }
  return 1;
}

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
  if (vm == nullptr) {
    JNI_LOG(LEVEL_INFO, "vm == NULL!\n");
    return kLoadFailed;
  }
  JNIEnv* env = HookEnv(vm, __func__);
  if (env == nullptr) return kLoadFailed;
  if (InitializeJClassArray(env) != 1) {
    JNI_LOG(LEVEL_ERROR, "Initialize JClass Array failed!");
    return RefuseLoad(env);
  }
  jclass native_api = GetJClass(g_jclass_array[0].path);
  if (native_api == nullptr) {
    JNI_LOG(LEVEL_ERROR, "GetJClass( %s ) failed!", g_jclass_array[0].path);
    return RefuseLoad(env);
  }
  if (env->RegisterNatives(native_api, kFtdNativeMethods, kFtdNativeMethodCount) < 0) {
    JNIUtil::clearPendingException(env, "RegisterNatives");
    JNI_LOG(LEVEL_ERROR, "Registe native method failed!!!\n");
    return RefuseLoad(env);
  }
  g_jvm = vm;
  if (InitializeJObjectArray(env) != 1) {
    JNI_LOG(LEVEL_ERROR, "Initialize JObject Array failed!");
    // The natives would point into a library the VM unloads.
    env->UnregisterNatives(native_api);
    return RefuseLoad(env);
  }
  JNI_LOG(LEVEL_VERBOSE, "JNI_OnLoad: Successfully!!!!!!!!\n");
  return kJniVersion;
}

JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void*) {
  if (vm == nullptr) return;
  JNIEnv* env = HookEnv(vm, __func__);
  if (env == nullptr) return;
  ReleaseJClassArray(env);
}

}  // extern "C"
