// main of the test binaries that need nothing around GoogleTest.
#include <gmock/gmock.h>

#include "tests/support/log_capture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  kel_test::KeepLibraryLogPerTest();
  return RUN_ALL_TESTS();
}
