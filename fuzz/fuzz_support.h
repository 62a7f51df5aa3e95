// What every fuzz target needs besides its input: a library that does not
// spend its time writing log lines, and a trap for a broken invariant.
#ifndef KEL_FUZZ_FUZZ_SUPPORT_H
#define KEL_FUZZ_FUZZ_SUPPORT_H

#include <android/log_capture.h>

namespace kel_fuzz {

inline void DropLogLine(int, const char*, const char*, void*) {}

// Called once, from LLVMFuzzerInitialize.
inline void QuietLog() { kel_standin::SetLogSink(&DropLogLine, nullptr); }

// A trap rather than an abort, so that the fuzzer keeps the input.
inline void Check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace kel_fuzz

#endif
