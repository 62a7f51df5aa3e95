// The Java classes and singletons the binding uses, resolved once by the load
// hook and looked up by class path everywhere else: native threads cannot
// find application classes themselves, since FindClass there only sees the
// system class loader.
//
// The tables are written only by the load and unload hooks, which the Java VM
// runs before the first native call and after the last; every other thread
// reads them without a lock.
#ifndef KEL_JNI_JNI_CLASS_CACHE_H
#define KEL_JNI_JNI_CLASS_CACHE_H

#include <jni.h>

struct JClassEntry {
  jclass clazz;  // global reference, null until the load hook fills it
  const char* path;
};

struct JObjectEntry {
  jobject object;  // global reference, null until the load hook fills it
  const char* path;
};

constexpr int kJClassCount = 9;
constexpr int kJWrapperInstanceCount = 2;

// Rows in load order; the paths are fixed, the references filled by
// InitializeJClassArray.
extern JClassEntry g_jclass_array[kJClassCount];
// The singletons of BrindlexFrameworkCoreWrapper (row 0, cached and unused)
// and FileShareDeviceWrapper (row 1).
extern JObjectEntry g_jobject_array[kJWrapperInstanceCount];
// Stored by the load hook; BrindlexJVM reads it.
extern JavaVM* g_jvm;

namespace jni_class_path {
constexpr const char* kNativeApi = "com/tvo/android/brindlex/stack/fileshare/BrindlexFrameworkCoreNativeAPI";
constexpr const char* kFrameworkCoreWrapper =
    "com/tvo/android/brindlex/stack/fileshare/api/BrindlexFrameworkCoreWrapper";
constexpr const char* kSessionAcceptInfo =
    "com/tvo/android/brindlex/stack/fileshare/data/FTDSessionAcceptInfo";
constexpr const char* kRequestSessionInfo =
    "com/tvo/android/brindlex/stack/fileshare/data/FTDRequestSessionInfo";
constexpr const char* kSessionInfo =
    "com/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceSessionInfo";
constexpr const char* kTransportInfo =
    "com/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceTransportInfo";
constexpr const char* kDeviceWrapper =
    "com/tvo/android/brindlex/stack/fileshare/api/FileShareDeviceWrapper";
constexpr const char* kArrayList = "java/util/ArrayList";
constexpr const char* kStringBuffer = "java/lang/StringBuffer";
}  // namespace jni_class_path

// The cached class of that path, or null (unknown path, or not loaded yet).
jclass GetJClass(const char* class_path);
// The cached singleton of that path, or null.
jobject GetJWrapperInstance(const char* class_path);
// Resolves the nine classes in row order with FindClass, so it must run where
// FindClass sees the application's loader (the load hook). Stops at the first
// missing class, leaving the rows before it filled. 1 success, 0 failure.
int InitializeJClassArray(JNIEnv* env);
// Deletes every global reference of both tables and clears the rows.
void ReleaseJClassArray(JNIEnv* env);

#endif
