/*
 * Feeds each transfer callback heap-built records and checks what reaches a Java wrapper object
 * that writes its calls down as text. The fixture resets the wrapper's two switches and empties
 * its record before a test, so TakeCalls then returns what that test caused. Most upcalls run on a
 * fresh native thread, because attaching to the VM and detaching at thread end are checked too, by
 * comparing counters before and after. The missing-method test changes the shared class table for
 * a while, so it must not overlap with other upcalls.
 */
#include "jni/ftd_upcalls.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filetransfer/ftd_api_records.h"
#include "jni/jni_class_cache.h"
#include "tests/jni/jvm_test_env.h"
#include "tests/support/log_capture.h"

namespace {

using kel_jni_test::RunOnNativeThread;

// The copy comes from malloc, so a test may release a single field with free. Null stays null,
// which is how a record gets an absent string.
char* Copy(const char* text) { return text != nullptr ? strdup(text) : nullptr; }

// Records built on the heap as the device builds them, freed with the
// device's own functions.
struct Session {
  explicit Session(const char* id, const char* description = "Holiday pictures") {
    // calloc zeroes the struct, so a field not set below reads as null or 0 and not as garbage.
    record = static_cast<sessioninfo*>(calloc(1, sizeof(sessioninfo)));
    record->status = Copy("2");
    record->session_id = Copy(id);
    record->friendly_name = Copy("Anna's phone");
    record->description = Copy(description);
    record->transport_description = Copy("td");
    // Cut to 32 bits this total would arrive as 705032704, and the comparison with SessionText
    // would fail.
    record->total_size = 5000000000LL;  // beyond 32 bits
    record->total_count = 3;
    record->success_count = 1;
  }
  // Releases the strings along with the record, so a test that frees one of them itself must also
  // null its pointer, or it would be freed twice.
  ~Session() { __FreeSessionInfo(record); }
  // A copy would share the record, and both destructors would release it.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  sessioninfo* record;
};

struct Items {
  explicit Items(int count) {
    // The tail is the address of the link to fill next: first the list head, then the next field
    // of the newest node. Nodes so keep their index order without a special case for the first,
    // and the last next stays null from calloc.
    transportitem** tail = &list;
    for (int i = 0; i < count; ++i) {
      auto* node = static_cast<transportitem*>(calloc(1, sizeof(transportitem)));
      const std::string n = std::to_string(i);
      node->name = Copy(("pic" + n + ".jpg").c_str());
      // Only index 1 lacks a type, so a list needs at least two items to cover a null among filled
      // neighbours. ItemsText expects an empty type at the same index.
      node->type = i == 1 ? nullptr : Copy("image/jpeg");
      node->source_url = Copy(("http://10.1.0.2:8080/" + n).c_str());
      node->target_url = Copy(("pic" + n + ".jpg").c_str());
      // Above the signed 32-bit maximum of 2147483647, and different for each item: index 2 has
      // 3000000002, so swapped items or a narrowed length show up.
      node->length = 3000000000LL + i;
      node->download_length = i;
      *tail = node;
      tail = &node->next;
    }
  }
  ~Items() { FreeTransportItemList(list); }
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  // This initializer runs before the constructor body, so the tail starts at a null head and a
  // count of 0 leaves an empty list.
  transportitem* list = nullptr;
};

// Repeats the values Session sets, so the two must change together. For a record with a null
// description pass "", as this argument is appended as a C string and must not be null.
std::string SessionText(const char* id, const char* description = "Holiday pictures") {
  return std::string("session{sessionId=") + id + ",status=2,friendlyName=Anna's phone,description=" +
         description + ",transportDescription=td,totalSize=5000000000,totalCount=3,successCount=1}";
}

// The item records are never given a session id, yet each expected item shows one: the conversion
// has to copy it from the session. The ", " goes before each item but the first, and a count of 0
// gives "[]".
std::string ItemsText(const char* id, int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) text += ", ";
    text += "item{name=pic" + n + ".jpg,type=" + (i == 1 ? "" : "image/jpeg") +
            ",sourceURL=http://10.1.0.2:8080/" + n + ",targetURL=pic" + n + ".jpg,sessionId=" + id +
            ",length=" + std::to_string(3000000000LL + i) + ",downloadLength=" + n + "}";
  }
  return text + "]";
}

