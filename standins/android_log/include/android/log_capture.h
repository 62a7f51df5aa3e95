// Test hook of the log stand-in: a sink that sees every entry instead of stderr.
#ifndef KEL_STANDIN_ANDROID_LOG_CAPTURE_H
#define KEL_STANDIN_ANDROID_LOG_CAPTURE_H

namespace kel_standin {

// Called once per entry with the formatted text; may run on any thread.
using LogSink = void (*)(int prio, const char* tag, const char* text, void* context);

// Installs a sink (null restores stderr). Returns once no entry is still
// inside the previous sink, so its context may be destroyed right after.
// Must not be called from inside a sink.
void SetLogSink(LogSink sink, void* context);

}  // namespace kel_standin

#endif
