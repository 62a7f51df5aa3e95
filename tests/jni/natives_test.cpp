/*
 * Calls the native methods of the Java API class through the VM and checks their answers, the Java
 * objects they fill and what the device does on the network and on disk. The fixture runs the load
 * hook once for the process, then gives each case a frame of local references and directories of
 * its own. A case brings up the core first, then the device and its interface as needed; TearDown
 * takes down the device before the core. The sender's port and the Java singletons outlive a case,
 * so the cases allow for that state or reset it.
 */
#include "jni/ftd_natives.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <regex>
#include <string>

#include "filetransfer/ftd_api.h"
#include "jni/jni_class_cache.h"
#include "tests/jni/jvm_test_env.h"
#include "tests/jni/native_calls.h"
#include "tests/support/device_description.h"
#include "tests/support/host_features.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_bed.h"
#include "tests/support/temp_dir.h"

namespace {

using kel_jni_test::CallNative;
using kel_jni_test::NewStringBuffer;
using kel_jni_test::Text;

// The signatures must match the Java declarations to the letter. With a wrong one
// GetStaticMethodID finds no method, and CallNative fails the test and answers -100.
constexpr const char* kStringSig = "(Ljava/lang/String;)I";
constexpr const char* kBufferSig = "(Ljava/lang/StringBuffer;)I";
constexpr const char* kPortSig = "(Lcom/tvo/android/brindlex/stack/fileshare/data/FileShareHTTPPortInfo;)I";
constexpr const char* kSessionSig =
    "(Ljava/lang/String;Lcom/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceSessionInfo;"
    "Ljava/util/ArrayList;)I";
constexpr const char* kNicAddedSig = "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I";
constexpr const char* kPortInfoPath = "com/tvo/android/brindlex/stack/fileshare/data/FileShareHTTPPortInfo";

// Tells whether something listens by completing one TCP connection and closing it without sending
// a byte. On loopback a port without a listener refuses at once, so the blocking connect does not
// hold up a negative check.
bool AcceptsOn(const char* ip, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, ip, &address.sin_addr);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

// One request over one connection, answered and closed by the device; the
// whole reply, or what came before the deadline.
std::string Exchange(const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The 10 seconds apply to each recv, not to the whole exchange: a reply that keeps arriving in
  // pieces may take longer.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8387);
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  std::string reply;
  // A failed connect or a short send gives an empty reply, which the callers' checks then report.
  // MSG_NOSIGNAL turns a connection closed by the device into an error instead of a SIGPIPE that
  // would end the test process.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // The loop ends at 0, when the device closes its side, or at -1, on a timeout or an error.
    // What was read before that is kept.
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return reply;
}

// Builds a whole control request. The action's name goes into the opening tag, the closing tag and
// the SOAPACTION header, which have to agree. The arguments are inserted as they are, so a caller
// must already have escaped the text in them, as in "Anna &amp; Co".
std::string SoapPost(const std::string& action, const std::string& arguments) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
      " xmlns:u=\"urn:orlavin-com:service:FileTransport:1\">" + arguments + "</u:" + action +
      "></s:Body></s:Envelope>";
  // CONTENT-LENGTH counts the bytes of the body alone, so the body has to be complete before the
  // headers are put together.
  return "POST /FileTransport/control HTTP/1.1\r\nHOST: 127.0.0.1:8387\r\n"
         "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
         "SOAPACTION: \"urn:orlavin-com:service:FileTransport:1#" + action + "\"\r\n"
         "CONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A sender's file server that takes connections and never answers, so an
// offered item stays where its download began.
class SilentServer {
 public:
  SilentServer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // kernel completes connections from the listen queue without an accept, which is why a client
    // can connect and then wait for an answer that does not come.
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The natives over the real stack and device, in a network of the test's own.
// The load hook registered them once for the whole binary.
class NativesTest : public kel_jni_test::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    KEL_REQUIRE_NET_TEST_BED();
    // The initializer of a function's static runs once, so the first case to get here unloads the
    // tables and runs the hook, and later cases reuse the result. If the hook failed, the
    // assertion below stops each of those cases too.
    static const bool hooked = [this] {
      kel_jni_test::HookVm() = g_jvm;
      JNI_OnUnload(g_jvm, nullptr);  // the tables are the hook's to fill
      return kel_jni_test::CallLoadHook(env, kel_jni_test::ApplicationBridge()) == JNI_VERSION_1_6;
    }();
    ASSERT_TRUE(hooked);
    ASSERT_EQ(0, env->PushLocalFrame(256));
    // TearDown also runs when SetUp stopped early. The flag tells it whether there is a frame to
    // pop and whether the natives may be called at all.
    framed_ = true;
    kel_test::CopyDescriptionFixture(description_.path());
  }
  void TearDown() override {
    if (framed_) {
      // The order is the reverse of the start: device stopped, device terminated, core terminated.
      // The answers are ignored because a case may have done these steps itself or never reached
      // them; an exception from one of them still fails the test inside CallNative.
      CallNative(env, "stopFTD", "()I");
      CallNative(env, "terminateFTD", "()I");
      CallNative(env, "terminateBrindlexFrameworkCore", "()I");
      env->PopLocalFrame(nullptr);
    }
    VmTest::TearDown();
  }

