// A Java String with its text as UTF-8. Text from Java is copied as standard
// UTF-8; text to Java is decoded from UTF-8 by String(byte[], "utf-8").
#ifndef KEL_JNI_J_STRING_H
#define KEL_JNI_J_STRING_H

#include <jni.h>

#include <string>

#include "jni/j_object.h"

namespace Brindlex {

class JString : public JObject {
 public:
  // Borrows the string and copies its text.
  JString(JNIEnv* env, jstring text);
  // Owns a new String made from the text.
  JString(JNIEnv* env, const std::string& text);
  JString(JNIEnv* env, const char* text);
  ~JString() override;

  const char* c_str() const;
  // Copies the text; returns 1.
  int getValue(std::string& out) const;

  // A new local String of the UTF-8 text up to its NUL; null or "" gives an
  // empty String. Null for a null env or when the String cannot be made.
  static jstring convertChar2JString(JNIEnv* env, const char* text);

 private:
  std::string value;
};

}  // namespace Brindlex

#endif
