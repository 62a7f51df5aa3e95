/*
 * Drives JNI_OnLoad and JNI_OnUnload against a real Java VM and checks the two tables they fill
 * and empty, g_jclass_array and g_jobject_array. The hook is run through CallLoadHook, inside a
 * native of a bridge class, because FindClass there sees the bridge's class loader. A JVMTI heap
 * walk counts the global references to the cached objects, so a leaked or missing reference shows
 * as a changed number. The tables are shared by the whole process: the fixture gives the hook its
 * VM before a case and loads the tables again afterwards if the case left them empty.
 */
#include "jni/jni_load_hook.h"

#include <gtest/gtest.h>
#include <jvmti.h>

#include <map>
#include <string>
#include <vector>

#include "jni/ftd_natives.h"
#include "jni/jni_class_cache.h"
#include "tests/jni/jvm_test_env.h"
#include "tests/jni/native_calls.h"
#include "tests/support/log_capture.h"

namespace {

using kel_jni_test::CallLoadHook;
using kel_jni_test::TakeException;
using kel_jni_test::VmTest;

// How many JNI global references point at each tagged object, as the VM's
// own heap walk sees them.
class GlobalReferenceCounter {
 public:
  // Asking the VM for a JVMTI version yields a JVMTI environment that belongs to this object and
  // has its own tags. Tagging is an optional capability and must be added before SetTag works. On
  // either failure jvmti_ stays null, so ok() has to be checked before Tag or Count, which use the
  // pointer unchecked.
  explicit GlobalReferenceCounter(JavaVM* vm) {
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti_), JVMTI_VERSION_1_2) != JNI_OK) {
      jvmti_ = nullptr;
      return;
    }
    jvmtiCapabilities capabilities{};
    capabilities.can_tag_objects = 1;
    if (jvmti_->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE) {
      jvmti_->DisposeEnvironment();
      jvmti_ = nullptr;
    }
  }
  ~GlobalReferenceCounter() {
    if (jvmti_ != nullptr) jvmti_->DisposeEnvironment();
  }
  // A copy would dispose of the same JVMTI environment a second time.
  GlobalReferenceCounter(const GlobalReferenceCounter&) = delete;
  GlobalReferenceCounter& operator=(const GlobalReferenceCounter&) = delete;

  bool ok() const { return jvmti_ != nullptr; }
  bool Tag(jobject object, jlong tag) { return jvmti_->SetTag(object, tag) == JVMTI_ERROR_NONE; }

  // Walks the heap from its roots, since no initial object is given, and hands OnReference the map
  // as user data. A tag without a global reference gets no entry, so callers either read a missing
  // tag as zero or let at() throw.
  std::map<jlong, int> Count() {
    std::map<jlong, int> counts;
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = &OnReference;
    EXPECT_EQ(JVMTI_ERROR_NONE, jvmti_->FollowReferences(0, nullptr, nullptr, &callbacks, &counts));
    return counts;
  }

 private:
  // The tag argument is that of the object referred to; 0 means it was never tagged. Each global
  // reference is reported as a root of its own, so an object held by two of them ends with a count
  // of 2.
  static jint JNICALL OnReference(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo*, jlong, jlong,
                                  jlong, jlong* tag, jlong*, jint, void* counts) {
    if (kind == JVMTI_HEAP_REFERENCE_JNI_GLOBAL && *tag != 0) {
      ++(*static_cast<std::map<jlong, int>*>(counts))[*tag];
    }
    return 0;  // the roots are all that is asked for
  }

  jvmtiEnv* jvmti_ = nullptr;
};

class LoadHookTest : public VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    kel_jni_test::HookVm() = g_jvm;  // the counting front LoadApplicationClasses stored
  }
  void TearDown() override {
    // Whatever a case did, the next one finds the tables loaded.
    if (GetJClass(jni_class_path::kNativeApi) == nullptr) {
      ReleaseJClassArray(env);
      EXPECT_EQ(JNI_VERSION_1_6, CallLoadHook(env, kel_jni_test::ApplicationBridge()));
    }
    // The base checks come last so that a warning or an exception from the reload also fails the
    // case.
    VmTest::TearDown();
  }
};