  // A null text becomes a Java null, so a case can pass a missing argument the same way as a
  // present one. The string lives until the frame of SetUp is popped.
  jstring Str(const char* text) { return text != nullptr ? env->NewStringUTF(text) : nullptr; }
  jint InitializeDevice() {
    return CallNative(env, "initializeFTD", "(Ljava/lang/String;Ljava/lang/String;)I",
                      Str(description_.path().c_str()), Str("ftd/"));
  }
  jint StartDevice() { return CallNative(env, "startFTD", kStringSig, Str(downloads_.path().c_str())); }
  // What a getter native answers and what the buffer then holds.
  std::pair<jint, std::string> GetText(const char* native, const char* initial) {
    // The initial text shows what the native did with the buffer: "udn=" followed by the UDN means
    // it appended, and an unchanged "before:" means it left the buffer alone.
    jobject buffer = NewStringBuffer(env, initial);
    const jint result = CallNative(env, native, kBufferSig, buffer);
    return {result, Text(env, buffer)};
  }
  // A new object of an application class, through the application's loader
  // (FindClass on this thread sees only the system's).
  jobject NewObjectOf(const char* class_path) {
    // A class in the cache is used directly; otherwise the loader of the native API class is asked
    // for it. The result is a new local reference, made with the constructor without arguments, or
    // null when the class was not found.
    jclass clazz = GetJClass(class_path);
    jclass loaded = nullptr;
    if (clazz == nullptr) {
      jclass api = GetJClass(jni_class_path::kNativeApi);
      // The API class is itself an object of java.lang.Class, so this yields the class that
      // declares getClassLoader.
      jclass class_class = env->GetObjectClass(api);
      jobject loader = env->CallObjectMethod(
          api, env->GetMethodID(class_class, "getClassLoader", "()Ljava/lang/ClassLoader;"));
      EXPECT_EQ("", kel_jni_test::TakeException(env));
      jclass loader_class = env->GetObjectClass(loader);
      std::string name = class_path;
      // loadClass expects the name with dots, while the JNI paths have slashes:
      // "java/util/ArrayList" becomes "java.util.ArrayList".
      for (char& c : name) c = c == '/' ? '.' : c;
      loaded = static_cast<jclass>(env->CallObjectMethod(
          loader, env->GetMethodID(loader_class, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;"),
          Str(name.c_str())));
      EXPECT_EQ("", kel_jni_test::TakeException(env)) << class_path;
      clazz = loaded;
    }
    if (clazz == nullptr) return nullptr;
    return env->NewObject(clazz, env->GetMethodID(clazz, "<init>", "()V"));
  }
  // Looks the field up in the object's own class, so the setters and getters below work for any of
  // the Java objects. A wrong name or type gives a null id with an exception pending, and that id
  // must not be used.
  jfieldID Field(jobject object, const char* name, const char* signature) {
    jclass clazz = env->GetObjectClass(object);
    jfieldID field = env->GetFieldID(clazz, name, signature);
    env->DeleteLocalRef(clazz);
    return field;
  }
  void SetInt(jobject object, const char* name, jint value) {
    env->SetIntField(object, Field(object, name, "I"), value);
  }
  jint GetInt(jobject object, const char* name) { return env->GetIntField(object, Field(object, name, "I")); }
  void SetString(jobject object, const char* name, const char* value) {
    env->SetObjectField(object, Field(object, name, "Ljava/lang/String;"), Str(value));
  }

  // Reads the file afresh on each call, so two calls show whether the device rewrote its
  // description in between.
  std::string DescriptionFile() {
    return kel_test::ReadFileBytes(description_.PathOf("DeviceDescription.xml"));
  }

  // Members are destroyed after TearDown has run, so the device is already stopped when its two
  // directories go.
  kel_test::TempDir description_;
  kel_test::TempDir downloads_;
  bool framed_ = false;
};

TEST_F(NativesTest, TheDeviceRunsThroughItsLifeByTheNatives) {
  ASSERT_EQ(0, CallNative(env, "initializeBrindlexFrameworkCore", "()I"));
  {
    // Started already: said in the log, not a failure.
    kel_test::LogCapture log;
    EXPECT_EQ(0, CallNative(env, "initializeBrindlexFrameworkCore", "()I"));
    EXPECT_TRUE(log.Contains("initializeBrindlexFrameworkCore::InitFrameworkCore failed! error_code = 100"));
    EXPECT_TRUE(log.Contains("initializeBrindlexFrameworkCore::InitializeUPnP failed! error_code = 100"));
  }
  // The core is up but no device is initialised: the native answers 1 and must not touch the
  // buffer.
  EXPECT_EQ(std::make_pair(1, std::string("before:")), GetText("getFTDUDN", "before:"));
  ASSERT_EQ(0, InitializeDevice());
  // No UDN before the device started: nothing is appended.
  EXPECT_EQ(std::make_pair(1, std::string("before:")), GetText("getFTDUDN", "before:"));

  ASSERT_EQ(0, StartDevice());
  // The text goes after what the buffer held, and is the UDN the device
  // wrote into its description.
  const auto udn = GetText("getFTDUDN", "udn=");
  EXPECT_EQ(0, udn.first);
  std::smatch written;
  const std::string description = DescriptionFile();
  // Only the part in parentheses is captured, "uuid:" and what follows up to the closing tag,
  // since the native gives the UDN without its markup.
  ASSERT_TRUE(std::regex_search(description, written, std::regex("<UDN>(uuid:[^<]+)</UDN>")));
  EXPECT_EQ("udn=" + written[1].str(), udn.second);

  // The accented letters take two bytes each in UTF-8, so the comparison fails if the name is
  // converted bytewise on its way from the description to Java.
  EXPECT_EQ(std::make_pair(0, std::string("name=Téléphone de Zoë")), GetText("getFTDFriendlyName", "name="));
  EXPECT_EQ(0, CallNative(env, "setFTDFreindlyName", kStringSig, Str("Küche & Flur")));
  // An empty buffer shows the whole answer. The ampersand must come back as one character, not as
  // an XML entity.
  EXPECT_EQ(std::make_pair(0, std::string("Küche & Flur")), GetText("getFTDFriendlyName", ""));

  // The sender's port is kept for the process. With no transfer yet in this
  // process (an earlier test or repetition may have made one) it is the
  // default, and the object keeps its value.
  int kept = -1;
  // The device's own function is asked first, because the native's expected answer depends on the
  // port it holds: 0 means none is known yet, and the native then answers 1.
  ASSERT_EQ(0, GetFtdHttpPort(&kept));
  jobject port = NewObjectOf(kPortInfoPath);
  ASSERT_NE(nullptr, port);
  // No port is negative, so a -7 that is still there afterwards proves that the native did not
  // write the field.
  SetInt(port, "httpPort", -7);
  if (kept == 0) {
    EXPECT_EQ(1, CallNative(env, "getFTDHTTPPort", kPortSig, port));
    EXPECT_EQ(-7, GetInt(port, "httpPort"));
  } else {
    EXPECT_EQ(0, CallNative(env, "getFTDHTTPPort", kPortSig, port));
    EXPECT_EQ(kept, GetInt(port, "httpPort"));
  }

  // An unknown session: the device's code, and the Java objects as they were.
  jobject session = NewObjectOf(jni_class_path::kSessionInfo);
  // A recognisable value in the session object makes an unwanted overwrite visible in the text
  // compared below.
  SetString(session, "sessionId", "mine");
  jobject items = NewObjectOf(jni_class_path::kArrayList);
  const std::string session_before = Text(env, session);
  // The two natives report the same unknown id differently: getFTDSession hands on the device's
  // code 12001, while cancelFTDSession answers a plain 1.
  EXPECT_EQ(12001, CallNative(env, "getFTDSession", kSessionSig, Str("uuid:no-such-session"), session, items));
  EXPECT_EQ(session_before, Text(env, session));
  EXPECT_EQ("[]", Text(env, items));
  EXPECT_EQ(1, CallNative(env, "cancelFTDSession", kStringSig, Str("uuid:no-such-session")));

  // The explicit shutdown checks that each step succeeds on a running device; the calls in
  // TearDown do not look at the answers.
  EXPECT_EQ(0, CallNative(env, "stopFTD", "()I"));
  EXPECT_EQ(0, CallNative(env, "terminateFTD", "()I"));
  EXPECT_EQ(0, CallNative(env, "terminateBrindlexFrameworkCore", "()I"));
}

TEST_F(NativesTest, NullArgumentsAnswerOneAndLeaveTheDeviceAlone) {
  ASSERT_EQ(0, CallNative(env, "initializeBrindlexFrameworkCore", "()I"));
  kel_test::LogCapture log;
  const char* dir = description_.path().c_str();
  // Each call is wrapped in a function so that it runs in the loop and not while the table is
  // built. The name tells which row failed.
  struct Case {
    const char* name;
    std::function<jint()> call;
    jint expected;
  };
  const Case cases[] = {
      {"initializeFTD(null, uri)",
       [&] { return CallNative(env, "initializeFTD", "(Ljava/lang/String;Ljava/lang/String;)I", nullptr, Str("ftd/")); },
       1},
      {"initializeFTD(dir, null)",
       [&] { return CallNative(env, "initializeFTD", "(Ljava/lang/String;Ljava/lang/String;)I", Str(dir), nullptr); },
       1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.call()) << c.name;
  // The device was never initialised: it still says so.
  EXPECT_EQ(1, CallNative(env, "terminateFTD", "()I"));

  // The remaining rows need an initialised device, so that an answer of 1 comes from the null
  // argument and not from a missing device. The description is read after this step, as the state
  // that the calls must not change.
  ASSERT_EQ(0, InitializeDevice());
  const std::string description_before = DescriptionFile();
  jobject session = NewObjectOf(jni_class_path::kSessionInfo);
  jobject items = NewObjectOf(jni_class_path::kArrayList);
  // Two rows do not answer 1. An id with null objects is still looked up and gives 12001 for the
  // unknown session, and setFTDFreindlyName(null) answers 0 and only leaves a line in the log.
  const Case started_cases[] = {
      {"startFTD(null)", [&] { return CallNative(env, "startFTD", kStringSig, nullptr); }, 1},
      {"cancelFTDSession(null)", [&] { return CallNative(env, "cancelFTDSession", kStringSig, nullptr); }, 1},
      {"getFTDSession(null, ...)",
       [&] { return CallNative(env, "getFTDSession", kSessionSig, nullptr, session, items); }, 1},
      {"getFTDSession(id, null, null)",
       [&] { return CallNative(env, "getFTDSession", kSessionSig, Str("uuid:x"), nullptr, nullptr); }, 12001},
      {"setFTDFreindlyName(null)", [&] { return CallNative(env, "setFTDFreindlyName", kStringSig, nullptr); }, 0},
      {"getFTDFriendlyName(null)", [&] { return CallNative(env, "getFTDFriendlyName", kBufferSig, nullptr); }, 1},
      {"getFTDUDN(null)", [&] { return CallNative(env, "getFTDUDN", kBufferSig, nullptr); }, 1},
      {"getFTDHTTPPort(null)", [&] { return CallNative(env, "getFTDHTTPPort", kPortSig, nullptr); }, 1},
      {"notifyNICAdded(null, ip, mask)",
       [&] { return CallNative(env, "notifyNICAdded", kNicAddedSig, nullptr, Str("127.0.0.1"), Str("255.0.0.0")); },
       1},
      {"notifyNICAdded(name, null, mask)",
       [&] { return CallNative(env, "notifyNICAdded", kNicAddedSig, Str("lo"), nullptr, Str("255.0.0.0")); }, 1},
      {"notifyNICAdded(name, ip, null)",
       [&] { return CallNative(env, "notifyNICAdded", kNicAddedSig, Str("lo"), Str("127.0.0.1"), nullptr); }, 1},
      {"notifyNICRemoved(null)", [&] { return CallNative(env, "notifyNICRemoved", kStringSig, nullptr); }, 1},
  };
  for (const Case& c : started_cases) EXPECT_EQ(c.expected, c.call()) << c.name;
  // Not started, not renamed, no interface: the description is as it was,
  // nothing listens, and the device still has no UDN.
  EXPECT_EQ(description_before, DescriptionFile());
  // The row with a null name carried a valid address and mask, so a listener on this port would
  // mean that the interface was taken all the same.
  EXPECT_FALSE(AcceptsOn("127.0.0.1", 8387));
  EXPECT_EQ(std::make_pair(1, std::string("")), GetText("getFTDUDN", ""));
  EXPECT_TRUE(log.Contains("setFTDFreindlyName::with NULL friendly name!"));
}

TEST_F(NativesTest, InterfaceReportsStartAndStopTheServers) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ASSERT_EQ(0, CallNative(env, "initializeBrindlexFrameworkCore", "()I"));
  // The core alone opens no port; it needs an interface to serve. No device is initialised in this
  // case, so the listener seen next comes with the interface report.
  EXPECT_FALSE(AcceptsOn("127.0.0.1", 8387));
  EXPECT_EQ(0, CallNative(env, "notifyNICAdded", kNicAddedSig, Str("lo"), Str("127.0.0.1"), Str("255.0.0.0")));
  // The server manager starts an interface's servers before the call returns.
  EXPECT_TRUE(AcceptsOn("127.0.0.1", 8387));
  EXPECT_EQ(0, CallNative(env, "notifyNICRemoved", kStringSig, Str("lo")));
  // One probe without waiting is enough only if the listener is closed before notifyNICRemoved
  // returns, and this check holds the native to that.
  EXPECT_FALSE(AcceptsOn("127.0.0.1", 8387));
}

TEST_F(NativesTest, ASessionOfTheDeviceFillsTheJavaObjects) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  // The wrapper is a cached singleton shared by the whole process. Its accept setting has to be in
  // place before the session is created, and it is set back at the end of the case.
  jobject wrapper = GetJWrapperInstance(jni_class_path::kDeviceWrapper);
  jclass wrapper_class = env->GetObjectClass(wrapper);
  env->CallVoidMethod(wrapper, env->GetMethodID(wrapper_class, "setAccept", "(Z)V"), JNI_TRUE);
  ASSERT_EQ("", kel_jni_test::TakeException(env));
  ASSERT_EQ(0, CallNative(env, "initializeBrindlexFrameworkCore", "()I"));
  ASSERT_EQ(0, InitializeDevice());
  ASSERT_EQ(0, StartDevice());
  ASSERT_EQ(0, CallNative(env, "notifyNICAdded", kNicAddedSig, Str("lo"), Str("127.0.0.1"), Str("255.0.0.0")));

