/*
 * Clears and logs Java exceptions, and turns Java Strings into UTF-8 bytes. The string copies are
 * layered: convertJStringToChar calls copyJStringUtf8 and moves the result to a heap buffer.
 * Failure paths go through clearPendingException, so the caller can go on making JNI calls.
 */
#include "jni/jni_util.h"

#include <cstring>

#include "jni/detail/jni_log.h"

namespace Brindlex {

using kel_utils::log::LEVEL_ERROR;

// The result has the opposite sense to clearPendingException: 1 means nothing was pending. A null
// env also gives 1.
int JNIUtil::getEnvException(JNIEnv* env) {
  if (env == nullptr || !env->ExceptionCheck()) return 1;
  JNI_LOG(LEVEL_ERROR, "Exception occurred!!!\n");
  // Describing must come before clearing, since it prints the exception that is still pending.
  env->ExceptionDescribe();
  env->ExceptionClear();
  return 0;
}

// Unlike getEnvException, this needs a non-null env.
bool JNIUtil::clearPendingException(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return false;
  JNI_LOG(LEVEL_ERROR, "Java exception after %s, cleared", what);
  env->ExceptionClear();
  return true;
}

jobject JNIUtil::newObject(JNIEnv* env, jclass clazz, jmethodID creator) {
  jobject object = env->NewObject(clazz, creator);
  if (clearPendingException(env, "NewObject") && object != nullptr) {
    env->DeleteLocalRef(object);
    object = nullptr;
  }
  return object;
}

char* JNIUtil::convertJStringToChar(JNIEnv* env, jstring text) {
  std::string bytes;
  if (!copyJStringUtf8(env, text, bytes)) return nullptr;
  // The extra byte is for the terminator: "abc" takes 4 bytes. An embedded NUL is copied too, and
  // a C string reader stops there.
  char* copy = new char[bytes.size() + 1];
  std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  return copy;
}

bool JNIUtil::copyJStringUtf8(JNIEnv* env, jstring text, std::string& out) {
  if (env == nullptr || text == nullptr) return false;
  jclass clazz = env->GetObjectClass(text);
  if (clazz == nullptr) {
    clearPendingException(env, "GetObjectClass of a String");
    return false;
  }
  jmethodID get_bytes = env->GetMethodID(clazz, "getBytes", "(Ljava/lang/String;)[B");
  // The method ID stays usable after this local reference is gone, as it depends on the class
  // staying loaded.
  env->DeleteLocalRef(clazz);
  if (get_bytes == nullptr) {
    clearPendingException(env, "GetMethodID 'getBytes'");
    JNI_LOG(LEVEL_ERROR, "GetMethodID 'getBytes' of String failed!");
    return false;
  }
  jstring charset = env->NewStringUTF("UTF-8");
  if (charset == nullptr) {
    clearPendingException(env, "NewStringUTF");
    return false;
  }
  auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(text, get_bytes, charset));
  env->DeleteLocalRef(charset);
  if (clearPendingException(env, "String.getBytes") || bytes == nullptr) {
    if (bytes != nullptr) env->DeleteLocalRef(bytes);
    return false;
  }
  const jsize length = env->GetArrayLength(bytes);
  // Sizes the buffer before Java writes into it. Up to here a failure leaves out untouched; a
  // failed region copy below returns false with out already overwritten.
  out.assign(static_cast<size_t>(length), '\0');
  if (length > 0) env->GetByteArrayRegion(bytes, 0, length, reinterpret_cast<jbyte*>(&out[0]));
  env->DeleteLocalRef(bytes);
  return !clearPendingException(env, "GetByteArrayRegion");
}

}  // namespace Brindlex
