// The project's own stand-in for the Android log on machines that lack it.
// It declares what the library calls; an Android build links the platform's
// log library instead (KEL_USE_LOG_STANDIN=OFF).
#ifndef KEL_STANDIN_ANDROID_LOG_H
#define KEL_STANDIN_ANDROID_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ANDROID_LOG_VERBOSE = 2,
  ANDROID_LOG_DEBUG = 3,
  ANDROID_LOG_INFO = 4,
  ANDROID_LOG_WARN = 5,
  ANDROID_LOG_ERROR = 6,
};

int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int __android_log_switchable_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
