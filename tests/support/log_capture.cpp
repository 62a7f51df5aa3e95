#include "tests/support/log_capture.h"

#include <android/log_capture.h>

namespace kel_test {

LogCapture::LogCapture() { kel_standin::SetLogSink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { kel_standin::SetLogSink(nullptr, nullptr); }

void LogCapture::Sink(int prio, const char* tag, const char* text, void* context) {
  auto* self = static_cast<LogCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->entries_.push_back(LogEntry{prio, tag ? tag : "", text ? text : ""});
}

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
