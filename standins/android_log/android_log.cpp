#include <android/log.h>
#include <android/log_capture.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace {

struct Sink {
  kel_standin::LogSink function;
  void* context;
};

std::atomic<const Sink*> g_sink{nullptr};
// Writes that may be inside a sink call; removing a sink waits for them, so
// a sink's context is never used after it was removed.
std::atomic<int> g_sinkCalls{0};
Sink g_sinks[2];
int g_sinkSlot = 0;

char PriorityLetter(int prio) {
  switch (prio) {
    case ANDROID_LOG_VERBOSE: return 'V';
    case ANDROID_LOG_DEBUG: return 'D';
    case ANDROID_LOG_INFO: return 'I';
    case ANDROID_LOG_WARN: return 'W';
    case ANDROID_LOG_ERROR: return 'E';
    default: return '?';
  }
}

int Write(int prio, const char* tag, const char* fmt, va_list args) {
  // Large enough for any line the library writes (its messages are cut at 1 KiB).
  char text[2048];
  int n = vsnprintf(text, sizeof text, fmt, args);
  if (n < 0) return n;

  g_sinkCalls.fetch_add(1);
  if (const Sink* sink = g_sink.load()) {
    sink->function(prio, tag, text, sink->context);
    g_sinkCalls.fetch_sub(1);
    return n;
  }
  g_sinkCalls.fetch_sub(1);

  // One write per entry, so lines of concurrent threads never interleave.
  char line[sizeof text + 256];
  int len = snprintf(line, sizeof line, "%c/%s: %s", PriorityLetter(prio), tag ? tag : "", text);
  if (len < 0) return len;
  size_t size = static_cast<size_t>(len) < sizeof line - 1 ? static_cast<size_t>(len) : sizeof line - 2;
  if (size == 0 || line[size - 1] != '\n') line[size++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, line, size);
  (void)ignored;
  return n;
}

}  // namespace

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = Write(prio, tag, fmt, args);
  va_end(args);
  return n;
}

extern "C" int __android_log_switchable_print(int prio, const char* tag, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = Write(prio, tag, fmt, args);
  va_end(args);
  return n;
}

namespace kel_standin {

void SetLogSink(LogSink sink, void* context) {
  if (sink == nullptr) {
    g_sink.store(nullptr);
    while (g_sinkCalls.load() != 0) std::this_thread::yield();
    return;
  }
  // Alternate slots so a logging thread never reads a sink being rewritten.
  g_sinkSlot ^= 1;
  g_sinks[g_sinkSlot] = Sink{sink, context};
  g_sink.store(&g_sinks[g_sinkSlot], std::memory_order_release);
}

}  // namespace kel_standin
