/*
 * Tests the global table that maps class paths to global references: lookup by path, a load that
 * fails part way, and release. The table is shared by the cases, so those that load or release put
 * its references aside with SavedClassTable and get them back at scope end. Loads run either
 * through a bridge class, whose loader sees the jars given to it, or straight on an attached
 * native thread, where application classes are out of reach.
 */
#include "jni/jni_class_cache.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/jni/jvm_test_env.h"
#include "tests/support/log_capture.h"

namespace {

using kel_jni_test::VmTest;

// Takes the table's references aside for a load that must fail, and puts
// them back afterwards.
class SavedClassTable {
 public:
  // Rows are emptied after saving, so a non-null row later can only come from the load under test.
  SavedClassTable() {
    for (int i = 0; i < kJClassCount; ++i) {
      saved_[i] = g_jclass_array[i].clazz;
      g_jclass_array[i].clazz = nullptr;
    }
  }
  ~SavedClassTable() {
    JNIEnv* env = kel_jni_test::MainEnv();
    for (int i = 0; i < kJClassCount; ++i) {
      // References made by the load under test are dropped here before the saved ones return. This
      // also runs when an ASSERT leaves the test early.
      if (g_jclass_array[i].clazz != nullptr) env->DeleteGlobalRef(g_jclass_array[i].clazz);
      g_jclass_array[i].clazz = saved_[i];
    }
  }

 private:
  jclass saved_[kJClassCount];
};

TEST_F(VmTest, FindsEveryCachedClassAndSingletonByPath) {
  // Same order as the table: the loop compares row by row, and the indexes 0, 1 and 6 below rely
  // on it. A new row needs an entry here.
  const char* paths[] = {
      "com/tvo/android/brindlex/stack/fileshare/BrindlexFrameworkCoreNativeAPI",
      "com/tvo/android/brindlex/stack/fileshare/api/BrindlexFrameworkCoreWrapper",
      "com/tvo/android/brindlex/stack/fileshare/data/FTDSessionAcceptInfo",
      "com/tvo/android/brindlex/stack/fileshare/data/FTDRequestSessionInfo",
      "com/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceSessionInfo",
      "com/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceTransportInfo",
      "com/tvo/android/brindlex/stack/fileshare/api/FileShareDeviceWrapper",
      "java/util/ArrayList",
      "java/lang/StringBuffer",
  };
  for (int i = 0; i < kJClassCount; ++i) {
    EXPECT_STREQ(paths[i], g_jclass_array[i].path);
    jclass clazz = GetJClass(paths[i]);
    ASSERT_NE(nullptr, clazz) << paths[i];
    // A local reference would die with the native call that made it and be useless on other
    // threads.
    EXPECT_EQ(JNIGlobalRefType, env->GetObjectRefType(clazz)) << paths[i];
    // A copy of the text finds the row too: rows match by content.
    EXPECT_EQ(clazz, GetJClass(std::string(paths[i]).c_str())) << paths[i];
  }
  // The VM can load this class, but it has no row: a lookup does not fall back on FindClass.
  EXPECT_EQ(nullptr, GetJClass("java/lang/Object"));
  EXPECT_EQ(nullptr, GetJClass("com/tvo/android/brindlex/stack/fileshare/data/FileShareHTTPPortInfo"));
  EXPECT_EQ(nullptr, GetJClass(nullptr));

  jobject device = GetJWrapperInstance(paths[6]);
  ASSERT_NE(nullptr, device);
  EXPECT_TRUE(env->IsInstanceOf(device, GetJClass(paths[6])));
  jobject core = GetJWrapperInstance(paths[1]);
  ASSERT_NE(nullptr, core);
  EXPECT_TRUE(env->IsInstanceOf(core, GetJClass(paths[1])));
  // A row in the class table does not imply a cached instance.
  EXPECT_EQ(nullptr, GetJWrapperInstance(paths[0]));
  EXPECT_EQ(nullptr, GetJWrapperInstance(nullptr));
}

TEST_F(VmTest, NativeThreadsCannotFindApplicationClassesThemselves) {
  // What makes the cache necessary: outside a native call from the
  // application's classes, FindClass only sees the system class loader.
  bool found = true;
  // Both flags start as true, the failing value, because an ASSERT inside the lambda leaves only
  // the lambda.
  bool pending = true;
  ASSERT_TRUE(kel_jni_test::RunOnNativeThread([&] {
    JNIEnv* thread_env = nullptr;
    ASSERT_EQ(JNI_OK, kel_jni_test::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&thread_env), nullptr));
    jclass clazz = thread_env->FindClass(g_jclass_array[6].path);
    found = clazz != nullptr;
    // The failed FindClass leaves an exception pending, which has to go before further JNI calls.
    thread_env->ExceptionClear();
    pending = thread_env->ExceptionCheck();
    kel_jni_test::Vm()->DetachCurrentThread();
  }));
  EXPECT_FALSE(found);
  EXPECT_FALSE(pending);
  EXPECT_NE(nullptr, GetJClass(g_jclass_array[6].path));
}

