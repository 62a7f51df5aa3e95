/*
 * Checks the C++ wrappers over JNI against a running VM: strings, fields by name, objects, lists,
 * exceptions and thread attachment. Values pass through a wrapper in one direction and are often
 * read or made with plain JNI calls in the other, so that matching errors in a getter and its
 * setter can't cancel out. The field accessors return 1 for success and 0 for failure, and a
 * failure must leave a log text and no pending Java exception. The attachment test compares
 * counters read before and after its threads run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "jni/brindlex_jvm.h"
#include "jni/j_array_list.h"
#include "jni/j_getter.h"
#include "jni/j_object.h"
#include "jni/j_setter.h"
#include "jni/j_string.h"
#include "jni/jni_class_cache.h"
#include "jni/jni_util.h"
#include "tests/jni/jvm_test_env.h"
#include "tests/support/log_capture.h"

namespace {

using namespace Brindlex;
using kel_jni_test::VmTest;

// The characters of a Java String as UTF-16 code units, read without the
// code under test.
std::u16string Units(JNIEnv* env, jstring text) {
  // The length counts UTF-16 units and not characters, so one character beyond U+FFFF takes two
  // places. The region call copies into this buffer, which leaves nothing to release.
  std::u16string units(static_cast<size_t>(env->GetStringLength(text)), u'\0');
  if (!units.empty()) {
    env->GetStringRegion(text, 0, static_cast<jsize>(units.size()),
                         reinterpret_cast<jchar*>(&units[0]));
  }
  return units;
}

// NewString takes UTF-16 units and an explicit length, so surrogate pairs go in unchanged, without
// the modified UTF-8 that NewStringUTF expects. The caller gets a local reference to delete.
jstring MakeJavaString(JNIEnv* env, const std::u16string& units) {
  return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

// The same text in two encodings, so that each direction has an independent expected value.
struct TextCase {
  const char* what;
  const char* utf8;
  std::u16string units;
};

// The rows cover each UTF-8 length. U+1F600, for example, is the four bytes F0 9F 98 80 but the
// two units D83D DE00, so the 4-byte row has 9 bytes and 5 units.
const TextCase kTexts[] = {
    {"ASCII", "photo 01.jpg", u"photo 01.jpg"},
    {"2-byte", "caf\xC3\xA9 \xC3\x9F", u"caf\u00E9 \u00DF"},
    {"3-byte", "\xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC", u"\u20AC \u65E5\u672C"},
    {"4-byte", "\xF0\x9F\x98\x80 \xF0\x90\x8D\x88", u"\U0001F600 \U00010348"},
    {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", u"a\u00E9\u20AC\U0001F600z"},
};

// An object of a stand-in class that is not in the class table, loaded
// through the application's loader.
jobject NewApplicationObject(JNIEnv* env, const char* binary_name) {
  jclass wrapper_class = GetJClass(jni_class_path::kDeviceWrapper);
  // The class of the jclass object is java.lang.Class, which is where getClassLoader is declared;
  // looking it up on the wrapper's class itself would search the wrong members.
  jclass class_class = env->GetObjectClass(wrapper_class);
  jmethodID get_loader = env->GetMethodID(class_class, "getClassLoader", "()Ljava/lang/ClassLoader;");
  jobject loader = env->CallObjectMethod(wrapper_class, get_loader);
  // getClassLoader gives null for a class of the bootstrap loader, and there would then be nothing
  // to call loadClass on.
  if (env->ExceptionCheck() || loader == nullptr) return nullptr;
  jclass loader_class = env->GetObjectClass(loader);
  // loadClass takes a binary name with dots, unlike FindClass, which takes slashes.
  jmethodID load_class = env->GetMethodID(loader_class, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  jstring name = env->NewStringUTF(binary_name);
  auto clazz = static_cast<jclass>(env->CallObjectMethod(loader, load_class, name));
  if (env->ExceptionCheck() || clazz == nullptr) return nullptr;
  // Works only for classes with a constructor that takes no arguments.
  jobject object = env->NewObject(clazz, env->GetMethodID(clazz, "<init>", "()V"));
  if (env->ExceptionCheck()) return nullptr;
  env->DeleteLocalRef(name);
  env->DeleteLocalRef(clazz);
  env->DeleteLocalRef(loader_class);
  env->DeleteLocalRef(loader);
  env->DeleteLocalRef(class_class);
  return object;
}

TEST_F(VmTest, StringsCrossInBothDirectionsAsRealUtf8) {
  JObject session(env, jni_class_path::kSessionInfo);
  jobject object = session.getObject();
  ASSERT_NE(nullptr, object);
  for (const TextCase& c : kTexts) {
    // Native to Java.
    jstring made = JString::convertChar2JString(env, c.utf8);
    ASSERT_NE(nullptr, made) << c.what;
    EXPECT_EQ(c.units, Units(env, made)) << c.what;
    env->DeleteLocalRef(made);
    {
      // This constructor makes the Java string from the characters, so both its object and its
      // native text are checked. The block ends the wrapper's life on each pass.
      JString owned(env, c.utf8);
      EXPECT_EQ(c.units, Units(env, static_cast<jstring>(owned.getObject()))) << c.what;
      EXPECT_STREQ(c.utf8, owned.c_str()) << c.what;
    }
    ASSERT_EQ(1, JSetter::setJStringField(env, object, "friendlyName", c.utf8)) << c.what;
    jclass session_class = env->GetObjectClass(object);
    jfieldID field = env->GetFieldID(session_class, "friendlyName", "Ljava/lang/String;");
    env->DeleteLocalRef(session_class);
    // Read with plain JNI, so the setter is judged without the getter's help.
    auto stored = static_cast<jstring>(env->GetObjectField(object, field));
    EXPECT_EQ(c.units, Units(env, stored)) << c.what;
    env->DeleteLocalRef(stored);

    // Java to native: standard UTF-8, not the 6-byte surrogate pairs of the
    // VM's modified UTF-8.
    jstring from_java = MakeJavaString(env, c.units);
    {
      // Wraps an existing string. It must leave the reference alone when the block ends, because
      // from_java is used again below.
      JString borrowed(env, from_java);
      EXPECT_STREQ(c.utf8, borrowed.c_str()) << c.what;
      std::string value;
      EXPECT_EQ(1, borrowed.getValue(value));
      EXPECT_EQ(c.utf8, value) << c.what;
    }
    char* copy = JNIUtil::convertJStringToChar(env, from_java);
    ASSERT_NE(nullptr, copy) << c.what;
    EXPECT_STREQ(c.utf8, copy) << c.what;
    // The copy is an array the caller owns, so it needs delete[], not delete or free.
    delete[] copy;
    // Stored with plain JNI, so that the getter below is judged without the setter.
    env->SetObjectField(object, field, from_java);
    std::string read;
    EXPECT_EQ(1, JGetter::getJStringField(env, object, "friendlyName", read)) << c.what;
    EXPECT_EQ(c.utf8, read) << c.what;
    env->DeleteLocalRef(from_java);
  }
}

TEST_F(VmTest, NullAndEmptyTextsBecomeEmptyStrings) {
  // The cast gives both elements one type; a bare nullptr and a literal would not deduce to a
  // common list type.
  for (const char* text : {static_cast<const char*>(nullptr), ""}) {
    jstring made = JString::convertChar2JString(env, text);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(0, env->GetStringLength(made));
    env->DeleteLocalRef(made);
  }
  EXPECT_EQ(nullptr, JString::convertChar2JString(nullptr, "x"));
  JObject session(env, jni_class_path::kSessionInfo);
  jobject object = session.getObject();
  // Null text must be stored as an empty Java string and not as a Java null, for which the getter
  // would return 0.
  ASSERT_EQ(1, JSetter::setJStringField(env, object, "description", nullptr));
  // A leftover value shows that the getter really overwrites its output with "".
  std::string read = "stale";
  EXPECT_EQ(1, JGetter::getJStringField(env, object, "description", read));
  EXPECT_EQ("", read);
}

TEST_F(VmTest, FieldsAreReadAndWrittenByName) {
  JObject accept(env, jni_class_path::kSessionAcceptInfo);
  jobject accept_object = accept.getObject();
  ASSERT_NE(nullptr, accept_object);
  bool flag = false;
  EXPECT_EQ(1, JSetter::setJBoolField(env, accept_object, "isAccept", true));
  EXPECT_EQ(1, JGetter::getJBoolField(env, accept_object, "isAccept", flag));
  EXPECT_TRUE(flag);
  // Bits are set in both 32-bit halves, so a value narrowed on the way would not compare equal.
  const long long big = 0x7123456789abcdefLL;
  long long wide = 0;
  EXPECT_EQ(1, JSetter::setJLongField(env, accept_object, "acceptAddress", big));
  EXPECT_EQ(1, JGetter::getJLongField(env, accept_object, "acceptAddress", wide));
  EXPECT_EQ(big, wide);

  // This class is not in the class table, so JObject could not create it.
  jobject port = NewApplicationObject(env, "com.tvo.android.brindlex.stack.fileshare.data.FileShareHTTPPortInfo");
  ASSERT_NE(nullptr, port);
  int number = 0;
  EXPECT_EQ(1, JSetter::setJIntField(env, port, "httpPort", 8387));
  EXPECT_EQ(1, JGetter::getJIntField(env, port, "httpPort", number));
  EXPECT_EQ(8387, number);
  env->DeleteLocalRef(port);

  JObject session(env, jni_class_path::kSessionInfo);
  jobject session_object = session.getObject();
  JString text(env, "s-1");
  // JNI finds a field by name and type together, so the object setter has to be told the signature
  // that the typed setters supply themselves.
  EXPECT_EQ(1, JSetter::setJObjectField(env, session_object, "sessionId", "Ljava/lang/String;",
                                        text.getObject()));
  std::string read;
  EXPECT_EQ(1, JGetter::getJStringField(env, session_object, "sessionId", read));
  EXPECT_EQ("s-1", read);
}

TEST_F(VmTest, MissingFieldsGiveZeroWithNothingPending) {
  kel_test::LogCapture log;
  JObject session(env, jni_class_path::kSessionInfo);
  jobject object = session.getObject();
  std::string text;
  bool flag = false;
  int number = 0;
  long long wide = 0;
  EXPECT_EQ(0, JSetter::setJIntField(env, object, "noSuchField", 1));
  // A failed GetFieldID leaves a NoSuchFieldError pending, and most JNI calls are not allowed in
  // that state, so the accessor has to clear it before returning 0.
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_TRUE(log.Contains("env->GetFieldID(clazz, 'noSuchField', 'I') return 0"));
  // Present, but of another type.
  EXPECT_EQ(0, JGetter::getJStringField(env, object, "totalSize", text));
  // The lookup asks for a boolean named status, and since the field is a String this fails just
  // like an unknown name.
  EXPECT_EQ(0, JGetter::getJBoolField(env, object, "status", flag));
  EXPECT_EQ(0, JGetter::getJIntField(env, object, "totalSize", number));
  EXPECT_EQ(0, JGetter::getJLongField(env, object, "missing", wide));
  EXPECT_EQ(0, JSetter::setJStringField(env, object, "totalCount", "x"));
  EXPECT_EQ(0, JSetter::setJLongField(env, object, "status", 1));
  EXPECT_EQ(0, JSetter::setJBoolField(env, object, "missing", true));
  EXPECT_EQ(0, JSetter::setJObjectField(env, object, "missing", "Ljava/lang/String;", nullptr));
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_TRUE(log.Contains("env->GetFieldID(clazz, 'missing', 'Ljava/lang/String;') return 0"));
  // A String field never set reads as null.
  EXPECT_EQ(0, JGetter::getJStringField(env, object, "status", text));
  // Here the lookup succeeded and the value was null, which has a log text of its own.
  EXPECT_TRUE(log.Contains("env->GetObjectField( object, fieldID ) return NULL"));
}

TEST_F(VmTest, NullArgumentsAreRefusedWithTheirTexts) {
  kel_test::LogCapture log;
  JObject session(env, jni_class_path::kSessionInfo);
  jobject object = session.getObject();
  // A typed variable, used below wherever the object itself is missing; other calls leave out the
  // env, the field name or the signature instead.
  jobject none = nullptr;
  std::string text;
  bool flag = false;
  int number = 0;
  long long wide = 0;
  EXPECT_EQ(0, JGetter::getJStringField(env, none, "status", text));
  EXPECT_EQ(0, JGetter::getJBoolField(nullptr, object, "isAccept", flag));
  EXPECT_EQ(0, JGetter::getJIntField(env, object, nullptr, number));
  EXPECT_EQ(0, JGetter::getJLongField(env, none, "totalSize", wide));
  EXPECT_EQ(0, JSetter::setJStringField(env, none, "status", "x"));
  EXPECT_EQ(0, JSetter::setJIntField(env, none, "httpPort", 1));
  EXPECT_EQ(0, JSetter::setJLongField(env, object, nullptr, 1));
  EXPECT_EQ(0, JSetter::setJBoolField(nullptr, object, "isAccept", true));
  EXPECT_EQ(0, JSetter::setJObjectField(env, object, "status", nullptr, nullptr));
  // The texts are matched as they are logged, spelling included, so changing a message means
  // changing it here too.
  for (const char* expected :
       {"getJStringField paramter is NULL!", "getJBoolField paramter is NULL!",
        "getJIntField paramter is NULL!", "setJStringField paramter is NULL!",
        "setJIntField paramter is NULL!", "setJLongField paramter is NULL!",
        "setJBoolField paramter is NULL!"}) {
    EXPECT_TRUE(log.Contains(expected)) << expected;
  }
}

TEST_F(VmTest, ObjectsComeOnlyFromCachedClasses) {
  kel_test::LogCapture log;
  {
    // The VM certainly has this class, so the null object shows that creation depends on the class
    // table and does not fall back on a lookup by name.
    JObject plain(env, "java/lang/Object");
    EXPECT_EQ(nullptr, plain.getObject());
    EXPECT_TRUE(log.Contains("Get jclass of [ java/lang/Object ] failed!"));
  }
  {
    // The cast selects the constructor that takes a class name; a bare nullptr would also fit one
    // that takes an object.
    JObject none(env, static_cast<const char*>(nullptr));
    EXPECT_EQ(nullptr, none.getObject());
    EXPECT_TRUE(log.Contains("Invalid input with NULL pointer!"));
  }
  JObject created(env, jni_class_path::kTransportInfo);
  ASSERT_NE(nullptr, created.getObject());
  EXPECT_TRUE(env->IsInstanceOf(created.getObject(), GetJClass(jni_class_path::kTransportInfo)));
  EXPECT_EQ(JNILocalRefType, env->GetObjectRefType(created.getObject()));

  // A detached object outlives its wrapper.
  jobject kept = nullptr;
  {
    JObject handing_on(env, jni_class_path::kTransportInfo);
    kept = handing_on.getObject();
    // After this the destructor leaves the reference alone, and deleting it is up to the test.
    // Without it the check after the block would find a dead reference.
    handing_on.detachObject();
  }
  EXPECT_EQ(JNILocalRefType, env->GetObjectRefType(kept));
  {
    // Wrapping an existing object does not take it over, so it is still valid after the block and
    // is deleted once, at the end.
    JObject borrowed(env, kept);
    EXPECT_EQ(kept, borrowed.getObject());
  }
  EXPECT_EQ(JNILocalRefType, env->GetObjectRefType(kept));
  env->DeleteLocalRef(kept);
}

TEST_F(VmTest, ArrayListsAddSizeAndGet) {
  JArrayList list(env);
  ASSERT_NE(nullptr, list.getObject());
  EXPECT_EQ(0, list.size());
  std::vector<jobject> items;
  for (int i = 0; i < 3; ++i) {
    items.push_back(JString::convertChar2JString(env, std::to_string(i).c_str()));
    EXPECT_TRUE(list.add(items.back()));
  }
  EXPECT_EQ(3, list.size());
  for (int i = 0; i < 3; ++i) {
    jobject element = list.get(i);
    // Two references to one object can differ as pointers, so IsSameObject is used instead of ==.
    EXPECT_TRUE(env->IsSameObject(items[static_cast<size_t>(i)], element)) << i;
    env->DeleteLocalRef(element);
  }
  // Out of range: null, the Java exception cleared.
  EXPECT_EQ(nullptr, list.get(3));
  EXPECT_FALSE(env->ExceptionCheck());
  {
    // Both wrappers refer to one Java list: the add through this one takes the size from 3 to 4,
    // and the outer one sees it.
    JArrayList borrowed(env, list.getObject());
    EXPECT_TRUE(borrowed.add(items[0]));
    EXPECT_EQ(4, borrowed.size());
  }
  EXPECT_EQ(4, list.size());
  for (jobject item : items) env->DeleteLocalRef(item);
}

TEST_F(VmTest, ExceptionsAreReportedAndCleared) {
  kel_test::LogCapture log;
  // The result is 1 when nothing is pending and 0 when an exception was found, which may be the
  // reverse of what a reader expects.
  EXPECT_EQ(1, JNIUtil::getEnvException(env));
  env->ThrowNew(env->FindClass("java/lang/IllegalStateException"), "from the test");
  EXPECT_EQ(0, JNIUtil::getEnvException(env));
  EXPECT_FALSE(env->ExceptionCheck());
  EXPECT_TRUE(log.Contains("Exception occurred!!!"));
}

TEST_F(VmTest, AttachesOnlyThreadsThatAreNotAttachedAndDetachesThemAsTheyEnd) {
  BrindlexJVM* jvm = BrindlexJVM::getInstance();
  ASSERT_NE(nullptr, jvm);
  // Taken once for the whole test, so the expectations below add up across its three parts.
  const int attaches = kel_jni_test::AttachCount();
  const int detaches = kel_jni_test::DetachCount();
  // The VM's own thread keeps its attachment.
  EXPECT_EQ(env, jvm->getEnv());
  EXPECT_EQ(attaches, kel_jni_test::AttachCount());

  // A native thread is attached once, stays attached between calls, and is
  // detached as it ends.
  bool same_env = false;
  bool attached_after = false;
  ASSERT_TRUE(kel_jni_test::RunOnNativeThread([&] {
    JNIEnv* first = jvm->getEnv();
    // The second request must give the same env; a new attach would also show in the counter
    // below.
    same_env = first != nullptr && jvm->getEnv() == first;
    attached_after = kel_jni_test::IsAttached();
  }));
  EXPECT_TRUE(same_env);
  EXPECT_TRUE(attached_after);
  EXPECT_EQ(attaches + 1, kel_jni_test::AttachCount());
  EXPECT_EQ(detaches + 1, kel_jni_test::DetachCount());

  // A thread that attached itself is used as it is and left to detach itself.
  bool own_env = false;
  ASSERT_TRUE(kel_jni_test::RunOnNativeThread([&] {
    JNIEnv* own = nullptr;
    kel_jni_test::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr);
    // Compared on the thread itself, before it detaches, as an env is valid only on its own thread
    // and only while that is attached.
    own_env = jvm->getEnv() == own;
    kel_jni_test::Vm()->DetachCurrentThread();
  }));
  EXPECT_TRUE(own_env);
  // Still one more than at the start: getEnv added no attach for the thread that had its own, and
  // no detach followed as it ended.
  EXPECT_EQ(attaches + 1, kel_jni_test::AttachCount());
  EXPECT_EQ(detaches + 1, kel_jni_test::DetachCount());
}

TEST_F(VmTest, OneInstanceForEveryThread) {
  // Each thread stores into its own slot, and the slots are read only after the joins, when all of
  // them have been written.
  std::atomic<BrindlexJVM*> seen[8];
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&slot] { slot = BrindlexJVM::getInstance(); });
  }
  for (std::thread& thread : threads) thread.join();
  for (auto& slot : seen) EXPECT_EQ(BrindlexJVM::getInstance(), slot.load());
}

}  // namespace
