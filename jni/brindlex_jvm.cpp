#include "jni/brindlex_jvm.h"

#include "jni/detail/jni_log.h"
#include "jni/jni_class_cache.h"

namespace Brindlex {

using kel_utils::log::LEVEL_ERROR;

namespace {
// Detaches, as its thread ends, the thread getEnv attached. The VM's own
// attach and detach calls are thread-safe; only the attaching is serialised.
struct Attachment {
  JavaVM* vm = nullptr;
  ~Attachment() {
    if (vm != nullptr) vm->DetachCurrentThread();
  }
};
thread_local Attachment t_attachment;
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
  JNIEnv* env = nullptr;
  // Every upcall after a thread's first finds it attached. Only the thread
  // itself changes that, so no lock is needed to look.
  const jint state = vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  if (state == JNI_OK) return env;
  if (state != JNI_EDETACHED) {
    JNI_LOG(LEVEL_ERROR, "GetEnv failed: %d", static_cast<int>(state));
    return nullptr;
  }
  env = nullptr;
  boost::mutex::scoped_lock lock(mutex_);
  if (vm_->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK ||
      env == nullptr) {
    JNI_LOG(LEVEL_ERROR, "AttachCurrentThread failed!");
    return nullptr;
  }
  t_attachment.vm = vm_;
  return env;
}

}  // namespace Brindlex
