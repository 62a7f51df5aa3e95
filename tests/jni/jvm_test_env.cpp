#include "tests/jni/jvm_test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "jni/jni_class_cache.h"
#include "tests/support/net_test_bed.h"

// The VM keeps its start-up allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libjvm.so\nleak:libjava.so\nleak:libjli.so\nleak:libzip.so\n";
}

// The VM synchronises its own threads with code the race detector cannot
// see, so it reports the VM's internals; races in the library are still found.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libjvm.so\n";
}

namespace kel_jni_test {
namespace {

JavaVM* g_vm = nullptr;
JNIEnv* g_main_env = nullptr;
jclass g_application_bridge = nullptr;
std::mutex g_output_mutex;  // g_output
std::string g_output;

// Called by the VM in place of vfprintf, possibly from its own threads, hence the lock. Text
// beyond 4095 characters is cut, though the full length is returned.
jint JNICALL CollectVmOutput(FILE*, const char* format, va_list args) {
  char buffer[4096];
  const int length = vsnprintf(buffer, sizeof buffer, format, args);
  std::lock_guard<std::mutex> lock(g_output_mutex);
  g_output.append(buffer);
  return length;
}

std::atomic<int> g_attaches{0};
std::atomic<int> g_detaches{0};
// A private copy of the VM's function table, so that replacing entries leaves the real one
// untouched.
JNIInvokeInterface_ g_counting_functions;
JavaVM g_counting_vm;

jint JNICALL CountingAttach(JavaVM*, void** env, void* args) {
  // The first argument is g_counting_vm, which the VM did not create, so the call goes on to g_vm.
  // Attaching a thread that is already attached also succeeds and is counted: the number is of
  // calls, not threads.
  const jint result = g_vm->AttachCurrentThread(env, args);
  if (result == JNI_OK) ++g_attaches;
  return result;
}

jint JNICALL CountingAttachAsDaemon(JavaVM*, void** env, void* args) {
  const jint result = g_vm->AttachCurrentThreadAsDaemon(env, args);
  if (result == JNI_OK) ++g_attaches;
  return result;
}

jint JNICALL CountingDetach(JavaVM*) {
  const jint result = g_vm->DetachCurrentThread();
  if (result == JNI_OK) ++g_detaches;
  return result;
}

jint JNICALL ForwardGetEnv(JavaVM*, void** env, jint version) { return g_vm->GetEnv(env, version); }

JavaVM* CountingVm() {
  g_counting_functions = *g_vm->functions;
  g_counting_functions.AttachCurrentThread = &CountingAttach;
  g_counting_functions.AttachCurrentThreadAsDaemon = &CountingAttachAsDaemon;
  g_counting_functions.DetachCurrentThread = &CountingDetach;
  g_counting_functions.GetEnv = &ForwardGetEnv;
  g_counting_vm.functions = &g_counting_functions;
  return &g_counting_vm;
}

// Bound as a native method of the bridge, because FindClass uses the class loader of the native
// method that is running.
jint JNICALL LoadClassCacheNative(JNIEnv* env, jclass) { return InitializeJClassArray(env); }

bool CreateVm() {
  // Only the boot jar is on the class path. The other jars come in through LoadBridge, which keeps
  // their classes away from the system loader, as for an application's classes.
  const std::string class_path = std::string("-Djava.class.path=") + KEL_JNI_TEST_BOOT_JAR;
  JavaVMOption options[] = {
      {const_cast<char*>("-Xcheck:jni"), nullptr},
      {const_cast<char*>(class_path.c_str()), nullptr},
      {const_cast<char*>("-Xmx64m"), nullptr},
      {const_cast<char*>("-XX:+UseSerialGC"), nullptr},
      {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&CollectVmOutput)},
  };
  JavaVMInitArgs args;
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(sizeof options / sizeof options[0]);
  args.options = options;
  // An option the VM does not know then fails the creation and is not dropped unnoticed.
  args.ignoreUnrecognized = JNI_FALSE;
  return JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&g_main_env), &args) == JNI_OK;
}

}  // namespace

JavaVM* Vm() { return g_vm; }
JNIEnv* MainEnv() { return g_main_env; }

std::string VmOutput() {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  return g_output;
}

void ClearVmOutput() {
  std::lock_guard<std::mutex> lock(g_output_mutex);
  g_output.clear();
}

std::string StandinJar() { return KEL_JNI_STANDIN_JAR; }
std::string PartialStandinJar() { return KEL_JNI_PARTIAL_STANDIN_JAR; }
std::string BridgeJar() { return KEL_JNI_TEST_BRIDGE_JAR; }

