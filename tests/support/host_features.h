// What this host lets a test do, found out by trying it. A user-mode
// emulator (the 32-bit ARM build runs under one) passes most system calls on
// to the kernel but lacks some socket options and ioctls, and cannot start
// an emulated binary again unless it is registered for that binary format.
// A test that needs one of these skips with the reason when it is missing;
// on a native build each probe finds it there and the test runs.
#ifndef KEL_TESTS_SUPPORT_HOST_FEATURES_H
#define KEL_TESTS_SUPPORT_HOST_FEATURES_H

#include <gtest/gtest.h>

#include <string>

namespace kel_test {

enum class HostFeature {
  kMulticastAll,        // setsockopt IP_MULTICAST_ALL
  kMulticastInterface,  // setsockopt IP_MULTICAST_IF
  kEthtool,             // ioctl SIOCETHTOOL (link carrier)
  kArpRequest,          // ioctl SIOCGARP (neighbour table)
  kRunSelfAgain,        // this test binary started as a new process
};

// Empty when the feature works here; otherwise why not. Probed once per
// process, in the calling thread's network namespace.
std::string HostFeatureMissingReason(HostFeature feature);

// Skips the current test (from its body or its fixture's SetUp), with the
// reason, when the feature is missing.
#define KEL_SKIP_WITHOUT_HOST_FEATURE(feature)                                         \
  do {                                                                                \
    const std::string kel_reason = ::kel_test::HostFeatureMissingReason(feature);      \
    if (!kel_reason.empty()) GTEST_SKIP() << kel_reason;                              \
  } while (0)

}  // namespace kel_test

#endif