class UpcallTest : public kel_jni_test::VmTest {
 protected:
  // The base goes first because the calls below use env. If the wrapper is null the assertion
  // leaves here and gtest skips the test body. The final TakeCalls throws away whatever earlier
  // tests left recorded.
  void SetUp() override {
    VmTest::SetUp();
    wrapper_ = GetJWrapperInstance(jni_class_path::kDeviceWrapper);
    ASSERT_NE(nullptr, wrapper_);
    SetAccept(false);
    SetThrowing(false);
    TakeCalls();
  }
  // The throwing switch goes off while env can still be used, so the base comes last.
  void TearDown() override {
    SetThrowing(false);
    VmTest::TearDown();
  }

  // An ASSERT in a helper leaves only the helper: the failure is recorded, but the calling test
  // goes on. It also needs a void return type, which is why TakeCalls uses EXPECT.
  void CallWrapper(const char* method, bool value) {
    jclass clazz = env->GetObjectClass(wrapper_);
    env->CallVoidMethod(wrapper_, env->GetMethodID(clazz, method, "(Z)V"), value ? JNI_TRUE : JNI_FALSE);
    ASSERT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(clazz);
  }
  void SetAccept(bool accept) { CallWrapper("setAccept", accept); }
  void SetThrowing(bool throwing) { CallWrapper("setThrowing", throwing); }

  // The calls the wrapper recorded since the last take, in order.
  std::vector<std::string> TakeCalls() {
    jclass clazz = env->GetObjectClass(wrapper_);
    auto calls = static_cast<jobjectArray>(
        env->CallObjectMethod(wrapper_, env->GetMethodID(clazz, "takeCalls", "()[Ljava/lang/String;")));
    EXPECT_FALSE(env->ExceptionCheck());
    std::vector<std::string> out;
    for (jsize i = 0; i < env->GetArrayLength(calls); ++i) {
      auto text = static_cast<jstring>(env->GetObjectArrayElement(calls, i));
      const char* chars = env->GetStringUTFChars(text, nullptr);
      out.emplace_back(chars);
      env->ReleaseStringUTFChars(text, chars);
      // Each element is a new local reference. The concurrency test fetches 1600 of them in one
      // call, so they are dropped on each pass instead of piling up.
      env->DeleteLocalRef(text);
    }
    env->DeleteLocalRef(calls);
    env->DeleteLocalRef(clazz);
    return out;
  }

  // Runs the upcall on a new native thread; true when that thread was still
  // attached when the upcall returned and was detached once, as it ended.
  bool RunOnLibraryThread(const std::function<void()>& upcall) {
    bool attached = false;
    // Read before the thread starts and again after RunOnNativeThread returns, so the detach made
    // as the thread ends falls between the two readings.
    const int detaches = kel_jni_test::DetachCount();
    EXPECT_TRUE(RunOnNativeThread([&] {
      upcall();
      // Attachment belongs to a thread, so the question must be asked on the thread that made the
      // upcall.
      attached = kel_jni_test::IsAttached();
    }));
    // An upcall that never attaches gives false here, so tests that expect no attachment use
    // RunOnNativeThread directly.
    return attached && kel_jni_test::DetachCount() == detaches + 1;
  }

  jobject wrapper_ = nullptr;
};

// Converted to an integer so that std::hex applies and no "0x" is printed: address 0x7f10 gives
// "7f10".
std::string HexAddress(const void* address) {
  std::ostringstream text;
  text << std::hex << reinterpret_cast<uintptr_t>(address);
  return text.str();
}

TEST_F(UpcallTest, CreateSessionAnswersWithJavasVerdict) {
  for (bool verdict : {true, false}) {
    SetAccept(verdict);
    // Starts as the opposite of the verdict, so equality afterwards proves that the callback wrote
    // the flag, for true as well as for false.
    bool accept = !verdict;
    EXPECT_TRUE(RunOnLibraryThread([&] { OnCreatSessionRequestCallback("s-1", 3, 5000000000LL, &accept); }));
    EXPECT_EQ(verdict, accept);
    const std::vector<std::string> calls = TakeCalls();
    ASSERT_EQ(1u, calls.size());
    // The full 64-bit total, and the flag's full address.
    EXPECT_EQ("onCreateSessionReceived(s-1,3,5000000000,acceptAddress=" + HexAddress(&accept) + ")",
              calls[0]);
  }
}

