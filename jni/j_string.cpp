/*
 * Pairs a Java String with a UTF-8 copy of its text, converted once at construction. Text from
 * Java comes through JNIUtil::copyJStringUtf8; text to Java is put in a byte array that Java
 * itself decodes. c_str and getValue read the copy, so they make no JNI call.
 */
#include "jni/j_string.h"

#include <cstring>

#include "jni/detail/jni_log.h"
#include "jni/jni_util.h"

namespace Brindlex {

JString::JString(JNIEnv* env, jstring text) : JObject(env, static_cast<jobject>(text)) {
  if (getObject() != nullptr) JNIUtil::copyJStringUtf8(env, text, value);
}

// Passing c_str() on ends the text at an embedded NUL: a five-byte "ab", NUL, "cd" becomes "ab" on
// both sides.
JString::JString(JNIEnv* env, const std::string& text) : JString(env, text.c_str()) {}

// The copy is kept even when the String cannot be made and object is null.
JString::JString(JNIEnv* env, const char* text) : JObject(env), value(text != nullptr ? text : "") {
  object = convertChar2JString(env, text);
}

JString::~JString() = default;

const char* JString::c_str() const { return value.c_str(); }

int JString::getValue(std::string& out) const {
  out = value;
  return 1;
}

jstring JString::convertChar2JString(JNIEnv* env, const char* text) {
  if (env == nullptr) return nullptr;
  if (text == nullptr || *text == '\0') {
    jstring empty = env->NewStringUTF("");
    if (JNIUtil::clearPendingException(env, "NewStringUTF")) return nullptr;
    return empty;
  }
  // Counts bytes, not characters: a two-byte "é" needs a byte array of length 2.
  const auto length = static_cast<jsize>(std::strlen(text));
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) {
    JNIUtil::clearPendingException(env, "FindClass java/lang/String");
    return nullptr;
  }
  // Stays null on each failure below, while control still reaches the deletes of the local
  // references made so far.
  jstring result = nullptr;
  jmethodID creator = env->GetMethodID(string_class, "<init>", "([BLjava/lang/String;)V");
  if (creator == nullptr) {
    JNIUtil::clearPendingException(env, "GetMethodID String(byte[], String)");
  } else {
    jbyteArray bytes = env->NewByteArray(length);
    if (bytes == nullptr) {
      JNIUtil::clearPendingException(env, "NewByteArray");
    } else {
      env->SetByteArrayRegion(bytes, 0, length, reinterpret_cast<const jbyte*>(text));
      jstring charset = nullptr;
      if (!JNIUtil::clearPendingException(env, "SetByteArrayRegion")) {
        charset = env->NewStringUTF("utf-8");
      }
      if (charset == nullptr) {
        // Also reached after a failed SetByteArrayRegion, whose exception is already cleared; this
        // call then finds nothing pending and logs nothing.
        JNIUtil::clearPendingException(env, "NewStringUTF");
      } else {
        result = static_cast<jstring>(env->NewObject(string_class, creator, bytes, charset));
        if (JNIUtil::clearPendingException(env, "new String(byte[], String)") &&
            result != nullptr) {
          env->DeleteLocalRef(result);
          result = nullptr;
        }
        env->DeleteLocalRef(charset);
      }
      env->DeleteLocalRef(bytes);
    }
  }
  env->DeleteLocalRef(string_class);
  return result;
}

}  // namespace Brindlex