  // The byte total does not fit in 32 bits: cut down, 5000000000 would come out as 705032704. The
  // escaped ampersand in the sender's name must arrive in Java as a plain one.
  const std::string created = Exchange(SoapPost(
      "CreateSession",
      "<SenderFriendlyName>Anna &amp; Co</SenderFriendlyName><Message>Holiday</Message>"
      "<TransportDescription>td</TransportDescription><TotalCount>1</TotalCount>"
      "<TotalBytes>5000000000</TotalBytes>"));
  std::smatch id_match;
  // The device chooses the session's id, so it is taken from the reply and used in the later
  // calls. If there is no id, the failure shows the whole reply.
  ASSERT_TRUE(std::regex_search(created, id_match, std::regex("<SessionID>([^<]+)</SessionID>"))) << created;
  const std::string id = id_match[1].str();

  // Java accepts on a dispatch thread after the answer: wait for the session
  // to be ready.
  jobject session = NewObjectOf(jni_class_path::kSessionInfo);
  jobject no_items = NewObjectOf(jni_class_path::kArrayList);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  // The body runs at least once, so there is a text to compare even on a slow machine. When the
  // deadline passes, the loop ends quietly and the comparison below fails with the last state
  // seen.
  do {
    ASSERT_EQ(0, CallNative(env, "getFTDSession", kSessionSig, Str(id.c_str()), session, no_items));
    text = Text(env, session);
    if (text.find("status=READY_FOR_TRANSPORT") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ("session{sessionId=" + id +
                ",status=READY_FOR_TRANSPORT,friendlyName=Anna & Co,description=Holiday,transportDescription=td,"
                "totalSize=5000000000,totalCount=1,successCount=0}",
            text);
  // A session without items leaves the list alone.
  EXPECT_EQ("[]", Text(env, no_items));

  // As this server never sends a byte, the downloadLength=0 expected below does not depend on how
  // quickly the device starts to fetch.
  SilentServer sender;
  const std::string source = "http://127.0.0.1:" + std::to_string(sender.port()) + "/a.txt";
  // The item is an XML document carried as text inside another one, so its own tags are escaped
  // while those of the request are not.
  const std::string offered = Exchange(SoapPost(
      "TransportItems", "<SessionID>" + id + "</SessionID><ItemDescriptor>&lt;Item&gt;&lt;Name&gt;a.txt&lt;/Name&gt;"
      "&lt;Type&gt;text/plain&lt;/Type&gt;&lt;Length&gt;5&lt;/Length&gt;&lt;Location&gt;&lt;SourceURL&gt;" + source +
      "&lt;/SourceURL&gt;&lt;TargetURL&gt;a.txt&lt;/TargetURL&gt;&lt;/Location&gt;&lt;/Item&gt;</ItemDescriptor>"));
  ASSERT_NE(std::string::npos, offered.find(" 200 OK")) << offered;

  // The items are appended after what the list held.
  jobject items = NewObjectOf(jni_class_path::kArrayList);
  // An element put in beforehand distinguishes appending from replacing the list's content.
  env->CallBooleanMethod(items, env->GetMethodID(env->GetObjectClass(items), "add", "(Ljava/lang/Object;)Z"),
                         Str("kept"));
  ASSERT_EQ("", kel_jni_test::TakeException(env));
  ASSERT_EQ(0, CallNative(env, "getFTDSession", kSessionSig, Str(id.c_str()), session, items));
  const std::string listed = Text(env, items);
  // Position 0 means the text starts this way, with the old element ahead of the new item. The
  // target URL's value is left out of the comparison: the prefix stops before it and the next
  // check resumes after it.
  EXPECT_EQ(0u, listed.find("[kept, item{name=a.txt,type=text/plain,sourceURL=" + source + ",targetURL=")) << listed;
  EXPECT_NE(std::string::npos, listed.find(",sessionId=" + id + ",length=5,downloadLength=0}]")) << listed;

  // The port of the sender's server the device fetches from, once the
  // download began (after the answer, on the device's thread). Until then it
  // may still be an earlier sender's of this process.
  jobject port = NewObjectOf(kPortInfoPath);
  jint port_result = 1;
  const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The native is asked before the clock is looked at, so it is called at least once. An answer of
  // 0 is not enough to stop, since the port also has to be this sender's; after a timeout the two
  // checks below show which part was missing.
  while (((port_result = CallNative(env, "getFTDHTTPPort", kPortSig, port)) != 0 ||
          GetInt(port, "httpPort") != sender.port()) &&
         std::chrono::steady_clock::now() < started_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0, port_result);
  EXPECT_EQ(sender.port(), GetInt(port, "httpPort"));

  // The singleton lives on after this case, so accepting is switched off again for the cases that
  // follow.
  env->CallVoidMethod(wrapper, env->GetMethodID(wrapper_class, "setAccept", "(Z)V"), JNI_FALSE);
  EXPECT_EQ("", kel_jni_test::TakeException(env));
  env->CallObjectMethod(wrapper, env->GetMethodID(wrapper_class, "takeCalls", "()[Ljava/lang/String;"));
  EXPECT_EQ("", kel_jni_test::TakeException(env));
}

}  // namespace