TEST_F(UpcallTest, EveryReportReachesTheWrapperWithItsValues) {
  // The null description must reach Java as an empty string, hence the "" in the expected text
  // below.
  Session session("s-2", nullptr);
  Items items(3);
  const std::string s = SessionText("s-2", "");
  const std::string list = ItemsText("s-2", 3);
  struct Case {
    std::function<void()> upcall;
    std::string expected;
  };
  // The lambdas hold session and items by reference, so both must outlive this table. The "true"
  // in the cancel row is not an input: the callback takes only the record and adds the value
  // itself.
  const Case cases[] = {
      {[&] { OnSessionCancelRequestCallback(session.record); }, "onCancelSessionReceived(" + s + ",true)"},
      {[&] { OnSessionCloseRequestCallback(session.record); }, "onCloseSessionReceived(" + s + ")"},
      {[&] { OnTransferItemRequestCallback(session.record, items.list); },
       "onTransferItemRequestReceived(" + s + "," + list + ")"},
      {[&] { OnTransferItemProgressCallback(session.record, items.list); },
       "onTransferItemProgressReceived(" + s + "," + list + ")"},
      {[&] { OnTransferItemFinishCallback(session.record, items.list); },
       "onTransferItemFinishedReceived(" + s + "," + list + ")"},
      {[&] { OnTransferItemErrorCallback(session.record, 4, items.list); },
       "onTransferItemErrorReceived(" + s + ",4," + list + ")"},
  };
  for (const Case& c : cases) {
    const int attaches = kel_jni_test::AttachCount();
    EXPECT_TRUE(RunOnLibraryThread(c.upcall)) << c.expected;
    EXPECT_EQ(attaches + 1, kel_jni_test::AttachCount()) << c.expected;
    const std::vector<std::string> calls = TakeCalls();
    // ASSERT, since calls[0] below would read past the end of an empty vector.
    ASSERT_EQ(1u, calls.size()) << c.expected;
    EXPECT_EQ(c.expected, calls[0]);
  }
}

TEST_F(UpcallTest, EmptyStringsOfTheRecordsBecomeEmptyJavaStrings) {
  Session session("s-3");
  // Freed before the pointers are nulled, as the destructor can't reach the strings afterwards.
  // The session id stays, because a record without one is refused before any Java call.
  free(session.record->status);
  free(session.record->friendly_name);
  free(session.record->transport_description);
  session.record->status = session.record->friendly_name = session.record->transport_description = nullptr;
  Items items(1);
  free(items.list->name);
  free(items.list->source_url);
  free(items.list->target_url);
  items.list->name = items.list->source_url = items.list->target_url = nullptr;
  EXPECT_TRUE(RunOnLibraryThread([&] { OnTransferItemFinishCallback(session.record, items.list); }));
  const std::vector<std::string> calls = TakeCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(
      "onTransferItemFinishedReceived(session{sessionId=s-3,status=,friendlyName=,"
      "description=Holiday pictures,transportDescription=,totalSize=5000000000,totalCount=3,successCount=1},"
      "[item{name=,type=image/jpeg,sourceURL=,targetURL=,sessionId=s-3,length=3000000000,downloadLength=0}])",
      calls[0]);
}

