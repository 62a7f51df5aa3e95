// Collects every log entry written while it lives.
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
