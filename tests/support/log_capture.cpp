/*
 * Directs log lines to one sink at a time: a LogCapture while it lives, otherwise a per-test
 * buffer once KeepLibraryLogPerTest has run. The buffer is emptied when a test starts and printed
 * at its end only if the test failed. Destroying a capture goes back to that buffer, or to a null
 * sink without one, and not to an earlier capture, so captures must not be nested. Each sink finds
 * its object through the context pointer and locks that object's mutex, as lines may come from
 * several threads.
 */
#include "tests/support/log_capture.h"

#include <android/log_capture.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <deque>

namespace kel_test {
namespace {

// The lines of the running test that no capture took, the last kKept of them.
class TestLibraryLog {
 public:
  static constexpr std::size_t kKept = 4000;

  static void Sink(int prio, const char* tag, const char* text, void* context) {
    auto* self = static_cast<TestLibraryLog*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    if (self->lines_.size() == kKept) {
      self->lines_.pop_front();
      ++self->dropped_;
    }
    std::string line = std::string(1, Letter(prio)) + "/" + (tag ? tag : "") + ": " + (text ? text : "");
    if (line.empty() || line.back() != '\n') line += '\n';
    self->lines_.push_back(std::move(line));
  }

  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    dropped_ = 0;
  }
  void End(const ::testing::TestInfo& test) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (test.result()->Failed() && !lines_.empty()) {
      std::printf("---- library log of %s.%s", test.test_suite_name(), test.name());
      if (dropped_ > 0) std::printf(" (%zu earlier lines left out)", dropped_);
      std::printf(":\n");
      for (const std::string& line : lines_) std::fputs(line.c_str(), stdout);
      std::printf("---- end of the library log\n");
      std::fflush(stdout);
    }
    lines_.clear();
    dropped_ = 0;
  }

 private:
  static char Letter(int prio) {
    static const char kLetters[] = "??VDIWEF";
    // Priority 3 gives D and 6 gives E; a value outside 0 to 7 gives a question mark instead of
    // reading beyond the letters.
    return prio >= 0 && prio < 8 ? kLetters[prio] : '?';
  }

  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
};

// Set once, before any test; never freed, since threads may log until exit.
std::atomic<TestLibraryLog*> g_library_log{nullptr};

// Owned by GoogleTest, which deletes it at exit; the log itself stays.
class TestLibraryLogListener : public ::testing::EmptyTestEventListener {
 public:
  explicit TestLibraryLogListener(TestLibraryLog* log) : log_(log) {}
  void OnTestStart(const ::testing::TestInfo&) override { log_->Start(); }
  void OnTestEnd(const ::testing::TestInfo& test) override { log_->End(test); }

 private:
  TestLibraryLog* const log_;
};

void RestoreDefaultSink() {
  TestLibraryLog* log = g_library_log.load();
  if (log != nullptr) {
    kel_standin::SetLogSink(&TestLibraryLog::Sink, log);
  } else {
    kel_standin::SetLogSink(nullptr, nullptr);
  }
}

}  // namespace

void KeepLibraryLogPerTest() {
  // A repeated call changes nothing, so a single listener clears and prints the buffer.
  if (g_library_log.load() != nullptr) return;
  auto* log = new TestLibraryLog;
  // Has to be stored before RestoreDefaultSink runs below, which reads it to choose the sink.
  g_library_log.store(log);
  // Its end of a test comes after the test's own failures are printed.
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestLibraryLogListener(log));
  RestoreDefaultSink();
}

LogCapture::LogCapture() { kel_standin::SetLogSink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { RestoreDefaultSink(); }

void LogCapture::Sink(int prio, const char* tag, const char* text, void* context) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->entries_.push_back(LogEntry{prio, tag ? tag : "", text ? text : ""});
}

// The copy is made under the lock, so a caller can walk it while other threads go on logging.
std::vector<LogEntry> LogCapture::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

bool LogCapture::Contains(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const LogEntry& entry : entries_) {
    if (entry.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

}  // namespace kel_test