TEST_F(UpcallTest, NullInputsAttachNothing) {
  kel_test::LogCapture log;
  Session session("s-4");
  // A record that exists but has no session id must be refused just like a null record.
  Session no_id("x");
  free(no_id.record->session_id);
  no_id.record->session_id = nullptr;
  Items items(1);
  // Stays true only if the refused create request leaves the flag alone; writing a default of
  // false would be noticed.
  bool accept = true;
  struct Case {
    std::function<void()> upcall;
    const char* text;
  };
  const Case cases[] = {
      {[&] { OnCreatSessionRequestCallback(nullptr, 1, 1, &accept); }, "Received NULL input param!!!"},
      {[&] { OnCreatSessionRequestCallback("s-4", 1, 1, nullptr); }, "Received NULL input param!!!"},
      {[&] { OnSessionCancelRequestCallback(nullptr); }, "Received NULL input param!!!"},
      {[&] { OnSessionCloseRequestCallback(no_id.record); }, "Received NULL input param!!!"},
      {[&] { OnTransferItemRequestCallback(session.record, nullptr); },
       "TransferItemRequestCallback::Received NULL input param!!!"},
      {[&] { OnTransferItemProgressCallback(session.record, nullptr); },
       "TransferItemProgressCallback::Received NULL input param!!!"},
      {[&] { OnTransferItemFinishCallback(nullptr, items.list); },
       "TransferItemFinishCallback::Received NULL input param!!!"},
      {[&] { OnTransferItemErrorCallback(no_id.record, 1, items.list); },
       "TransferItemErrorCallback::Received NULL input param!!!"},
  };
  for (const Case& c : cases) {
    // Several rows expect the same text, so without clearing, a message from an earlier row could
    // satisfy a later one.
    log.Clear();
    const int attaches = kel_jni_test::AttachCount();
    // Starts at the failing value, so the check below passes only if the thread really reported
    // itself unattached.
    bool attached = true;
    EXPECT_TRUE(RunOnNativeThread([&] {
      c.upcall();
      attached = kel_jni_test::IsAttached();
    }));
    EXPECT_FALSE(attached) << c.text;
    EXPECT_EQ(attaches, kel_jni_test::AttachCount()) << c.text;
    EXPECT_TRUE(log.Contains(c.text)) << c.text;
  }
  EXPECT_TRUE(accept);
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(UpcallTest, AThrowingJavaMethodLeavesNothingPending) {
  SetThrowing(true);
  // With a verdict of true, the flag could stay false at the end only because the exception kept
  // the answer from being written.
  SetAccept(true);
  Session session("s-5");
  Items items(2);
  bool accept = false;
  const std::function<void()> upcalls[] = {
      [&] { OnCreatSessionRequestCallback("s-5", 2, 10, &accept); },
      [&] { OnSessionCancelRequestCallback(session.record); },
      [&] { OnSessionCloseRequestCallback(session.record); },
      [&] { OnTransferItemRequestCallback(session.record, items.list); },
      [&] { OnTransferItemProgressCallback(session.record, items.list); },
      [&] { OnTransferItemFinishCallback(session.record, items.list); },
      [&] { OnTransferItemErrorCallback(session.record, 2, items.list); },
  };
  for (const auto& upcall : upcalls) {
    // On a library thread: attached until the thread ends.
    EXPECT_TRUE(RunOnLibraryThread(upcall));
    // On a thread that was attached already: still attached, nothing pending.
    bool pending = true;
    // Both flags start at their failing values, so a lambda that never got to the end can't pass.
    bool attached = false;
    ASSERT_TRUE(RunOnNativeThread([&] {
      JNIEnv* own = nullptr;
      // The fixture's env belongs to another thread, so this one needs its own. Its attachment
      // exists before the upcall, which must therefore leave it in place.
      kel_jni_test::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr);
      upcall();
      attached = kel_jni_test::IsAttached();
      // Has to come before the detach, after which this env is no longer valid.
      pending = own->ExceptionCheck();
      kel_jni_test::Vm()->DetachCurrentThread();
    }));
    EXPECT_TRUE(attached);
    EXPECT_FALSE(pending);
  }
  // The call that threw did not answer the request.
  EXPECT_FALSE(accept);
  // Seven upcalls, each run on two threads, make 14. The wrapper records a call even when it then
  // throws.
  EXPECT_EQ(14u, TakeCalls().size());
}