// Returns a global reference that the caller owns, or null after printing the Java exception.
jclass LoadBridge(const std::vector<std::string>& jars) {
  JNIEnv* env = g_main_env;
  jclass boot = env->FindClass("kel/jnitest/JniTestBoot");
  if (boot == nullptr) {
    env->ExceptionDescribe();
    return nullptr;
  }
  jmethodID load = env->GetStaticMethodID(boot, "loadBridge", "([Ljava/lang/String;)Ljava/lang/Class;");
  jclass string_class = env->FindClass("java/lang/String");
  jobjectArray paths =
      env->NewObjectArray(static_cast<jsize>(jars.size()), string_class, nullptr);
  for (size_t i = 0; i < jars.size(); ++i) {
    jstring path = env->NewStringUTF(jars[i].c_str());
    env->SetObjectArrayElement(paths, static_cast<jsize>(i), path);
    env->DeleteLocalRef(path);
  }
  auto bridge = static_cast<jclass>(env->CallStaticObjectMethod(boot, load, paths));
  if (env->ExceptionCheck()) {
    // Printing also clears the exception, so later JNI calls on this thread start clean.
    env->ExceptionDescribe();
    return nullptr;
  }
  // Registration belongs to one class object, and a bridge from another loader is another class,
  // so it is done on every load.
  const JNINativeMethod natives[] = {
      {const_cast<char*>("loadClassCache"), const_cast<char*>("()I"),
       reinterpret_cast<void*>(&LoadClassCacheNative)},
  };
  if (env->RegisterNatives(bridge, natives, 1) != 0) {
    env->ExceptionDescribe();
    return nullptr;
  }
  auto global = static_cast<jclass>(env->NewGlobalRef(bridge));
  // The main thread does not return into Java, which would free local references, so they are
  // deleted by hand.
  env->DeleteLocalRef(bridge);
  env->DeleteLocalRef(paths);
  env->DeleteLocalRef(string_class);
  env->DeleteLocalRef(boot);
  return global;
}

int CallLoadClassCache(jclass bridge) {
  JNIEnv* env = g_main_env;
  jmethodID load = env->GetStaticMethodID(bridge, "loadClassCache", "()I");
  // 1 means that the whole table was loaded and 0 that a class was missing; -1 below stands for a
  // thrown exception.
  const jint result = env->CallStaticIntMethod(bridge, load);
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    return -1;
  }
  return result;
}

bool LoadApplicationClasses() {
  // The static runs its initialiser once, so a failure is remembered as well and later calls
  // return false without trying again.
  static const bool loaded = [] {
    jclass bridge = LoadBridge({BridgeJar(), StandinJar()});
    if (bridge == nullptr || CallLoadClassCache(bridge) != 1) return false;
    g_application_bridge = bridge;
    // From here on, code that attaches through g_jvm is counted, while Vm() still gives the real
    // VM and bypasses the counters.
    g_jvm = CountingVm();
    // The singletons, as the load hook caches them.
    JNIEnv* env = g_main_env;
    for (JObjectEntry& row : g_jobject_array) {
      jclass clazz = GetJClass(row.path);
      // getInstance returns its own class: the path "a/B" gives "()La/B;".
      const std::string signature = std::string("()L") + row.path + ";";
      jmethodID get_instance = env->GetStaticMethodID(clazz, "getInstance", signature.c_str());
      jobject instance = env->CallStaticObjectMethod(clazz, get_instance);
      if (env->ExceptionCheck() || instance == nullptr) return false;
      // The cached instance must outlive this call and be usable on other threads, so the table
      // holds a global reference.
      row.object = env->NewGlobalRef(instance);
      env->DeleteLocalRef(instance);
    }
    return true;
  }();
  return loaded;
}

jclass ApplicationBridge() { return g_application_bridge; }

bool RunOnNativeThread(const std::function<void()>& work, std::chrono::seconds limit) {
  // Shared with the thread, so that one detached after the limit still has a live promise to set.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread thread([work, done] {
    work();
    done->set_value();
  });
  // std::thread has no join with a time limit, so the future carries the wait.
  if (finished.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "native thread did not finish in time";
    thread.detach();
    return false;
  }
  // The promise is set before the thread ends. Joining also waits for its thread_local
  // destructors, so a detach done there has been counted on return.
  thread.join();
  return true;
}

int AttachCount() { return g_attaches.load(); }
int DetachCount() { return g_detaches.load(); }

bool IsAttached() {
  JNIEnv* env = nullptr;
  // GetEnv reports on the calling thread and does not attach it.
  return g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK;
}

}  // namespace kel_jni_test

int main(int argc, char** argv) {
  // The natives start the stack's servers: they bind in a network of the
  // test's own, entered before the VM starts its threads.
  kel_test::EnterPrivateNetworkNamespace();
  testing::InitGoogleTest(&argc, argv);
  if (!kel_jni_test::CreateVm()) {
    std::fprintf(stderr, "cannot create the Java VM\n");
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  kel_jni_test::g_vm->DestroyJavaVM();
  // Skips show in the exit code only when nothing failed: one skipped and one failed test still
  // return the failure.
  if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return kel_test::kSkipExitCode;
  }
  return result;
}
