#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/jni/jvm_test_env.h"
#include "tests/support/net_test_bed.h"

namespace {

#ifdef KEL_JNI_SHARED_LIBRARY
// The shared library itself, loaded by a Java VM of its own with -Xcheck:jni
// through System.load, as the application loads it.
class SeparateVmTest : public ::testing::Test {
 protected:
  kel_test::CommandResult RunJava(const std::string& standins) {
    const std::chrono::milliseconds saved = kel_test::g_net_command_timeout;
    // The limit is a global that other commands in this process also use, so it is raised for this
    // one run and put back afterwards.
    kel_test::g_net_command_timeout = std::chrono::seconds(60);
    kel_test::CommandResult result =
        kel_test::RunCommand({KEL_JAVA_EXECUTABLE, "-Xcheck:jni", "-Xmx64m", "-cp",
                              standins + ":" + KEL_JNI_LOAD_MAIN_JAR, "kel.jnitest.LoadLibraryMain",
                              KEL_JNI_SHARED_LIBRARY});
    kel_test::g_net_command_timeout = saved;
    return result;
  }
};

TEST_F(SeparateVmTest, LoadsWithEveryClassPresent) {
  const kel_test::CommandResult result = RunJava(kel_jni_test::StandinJar());
  EXPECT_EQ(0, result.exit_status) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("loaded\n")) << result.output;
  EXPECT_NE(std::string::npos, result.output.find("getFTDUDN=1 udn:\n")) << result.output;
  // Warnings from -Xcheck:jni are only printed and leave the exit status alone, so the text has to
  // be searched.
  EXPECT_EQ(std::string::npos, result.output.find("WARNING")) << result.output;
}

TEST_F(SeparateVmTest, RefusesTheLibraryWhenAClassIsMissing) {
  const kel_test::CommandResult result = RunJava(kel_jni_test::PartialStandinJar());
  EXPECT_EQ(3, result.exit_status) << result.output;
  const size_t lookup = result.output.find(
      "env->FindClass( com/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceSessionInfo ) return NULL");
  const size_t refused = result.output.find("UnsatisfiedLinkError");
  ASSERT_NE(std::string::npos, lookup) << result.output;
  ASSERT_NE(std::string::npos, refused) << result.output;
  // The failed lookup must be printed before the link error, since it is what makes the load fail.
  EXPECT_LT(lookup, refused) << result.output;
  EXPECT_EQ(std::string::npos, result.output.find("loaded\n")) << result.output;
}
#else
TEST(SeparateVmTest, Skipped) {
  GTEST_SKIP() << "the shared library is not loaded into a separate VM in this build: " KEL_JNI_NO_SHARED_REASON;
}
#endif

}  // namespace