TEST_F(LoadHookTest, UnloadReleasesEveryReferenceAndLoadMakesAllNativesCallable) {
  GlobalReferenceCounter counter(kel_jni_test::Vm());
  ASSERT_TRUE(counter.ok());
  // Tags 1 to 9: the class rows; 10 and 11: the singletons.
  std::vector<jobject> cached;  // local references, which the heap walk does not count
  for (const JClassEntry& row : g_jclass_array) cached.push_back(env->NewLocalRef(row.clazz));
  for (const JObjectEntry& row : g_jobject_array) cached.push_back(env->NewLocalRef(row.object));
  // Tags start at 1 because 0 means untagged: cached[0] gets tag 1, and the first singleton,
  // cached[9], gets tag 10.
  for (size_t i = 0; i < cached.size(); ++i) {
    ASSERT_NE(nullptr, cached[i]) << i;
    ASSERT_TRUE(counter.Tag(cached[i], static_cast<jlong>(i + 1)));
  }
  const std::map<jlong, int> loaded = counter.Count();
  // This local reference keeps the class usable after the unload has dropped the table's own.
  auto api = static_cast<jclass>(cached[0]);

  JNI_OnUnload(kel_jni_test::HookVm(), nullptr);
  for (const JClassEntry& row : g_jclass_array) EXPECT_EQ(nullptr, row.clazz) << row.path;
  for (const JObjectEntry& row : g_jobject_array) EXPECT_EQ(nullptr, row.object) << row.path;
  std::map<jlong, int> unloaded = counter.Count();
  for (jlong tag = 1; tag <= static_cast<jlong>(cached.size()); ++tag) {
    // The system classes may be held by the VM's own libraries; the
    // application's classes and singletons by nothing.
    const bool system_class = tag == 8 || tag == 9;
    // If a system class had 3 global references while loaded, 2 must remain, the table's one being
    // gone. The map is not const because operator[] supplies the 0 for a tag the walk did not
    // meet.
    EXPECT_EQ(system_class ? loaded.at(tag) - 1 : 0, unloaded[tag]) << "tag " << tag;
  }

  // Nothing finds the natives but their registration (a case before this
  // one may have run the hook already).
  ASSERT_EQ(0, env->UnregisterNatives(api));
  jclass buffer_class = env->FindClass("java/lang/StringBuffer");
  jobject buffer = env->NewObject(buffer_class, env->GetMethodID(buffer_class, "<init>", "()V"));
  // The int result means nothing here; the call is made for the error it raises, which
  // TakeException also clears so that further JNI calls are allowed.
  env->CallStaticIntMethod(api, env->GetStaticMethodID(api, "getFTDUDN", "(Ljava/lang/StringBuffer;)I"), buffer);
  EXPECT_EQ("java.lang.UnsatisfiedLinkError", TakeException(env));

  kel_test::LogCapture log;
  ASSERT_EQ(JNI_VERSION_1_6, CallLoadHook(env, kel_jni_test::ApplicationBridge()));
  EXPECT_TRUE(log.Contains("JNI_OnLoad: Successfully!!!!!!!!"));
  EXPECT_EQ(kel_jni_test::HookVm(), g_jvm);
  // New global references may have other handle values, so IsSameObject compares the objects
  // behind them. In cached the singletons follow the classes, hence the offset kJClassCount below.
  for (int i = 0; i < kJClassCount; ++i) EXPECT_TRUE(env->IsSameObject(cached[i], g_jclass_array[i].clazz)) << i;
  for (int i = 0; i < kJWrapperInstanceCount; ++i) {
    EXPECT_TRUE(env->IsSameObject(cached[kJClassCount + i], g_jobject_array[i].object)) << i;
  }
  const std::map<jlong, int> reloaded = counter.Count();
  for (jlong tag = 1; tag <= static_cast<jlong>(cached.size()); ++tag) {
    // Equal counts mean the second load took as many references as the first; a row referenced
    // twice would read one higher.
    EXPECT_EQ(loaded.at(tag), reloaded.at(tag)) << "tag " << tag;
  }

  // Every row answers through the VM, with arguments that need no running
  // stack: what an unstarted device and core say.
  ASSERT_EQ(0, env->PushLocalFrame(64));
  const jint stack_up = kel_jni_test::CallNative(env, "initializeBrindlexFrameworkCore", "()I");
  struct Row {
    const char* name;
    const char* signature;
    std::vector<jvalue> args;
    jint expected;
  };
  auto string_arg = [&](const char* text) {
    jvalue v;
    v.l = text != nullptr ? env->NewStringUTF(text) : nullptr;
    return v;
  };
  auto object_arg = [](jobject object) {
    jvalue v;
    v.l = object;
    return v;
  };
  const std::vector<Row> rows = {
      {"initializeFTD", "(Ljava/lang/String;Ljava/lang/String;)I", {string_arg(nullptr), string_arg("ftd")}, 1},
      {"terminateFTD", "()I", {}, 1},
      {"startFTD", "(Ljava/lang/String;)I", {string_arg(nullptr)}, 1},
      {"stopFTD", "()I", {}, 0},
      {"cancelFTDSession", "(Ljava/lang/String;)I", {string_arg("uuid:none")}, 1},
      {"getFTDSession",
       "(Ljava/lang/String;Lcom/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceSessionInfo;"
       "Ljava/util/ArrayList;)I",
       {string_arg("uuid:none"), object_arg(nullptr), object_arg(nullptr)},
       1},
      {"setFTDFreindlyName", "(Ljava/lang/String;)I", {string_arg(nullptr)}, 0},
      {"getFTDFriendlyName", "(Ljava/lang/StringBuffer;)I", {object_arg(buffer)}, 1},
      {"getFTDUDN", "(Ljava/lang/StringBuffer;)I", {object_arg(buffer)}, 1},
      {"getFTDHTTPPort", "(Lcom/tvo/android/brindlex/stack/fileshare/data/FileShareHTTPPortInfo;)I",
       {object_arg(nullptr)}, 1},
      {"notifyNICAdded", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I",
       {string_arg("kel0"), string_arg(nullptr), string_arg("255.255.255.0")}, 1},
      {"notifyNICRemoved", "(Ljava/lang/String;)I", {string_arg(nullptr)}, 1},
  };
  EXPECT_EQ(0, stack_up);
  for (const Row& row : rows) {
    // A name or signature that does not match the Java declaration yields no method id and stops
    // the case. A declared method without a registered native passes this lookup and fails only
    // when called, as an UnsatisfiedLinkError in TakeException.
    jmethodID method = env->GetStaticMethodID(api, row.name, row.signature);
    ASSERT_NE(nullptr, method) << row.name;
    const jint result = env->CallStaticIntMethodA(api, method, row.args.data());
    EXPECT_EQ("", TakeException(env)) << row.name;
    EXPECT_EQ(row.expected, result) << row.name;
  }
  EXPECT_EQ(0, kel_jni_test::CallNative(env, "terminateBrindlexFrameworkCore", "()I"));
  // Frees the strings made for the table at once. The buffer and the cached references were made
  // before the frame, so they are deleted by hand.
  env->PopLocalFrame(nullptr);
  EXPECT_EQ(std::string::npos, kel_jni_test::VmOutput().find("WARNING")) << kel_jni_test::VmOutput();
  env->DeleteLocalRef(buffer);
  env->DeleteLocalRef(buffer_class);
  for (jobject object : cached) env->DeleteLocalRef(object);
}

