// One Java VM per test process, created by the test's main under
// -Xcheck:jni, with the VM's own output collected so that a test can show
// that the checks found nothing. The stand-in application classes are loaded
// through a class loader of their own, so FindClass of an application class
// on a native thread fails here as it does on a phone.
#ifndef KEL_TESTS_JNI_JVM_TEST_ENV_H
#define KEL_TESTS_JNI_JVM_TEST_ENV_H

#include <gtest/gtest.h>
#include <jni.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kel_jni_test {

JavaVM* Vm();
// The environment of the main thread, which created the VM.
JNIEnv* MainEnv();

// Everything the VM wrote (the -Xcheck:jni warnings among it).
std::string VmOutput();
void ClearVmOutput();

// Paths of the built jars.
std::string StandinJar();
std::string PartialStandinJar();  // the stand-ins without FileShareDeviceSessionInfo
std::string BridgeJar();

// Loads the test bridge with the jars through a new class loader and returns
// a global reference to it. Its native loadClassCache runs
// InitializeJClassArray with that loader in view.
jclass LoadBridge(const std::vector<std::string>& jars);
// JniTestBridge.loadClassCache() on the main thread: the result of InitializeJClassArray.
int CallLoadClassCache(jclass bridge);

// Loads the full stand-ins once, stores the VM in g_jvm and fills both
// tables of the class cache; true when all of it worked.
bool LoadApplicationClasses();
// The bridge of that load (a global reference), whose natives run with the
// application's classes in view; null before it.
jclass ApplicationBridge();

// Runs the work on a new native thread and waits for it, at most `limit`.
// False (and a test failure) when it did not finish in time.
bool RunOnNativeThread(const std::function<void()>& work,
                       std::chrono::seconds limit = std::chrono::seconds(60));
// Whether the calling thread is attached to the VM.
bool IsAttached();

// g_jvm is a front of the VM that counts the attaches and detaches made
// through it, so a test can tell that a call attached nothing.
int AttachCount();
int DetachCount();

// Every case starts with the application classes loaded and ends with the
// VM having warned about nothing and no exception pending on the main thread.
class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadApplicationClasses());
    ClearVmOutput();
  }
  void TearDown() override {
    EXPECT_FALSE(MainEnv()->ExceptionCheck());
    EXPECT_EQ(std::string::npos, VmOutput().find("WARNING")) << VmOutput();
  }
  JNIEnv* env = MainEnv();
};

}  // namespace kel_jni_test

#endif
