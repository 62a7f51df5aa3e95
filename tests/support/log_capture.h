// Collects every log entry written while it lives; after it, entries go
// where they went before any capture (see KeepLibraryLogPerTest).
#ifndef KEL_TESTS_SUPPORT_LOG_CAPTURE_H
#define KEL_TESTS_SUPPORT_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

namespace kel_test {

struct LogEntry {
  int priority;
  std::string tag;
  std::string text;
};

// Called first in main by the test mains: library lines that no LogCapture
// takes are kept for the running test and printed after its own output when
// it fails (and dropped when it passes), so that a failure is read first.
void KeepLibraryLogPerTest();

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> Entries() const;
  // True when some entry's text contains the fragment.
  bool Contains(const std::string& fragment) const;
  void Clear();

 private:
  static void Sink(int prio, const char* tag, const char* text, void* context);

  mutable std::mutex mutex_;  // entries_
  std::vector<LogEntry> entries_;
};

}  // namespace kel_test

#endif