TEST_F(LoadHookTest, AFailedLoadLeavesNoReferenceBehind) {
  kel_test::LogCapture log;
  // The bridge needs a loader of its own here, as the application's bridge would find the class
  // this case wants missing.
  jclass partial = kel_jni_test::LoadBridge({kel_jni_test::BridgeJar(), kel_jni_test::PartialStandinJar()});
  ASSERT_NE(nullptr, partial);
  // The application's tables make way for the partial load, as after an
  // unload; TearDown loads them again.
  JNI_OnUnload(kel_jni_test::HookVm(), nullptr);
  // -1 is the hook's own answer. CallLoadHook returns -2 or -3 when the bridge could not run the
  // hook, so a broken bridge cannot pass for the expected failure.
  EXPECT_EQ(-1, CallLoadHook(env, partial));
  EXPECT_TRUE(log.Contains(
      "env->FindClass( com/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceSessionInfo ) return NULL"));
  EXPECT_TRUE(log.Contains("Initialize JClass Array failed!"));
  EXPECT_FALSE(log.Contains("JNI_OnLoad: Successfully"));
  // Rows 0 to 3 were found before the missing one; none is held now.
  for (const JClassEntry& row : g_jclass_array) EXPECT_EQ(nullptr, row.clazz) << row.path;
  for (const JObjectEntry& row : g_jobject_array) EXPECT_EQ(nullptr, row.object) << row.path;
  env->DeleteGlobalRef(partial);
}

TEST_F(LoadHookTest, ASingletonClassWithoutGetInstanceFailsWithNothingPending) {
  kel_test::LogCapture log;
  JObjectEntry saved[kJWrapperInstanceCount];
  for (int i = 0; i < kJWrapperInstanceCount; ++i) {
    // The copies keep the cached global references while the table's rows are emptied for the call
    // under test.
    saved[i] = g_jobject_array[i];
    g_jobject_array[i].object = nullptr;
  }
  // A cached class that has no getInstance stands in for the second row.
  g_jobject_array[1].path = jni_class_path::kSessionAcceptInfo;
  EXPECT_EQ(0, InitializeJObjectArray(env));
  // A failed GetStaticMethodID leaves a NoSuchMethodError pending, so the function has to clear it
  // before it returns.
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_TRUE(log.Contains("env->GetStaticMethodID(clazz, \"getInstance\", "
                           "()Lcom/tvo/android/brindlex/stack/fileshare/data/FTDSessionAcceptInfo;) failed!"));
  // The row before it was filled.
  EXPECT_TRUE(env->IsSameObject(saved[0].object, g_jobject_array[0].object));
  EXPECT_EQ(nullptr, g_jobject_array[1].object);
  for (int i = 0; i < kJWrapperInstanceCount; ++i) {
    // References made by this call are released before the saved row, with its old path and
    // object, goes back over them.
    if (g_jobject_array[i].object != nullptr) env->DeleteGlobalRef(g_jobject_array[i].object);
    g_jobject_array[i] = saved[i];
  }
}

TEST_F(LoadHookTest, ANullVmIsRefused) {
  kel_test::LogCapture log;
  EXPECT_EQ(-1, JNI_OnLoad(nullptr, nullptr));
  EXPECT_TRUE(log.Contains("vm == NULL!"));
  // Without a VM the unload must leave the tables as they are, which the lookup after it shows.
  JNI_OnUnload(nullptr, nullptr);
  EXPECT_NE(nullptr, GetJClass(jni_class_path::kNativeApi));
}


}  // namespace
