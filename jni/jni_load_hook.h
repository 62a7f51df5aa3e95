// The hooks the Java VM calls when it loads and unloads the library. The
// load fills the class cache (jni/jni_class_cache.h) in the application's
// class loader, registers the 14 natives (jni/ftd_natives.h) on
// BrindlexFrameworkCoreNativeAPI, stores the VM and caches the two wrapper
// singletons; a load that fails leaves no global reference behind, so the VM
// refuses the library (UnsatisfiedLinkError) without pinning the
// application's classes. The unload releases every cached reference.
#ifndef KEL_JNI_JNI_LOAD_HOOK_H
#define KEL_JNI_JNI_LOAD_HOOK_H

#include <jni.h>

extern "C" {

// JNI 1.6 (0x10006) when loaded, -1 on any failure.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);
JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* vm, void* reserved);

}  // extern "C"

// Fills the wrapper-instance table with each class's static getInstance();
// 1 success, 0 failure (rows filled before the failing one stay filled).
int InitializeJObjectArray(JNIEnv* env);

#endif