TEST_F(UpcallTest, AMissingJavaMethodSkipsTheCall) {
  kel_test::LogCapture log;
  Session session("s-6");
  Items items(1);
  // The wrapper would answer false, so a flag that is still true at the end shows that no call was
  // made.
  bool accept = true;
  SetAccept(false);
  struct Case {
    std::function<void()> upcall;
    const char* method;
  };
  const Case cases[] = {
      {[&] { OnCreatSessionRequestCallback("s-6", 1, 1, &accept); }, "onCreateSessionReceived"},
      {[&] { OnSessionCancelRequestCallback(session.record); }, "onCancelSessionReceived"},
      {[&] { OnSessionCloseRequestCallback(session.record); }, "onCloseSessionReceived"},
      {[&] { OnTransferItemRequestCallback(session.record, items.list); }, "onTransferItemRequestReceived"},
      {[&] { OnTransferItemProgressCallback(session.record, items.list); }, "onTransferItemProgressReceived"},
      {[&] { OnTransferItemFinishCallback(session.record, items.list); }, "onTransferItemFinishedReceived"},
      {[&] { OnTransferItemErrorCallback(session.record, 1, items.list); }, "onTransferItemErrorReceived"},
  };
  // A class without the wrapper's methods stands in its row.
  jclass wrapper_class = g_jclass_array[6].clazz;
  // The upcalls look up their methods through this row, so all of them now fail. The loop below
  // uses only EXPECT, because an ASSERT would return before the row is put back and spoil later
  // tests.
  g_jclass_array[6].clazz = g_jclass_array[3].clazz;
  for (const Case& c : cases) {
    EXPECT_TRUE(RunOnLibraryThread(c.upcall)) << c.method;
    EXPECT_TRUE(log.Contains(std::string("GetMethod ID '") + c.method + "' of " +
                             jni_class_path::kDeviceWrapper + " failed!"))
        << c.method;
  }
  g_jclass_array[6].clazz = wrapper_class;
  EXPECT_TRUE(accept);
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(UpcallTest, ConcurrentUpcallsFromManyThreadsAreAllDelivered) {
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 200;
  const int attaches = kel_jni_test::AttachCount();
  const int detaches = kel_jni_test::DetachCount();
  // Each thread writes only its own element, so no lock is needed. A vector<bool> would pack the
  // flags together and make those writes race.
  std::vector<int> attached(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is copied, since the loop variable changes while the thread runs; the vector is
    // shared by reference and outlives the join.
    threads.emplace_back([t, &attached] {
      const std::string id = "c-" + std::to_string(t);
      Session session(id.c_str());
      Items items(3);
      for (int i = 0; i < kCallsPerThread; ++i) {
        bool accept = false;
        // 200 calls are 28 rounds of seven and 4 more, so in each thread cases 0 to 3 run 29 times
        // and the others 28 times.
        switch (i % 7) {
          case 0: OnCreatSessionRequestCallback(id.c_str(), 3, 10, &accept); break;
          case 1: OnSessionCancelRequestCallback(session.record); break;
          case 2: OnSessionCloseRequestCallback(session.record); break;
          case 3: OnTransferItemRequestCallback(session.record, items.list); break;
          case 4: OnTransferItemProgressCallback(session.record, items.list); break;
          case 5: OnTransferItemFinishCallback(session.record, items.list); break;
          default: OnTransferItemErrorCallback(session.record, 3, items.list); break;
        }
        if (kel_jni_test::IsAttached()) ++attached[static_cast<size_t>(t)];
      }
    });
  }
  // A thread's exit handlers have run by the time join returns, so the records and the detach
  // count are complete from here on.
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> calls = TakeCalls();
  EXPECT_EQ(static_cast<size_t>(kThreads * kCallsPerThread), calls.size());
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(kCallsPerThread, attached[static_cast<size_t>(t)]) << t;
    const std::string id = "c-" + std::to_string(t);
    size_t of_thread = 0;
    for (const std::string& call : calls) {
      // The create call has the id as its first argument, the others carry it inside the session
      // text. The trailing comma keeps "c-1" from matching "c-10", and the single test counts a
      // call once however many items repeat the id.
      if (call.find("(" + id + ",") != std::string::npos ||
          call.find("sessionId=" + id + ",") != std::string::npos) {
        ++of_thread;
      }
    }
    EXPECT_EQ(static_cast<size_t>(kCallsPerThread), of_thread) << id;
  }
  // One attach per thread, however many upcalls it made; each detached as it ended.
  EXPECT_EQ(attaches + kThreads, kel_jni_test::AttachCount());
  EXPECT_EQ(detaches + kThreads, kel_jni_test::DetachCount());
}

TEST_F(UpcallTest, ConversionsBuildTheJavaObjects) {
  kel_test::LogCapture log;
  Session session("s-7");
  Items items(3);
  jobject object = ConvertSessionInfotoJObj(env, session.record);
  ASSERT_NE(nullptr, object);
  EXPECT_TRUE(env->IsInstanceOf(object, GetJClass(jni_class_path::kSessionInfo)));
  env->DeleteLocalRef(object);

  Brindlex::JArrayList list(env);
  // Returns 0 when the items were added and 1 when an input was refused.
  EXPECT_EQ(0, GetTransportItemInfo(env, "s-7", items.list, list));
  ASSERT_EQ(3, list.size());
  for (int i = 0; i < 3; ++i) {
    jobject item = list.get(i);
    EXPECT_TRUE(env->IsInstanceOf(item, GetJClass(jni_class_path::kTransportInfo))) << i;
    env->DeleteLocalRef(item);
  }
  EXPECT_EQ(1, GetTransportItemInfo(env, "s-7", nullptr, list));
  EXPECT_EQ(1, GetTransportItemInfo(nullptr, "s-7", items.list, list));
  EXPECT_TRUE(log.Contains("GetTransportItemInfo::Received NULL input param!!!"));
  // Neither refused call added to the list or emptied it.
  EXPECT_EQ(3, list.size());
}

}  // namespace
