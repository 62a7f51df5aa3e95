#include "jni/brindlex_jvm.h"

#include "jni/detail/jni_log.h"
#include "jni/jni_class_cache.h"

namespace Brindlex {

using kel_utils::log::LEVEL_ERROR;

namespace {
// Set while the calling thread is attached by getEnv, so that releaseEnv never
// detaches a thread the VM or the thread itself attached.
thread_local bool t_attached_here = false;
}  // namespace

BrindlexJVM::BrindlexJVM(JavaVM* vm) : vm_(vm) {}

BrindlexJVM* BrindlexJVM::getInstance() {
  JavaVM* vm = g_jvm;
  if (vm == nullptr) {
    JNI_LOG(LEVEL_ERROR, "Fail to get ANDROID_JVM\n");
    return nullptr;
  }
  static BrindlexJVM* const instance = new BrindlexJVM(vm);
  return instance;
}

JNIEnv* BrindlexJVM::getEnv() {
  boost::mutex::scoped_lock lock(mutex_);
  JNIEnv* env = nullptr;
  const jint state = vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  if (state == JNI_OK) return env;
  if (state != JNI_EDETACHED) {
    JNI_LOG(LEVEL_ERROR, "GetEnv failed: %d", static_cast<int>(state));
    return nullptr;
  }
  env = nullptr;
  if (vm_->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK ||
      env == nullptr) {
    JNI_LOG(LEVEL_ERROR, "AttachCurrentThread failed!");
    return nullptr;
  }
  t_attached_here = true;
  return env;
}

void BrindlexJVM::releaseEnv() {
  boost::mutex::scoped_lock lock(mutex_);
  if (!t_attached_here) return;
  t_attached_here = false;
  vm_->DetachCurrentThread();
}

}  // namespace Brindlex