TEST_F(VmTest, LoadStopsAtTheFirstMissingClass) {
  kel_test::LogCapture log;
  SavedClassTable saved;
  jclass bridge = kel_jni_test::LoadBridge({kel_jni_test::BridgeJar(), kel_jni_test::PartialStandinJar()});
  ASSERT_NE(nullptr, bridge);
  // 0 is the load's own failure result; an exception left pending by it would come back as -1.
  EXPECT_EQ(0, kel_jni_test::CallLoadClassCache(bridge));
  for (int i = 0; i < kJClassCount; ++i) {
    // Rows 0 to 3 load and row 4, FileShareDeviceSessionInfo, is missing. Rows 7 and 8 are JDK
    // classes that could be found, so their being null shows that the load stopped and did not
    // skip.
    if (i < 4) {
      EXPECT_NE(nullptr, g_jclass_array[i].clazz) << i;
    } else {
      EXPECT_EQ(nullptr, g_jclass_array[i].clazz) << i;
    }
  }
  EXPECT_TRUE(log.Contains(
      "env->FindClass( com/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceSessionInfo ) return NULL"));
  env->DeleteGlobalRef(bridge);
}

TEST_F(VmTest, LoadOnANativeThreadFailsAtTheFirstRowWithNothingPending) {
  kel_test::LogCapture log;
  SavedClassTable saved;
  int result = -1;
  bool pending = true;
  ASSERT_TRUE(kel_jni_test::RunOnNativeThread([&] {
    JNIEnv* thread_env = nullptr;
    ASSERT_EQ(JNI_OK, kel_jni_test::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&thread_env), nullptr));
    // Called with no Java caller on the stack, so FindClass uses the system loader and row 0, an
    // application class, already fails.
    result = InitializeJClassArray(thread_env);
    pending = thread_env->ExceptionCheck();
    kel_jni_test::Vm()->DetachCurrentThread();
  }));
  EXPECT_EQ(0, result);
  EXPECT_FALSE(pending);
  for (const JClassEntry& row : g_jclass_array) {
    EXPECT_EQ(nullptr, row.clazz) << row.path;
    EXPECT_EQ(nullptr, GetJClass(row.path)) << row.path;
  }
  EXPECT_TRUE(log.Contains("env->FindClass( " + std::string(g_jclass_array[0].path) + " ) return NULL"));
}

TEST_F(VmTest, ReleaseDropsEveryGlobalReference) {
  // Loaded afresh into a saved table so the other cases keep theirs.
  SavedClassTable saved;
  JObjectEntry instances[kJWrapperInstanceCount];
  for (int i = 0; i < kJWrapperInstanceCount; ++i) {
    instances[i] = g_jobject_array[i];
    // The table gets second references to the same objects, so the release works on these and the
    // originals in instances stay valid.
    g_jobject_array[i].object = env->NewGlobalRef(instances[i].object);
  }
  jclass bridge = kel_jni_test::LoadBridge({kel_jni_test::BridgeJar(), kel_jni_test::StandinJar()});
  ASSERT_NE(nullptr, bridge);
  ASSERT_EQ(1, kel_jni_test::CallLoadClassCache(bridge));
  ReleaseJClassArray(env);
  for (const JClassEntry& row : g_jclass_array) EXPECT_EQ(nullptr, row.clazz) << row.path;
  for (const JObjectEntry& row : g_jobject_array) EXPECT_EQ(nullptr, row.object) << row.path;
  // Put back by hand, as SavedClassTable covers the class rows only. Its destructor then finds
  // these null and just restores them.
  for (int i = 0; i < kJWrapperInstanceCount; ++i) g_jobject_array[i] = instances[i];
  env->DeleteGlobalRef(bridge);
}

}  // namespace
