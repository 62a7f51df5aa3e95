// main of the test binaries that need a network of their own: the namespace
// is entered before GoogleTest or any test starts a thread, so every thread
// of the process lives in it.
#include <gmock/gmock.h>

#include "tests/support/log_capture.h"
#include "tests/support/net_test_bed.h"

int main(int argc, char** argv) {
  kel_test::EnterPrivateNetworkNamespace();
  ::testing::InitGoogleMock(&argc, argv);
  kel_test::KeepLibraryLogPerTest();
  const int result = RUN_ALL_TESTS();
  // Tests skip only when the unprivileged subset was asked for: ctest then
  // reports this binary as skipped rather than passed.
  if (result == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return kel_test::kSkipExitCode;
  }
  return result;
}
