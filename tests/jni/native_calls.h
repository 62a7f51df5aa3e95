// Calls into the Java VM the natives' tests share: running the load hook
// where the application's classes are in view, calling a static native
// through the VM, and the small Java objects the natives fill.
#ifndef KEL_TESTS_JNI_NATIVE_CALLS_H
#define KEL_TESTS_JNI_NATIVE_CALLS_H

#include <gtest/gtest.h>
#include <jni.h>

#include <cstdarg>
#include <string>

#include "jni/jni_class_cache.h"
#include "jni/jni_load_hook.h"

namespace kel_jni_test {

// The VM the load hook is given.
inline JavaVM*& HookVm() {
  static JavaVM* vm = nullptr;
  return vm;
}

inline jint JNICALL RunLoadHookNative(JNIEnv*, jclass) { return JNI_OnLoad(HookVm(), nullptr); }

// Runs the load hook inside a native of the bridge (JniTestBridge.runLoadHook),
// so that it sees that bridge's class loader, as it does inside System.load.
// The hook's result; below -1 when the bridge could not run it.
inline int CallLoadHook(JNIEnv* env, jclass bridge) {
  const JNINativeMethod natives[] = {
      {const_cast<char*>("runLoadHook"), const_cast<char*>("()I"),
       reinterpret_cast<void*>(&RunLoadHookNative)},
  };
  if (env->RegisterNatives(bridge, natives, 1) != 0) {
    env->ExceptionDescribe();
    return -2;
  }
  const jint result = env->CallStaticIntMethod(bridge, env->GetStaticMethodID(bridge, "runLoadHook", "()I"));
  if (env->ExceptionCheck()) {
    env->ExceptionDescribe();
    return -3;
  }
  return result;
}

// The class name of the exception a call left, which is cleared; "" for none.
inline std::string TakeException(JNIEnv* env) {
  jthrowable thrown = env->ExceptionOccurred();
  if (thrown == nullptr) return "";
  env->ExceptionClear();
  jclass clazz = env->GetObjectClass(thrown);
  jclass class_class = env->GetObjectClass(clazz);
  auto name = static_cast<jstring>(
      env->CallObjectMethod(clazz, env->GetMethodID(class_class, "getName", "()Ljava/lang/String;")));
  if (env->ExceptionCheck()) env->ExceptionDescribe();
  const char* chars = env->GetStringUTFChars(name, nullptr);
  std::string text = chars;
  env->ReleaseStringUTFChars(name, chars);
  env->DeleteLocalRef(name);
  env->DeleteLocalRef(class_class);
  env->DeleteLocalRef(clazz);
  env->DeleteLocalRef(thrown);
  return text;
}

// BrindlexFrameworkCoreNativeAPI.name(...) through the VM. A Java exception
// fails the test and is cleared.
inline jint CallNative(JNIEnv* env, const char* name, const char* signature, ...) {
  jclass api = GetJClass(jni_class_path::kNativeApi);
  jmethodID method = api != nullptr ? env->GetStaticMethodID(api, name, signature) : nullptr;
  EXPECT_NE(nullptr, method) << name;
  if (method == nullptr) {
    env->ExceptionClear();
    return -100;
  }
  va_list args;
  va_start(args, signature);
  const jint result = env->CallStaticIntMethodV(api, method, args);
  va_end(args);
  EXPECT_EQ("", TakeException(env)) << name;
  return result;
}

// The text of any object (toString), "" for null.
inline std::string Text(JNIEnv* env, jobject object) {
  if (object == nullptr) return "";
  jclass clazz = env->GetObjectClass(object);
  auto text = static_cast<jstring>(
      env->CallObjectMethod(object, env->GetMethodID(clazz, "toString", "()Ljava/lang/String;")));
  env->DeleteLocalRef(clazz);
  if (env->ExceptionCheck()) env->ExceptionDescribe();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  std::string out = chars;
  env->ReleaseStringUTFChars(text, chars);
  env->DeleteLocalRef(text);
  return out;
}

// A new local StringBuffer holding the text.
inline jobject NewStringBuffer(JNIEnv* env, const char* text) {
  jclass clazz = GetJClass(jni_class_path::kStringBuffer);
  jstring initial = env->NewStringUTF(text);
  jobject buffer = env->NewObject(clazz, env->GetMethodID(clazz, "<init>", "(Ljava/lang/String;)V"), initial);
  env->DeleteLocalRef(initial);
  return buffer;
}

}  // namespace kel_jni_test

#endif
