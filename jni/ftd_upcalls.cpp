/*
 * Turns reports made with C records into calls on one Java wrapper object. Each callback checks
 * its pointers, builds an UpcallFrame for the thread's environment, the wrapper and the method id,
 * copies the records into new Java objects, makes the call and then deals with a Java exception.
 * Callbacks that carry a session alone share CallWithSession, those with an item list share
 * CallWithItems, and the session request has its own body because it brings an answer back. When
 * the frame or one of the Java objects cannot be had, Java is not called.
 */
#include "jni/ftd_upcalls.h"

#include <cstdint>
#include <string>

#include "jni/brindlex_jvm.h"
#include "jni/detail/jni_log.h"
#include "jni/j_getter.h"
#include "jni/j_setter.h"
#include "jni/j_string.h"
#include "jni/jni_class_cache.h"
#include "jni/jni_util.h"

using Brindlex::BrindlexJVM;
using Brindlex::JArrayList;
using Brindlex::JGetter;
using Brindlex::JNIUtil;
using Brindlex::JSetter;
using Brindlex::JString;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_INFO;

namespace {

constexpr const char* kSessionInfoSig =
    "Lcom/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceSessionInfo;";

// Steps shared by every upcall: the calling thread's environment, the
// wrapper singleton and the method to call, looked up per call so that
// nothing is shared between threads. The thread stays attached for its next
// upcall (see BrindlexJVM).
class UpcallFrame {
 public:
  // lookup_failure_text is used as a format string and must hold exactly one %s, which receives
  // the class path.
  UpcallFrame(const char* method, const char* signature, const char* lookup_failure_text)
      : env_(ThreadEnv()),
        wrapper_(GetJWrapperInstance(jni_class_path::kDeviceWrapper)), method_(nullptr) {
    if (env_ == nullptr) return;
    if (wrapper_ == nullptr) {
      JNI_LOG(LEVEL_ERROR, "GetJWrapperInstance( %s ) failed!", jni_class_path::kDeviceWrapper);
      return;
    }
    jclass clazz = GetJClass(jni_class_path::kDeviceWrapper);
    if (clazz != nullptr) {
      // A failed GetMethodID leaves a Java exception pending, and most JNI calls are not allowed
      // until it is cleared.
      method_ = env_->GetMethodID(clazz, method, signature);
      if (method_ == nullptr) {
        JNIUtil::clearPendingException(env_, "GetMethodID of the device wrapper");
      }
    }
    // Reached with a null id both when the class is absent and when the method is, so one message
    // covers the two cases.
    if (method_ == nullptr) {
      JNI_LOG(LEVEL_ERROR, lookup_failure_text, jni_class_path::kDeviceWrapper);
    }
  }
  UpcallFrame(const UpcallFrame&) = delete;
  UpcallFrame& operator=(const UpcallFrame&) = delete;

  // The calling thread's environment, attaching it; null without a VM.
  static JNIEnv* ThreadEnv() {
    // A null from getEnv passes through as well, so the constructor's one check covers both a
    // missing VM and a failed attach.
    BrindlexJVM* jvm = BrindlexJVM::getInstance();
    return jvm != nullptr ? jvm->getEnv() : nullptr;
  }

  // The id is set last, after the environment and the wrapper were both found non-null, so true
  // here vouches for all three. Callers must test it before using the other accessors.
  bool ready() const { return method_ != nullptr; }
  JNIEnv* env() const { return env_; }
  jobject wrapper() const { return wrapper_; }
  jmethodID method() const { return method_; }

 private:
  // Declared first and therefore initialised first: the thread is attached before the wrapper is
  // looked up. Keep this order of members.
  JNIEnv* const env_;
  const jobject wrapper_;
  jmethodID method_;
};

// A new object of a cached data class through its "()V" constructor, or null.
jobject NewDataObject(JNIEnv* env, const char* class_path) {
  // The caller owns the returned local reference and has to delete it. Native threads stay
  // attached between upcalls, so no return to Java frees it for them.
  jclass clazz = GetJClass(class_path);
  jmethodID creator = nullptr;
  if (clazz != nullptr) {
    creator = env->GetMethodID(clazz, "<init>", "()V");
    if (creator == nullptr) JNIUtil::clearPendingException(env, "GetMethodID '<init>'");
  }
  if (creator == nullptr) {
    JNI_LOG(LEVEL_ERROR, "GetMethod ID of construct method of %s failed!", class_path);
    return nullptr;
  }
  jobject object = JNIUtil::newObject(env, clazz, creator);
  if (object == nullptr) JNI_LOG(LEVEL_ERROR, "NewObject of %s failed!", class_path);
  return object;
}

// The id is required as well as the record, because the success logs print it with %s and each
// transport item is given it.
bool HasSession(const sessioninfo* session) {
  return session != nullptr && session->session_id != nullptr;
}

// Both texts are format strings with one %s: the class path for the failure, the session id for
// the success.
struct SessionUpcall {
  const char* method;
  const char* lookup_failure_text;
  const char* success_text;
};

// Slots 1 and 2: the session object, and for cancel the boolean true.
void CallWithSession(const sessioninfo* session, const SessionUpcall& upcall, bool cancel) {
  if (!HasSession(session)) {
    JNI_LOG(LEVEL_ERROR, "Received NULL input param!!!");
    return;
  }
  // The signature has to match the arguments passed below. With cancel it is the session type
  // between parentheses followed by Z, as in "(L...;Z)V"; without it, "(L...;)V".
  const std::string signature = std::string("(") + kSessionInfoSig + (cancel ? "Z)V" : ")V");
  UpcallFrame frame(upcall.method, signature.c_str(), upcall.lookup_failure_text);
  if (!frame.ready()) return;
  JNIEnv* env = frame.env();
  // Converted only once the method is known, so a failed lookup builds no Java objects.
  jobject session_object = ConvertSessionInfotoJObj(env, session);
  if (session_object == nullptr) return;
  if (cancel) {
    env->CallVoidMethod(frame.wrapper(), frame.method(), session_object, JNI_TRUE);
  } else {
    env->CallVoidMethod(frame.wrapper(), frame.method(), session_object);
  }
  // The thread remains attached, so an exception left pending here would still be there at its
  // next JNI call.
  JNIUtil::getEnvException(env);
  env->DeleteLocalRef(session_object);
  JNI_LOG(LEVEL_INFO, upcall.success_text, session->session_id);
}

// null_input_text is printed as plain text and takes no placeholder; the other two texts are
// formats with one %s each.
struct ItemUpcall {
  const char* method;
  const char* null_input_text;
  const char* lookup_failure_text;
  const char* success_text;
};

// Slots 3 to 6: the session object, for errors the reason, then the item list.
void CallWithItems(const sessioninfo* session, transportitem* items, const ItemUpcall& upcall,
                   const int* reason) {
  // An empty item list arrives as a null pointer and is refused here, so Java never receives a
  // report without items through this path.
  if (!HasSession(session) || items == nullptr) {
    JNI_LOG(LEVEL_ERROR, "%s", upcall.null_input_text);
    return;
  }
  const std::string signature = std::string("(") + kSessionInfoSig + (reason ? "I" : "") +
                                "Ljava/util/ArrayList;)V";
  UpcallFrame frame(upcall.method, signature.c_str(), upcall.lookup_failure_text);
  if (!frame.ready()) return;
  JNIEnv* env = frame.env();
  // The list is filled before the session object is made, so a failure here has no session
  // reference to release. A list filled only in part is dropped, not reported.
  JArrayList list(env);
  if (list.getObject() == nullptr ||
      GetTransportItemInfo(env, session->session_id, items, list) != 0) {
    JNI_LOG(LEVEL_ERROR, "GetTransportItemInfo failed!");
    return;
  }
  jobject session_object = ConvertSessionInfotoJObj(env, session);
  if (session_object == nullptr) return;
  if (reason != nullptr) {
    env->CallVoidMethod(frame.wrapper(), frame.method(), session_object, static_cast<jint>(*reason),
                        list.getObject());
  } else {
    env->CallVoidMethod(frame.wrapper(), frame.method(), session_object, list.getObject());
  }
  JNIUtil::getEnvException(env);
  env->DeleteLocalRef(session_object);
  JNI_LOG(LEVEL_INFO, upcall.success_text, session->session_id);
}

}  // namespace

// The caller's value of *accept is the default answer. If it is false and Java sets isAccept to
// true, it becomes true; if Java throws, or the field cannot be read, it stays false.
void OnCreatSessionRequestCallback(const char* session_id, int total_count, int64_t total_bytes,
                                   bool* accept) {
  if (session_id == nullptr || accept == nullptr) {
    JNI_LOG(LEVEL_ERROR, "Received NULL input param!!!");
    return;
  }
  UpcallFrame frame(
      "onCreateSessionReceived",
      "(Ljava/lang/String;IJLcom/tvo/android/brindlex/stack/fileshare/data/FTDSessionAcceptInfo;)V",
      "GetMethod ID 'onCreateSessionReceived' of %s failed!");
  if (!frame.ready()) return;
  JNIEnv* env = frame.env();
  jobject accept_info = NewDataObject(env, jni_class_path::kSessionAcceptInfo);
  if (accept_info == nullptr) return;
  // The full pointer width: a 64-bit address must not be cut to 32 bits.
  JSetter::setJLongField(env, accept_info, "acceptAddress",
                         static_cast<jlong>(reinterpret_cast<intptr_t>(accept)));
  jstring id = JString::convertChar2JString(env, session_id);
  // Without the string the call is skipped and *accept keeps its value, but the accept object is
  // still released below.
  if (id != nullptr) {
    env->CallVoidMethod(frame.wrapper(), frame.method(), id, static_cast<jint>(total_count),
                        static_cast<jlong>(total_bytes), accept_info);
    // A call that threw did not answer: the flag stays as the caller set it.
    if (JNIUtil::getEnvException(env) == 1) {
      bool accepted = false;
      if (JGetter::getJBoolField(env, accept_info, "isAccept", accepted) == 1) *accept = accepted;
    }
    env->DeleteLocalRef(id);
    JNI_LOG(LEVEL_INFO, "OnCreatSessionRequestCallback success! session_id=%s", session_id);
  }
  env->DeleteLocalRef(accept_info);
}

void OnSessionCancelRequestCallback(const sessioninfo* session) {
  // The braces fill SessionUpcall by position: Java method, lookup failure text, success text.
  CallWithSession(session,
                  {"onCancelSessionReceived", "GetMethod ID 'onCancelSessionReceived' of %s failed!",
                   "OnSessionCancelRequestCallback success! session_id=%s"},
                  true);
}

void OnSessionCloseRequestCallback(const sessioninfo* session) {
  CallWithSession(session,
                  {"onCloseSessionReceived", "GetMethod ID 'onCloseSessionReceived' of %s failed!",
                   "OnSessionCloseRequestCallback success! session_id=%s"},
                  false);
}

void OnTransferItemRequestCallback(const sessioninfo* session, transportitem* items) {
  // The null last argument means no reason, so the Java method takes just the session and the
  // list.
  CallWithItems(session, items,
                {"onTransferItemRequestReceived",
                 "TransferItemRequestCallback::Received NULL input param!!!",
                 "GetMethod ID 'onTransferItemRequestReceived' of %s failed!",
                 "OnTransferItemRequestCallback success! session_id=%s"},
                nullptr);
}

void OnTransferItemProgressCallback(const sessioninfo* session, transportitem* items) {
  CallWithItems(session, items,
                {"onTransferItemProgressReceived",
                 "TransferItemProgressCallback::Received NULL input param!!!",
                 "GetMethod ID 'onTransferItemProgressReceived' of %s failed!",
                 "OnTransferItemProgressCallback success! session_id=%s"},
                nullptr);
}

void OnTransferItemFinishCallback(const sessioninfo* session, transportitem* items) {
  CallWithItems(session, items,
                {"onTransferItemFinishedReceived",
                 "TransferItemFinishCallback::Received NULL input param!!!",
                 "GetMethod ID 'onTransferItemFinishedReceived' of %s failed!",
                 "OnTransferItemFinishCallback success! session_id=%s"},
                nullptr);
}

void OnTransferItemErrorCallback(const sessioninfo* session, int reason, transportitem* items) {
  // The address of the parameter is enough, since CallWithItems reads the reason before it returns
  // and does not keep the pointer.
  CallWithItems(session, items,
                {"onTransferItemErrorReceived",
                 "TransferItemErrorCallback::Received NULL input param!!!",
                 "GetMethod ID 'onTransferItemErrorReceived' of %s failed!",
                 "OnTransferItemErrorCallback success! session_id=%s"},
                &reason);
}

// Does not check its pointers: env, object and session must be valid, as ConvertSessionInfotoJObj
// ensures. The quoted names are those of the Java fields and must change together with them.
void SetSessionInfoFields(JNIEnv* env, jobject& object, const sessioninfo* session) {
  JSetter::setJStringField(env, object, "sessionId", session->session_id);
  JSetter::setJStringField(env, object, "status", session->status);
  JSetter::setJStringField(env, object, "friendlyName", session->friendly_name);
  JSetter::setJStringField(env, object, "description", session->description);
  JSetter::setJStringField(env, object, "transportDescription", session->transport_description);
  JSetter::setJLongField(env, object, "totalSize", session->total_size);
  // Both counts go through the long setter, although slot 0 hands its count to Java as an int.
  JSetter::setJLongField(env, object, "totalCount", session->total_count);
  JSetter::setJLongField(env, object, "successCount", session->success_count);
}

jobject ConvertSessionInfotoJObj(JNIEnv* env, const sessioninfo* session) {
  if (env == nullptr || session == nullptr) return nullptr;
  // The result is a local reference that passes to the caller, who deletes it after the upcall.
  jobject object = NewDataObject(env, jni_class_path::kSessionInfo);
  if (object == nullptr) return nullptr;
  SetSessionInfoFields(env, object, session);
  return object;
}

int GetTransportItemInfo(JNIEnv* env, const char* session_id, transportitem* list,
                         JArrayList& out) {
  if (env == nullptr || list == nullptr) {
    JNI_LOG(LEVEL_ERROR, "GetTransportItemInfo::Received NULL input param!!!");
    return 1;
  }
  // Class and constructor are looked up once for the whole list; only the objects are made per
  // node.
  jclass clazz = GetJClass(jni_class_path::kTransportInfo);
  jmethodID creator = nullptr;
  if (clazz != nullptr) {
    creator = env->GetMethodID(clazz, "<init>", "()V");
    if (creator == nullptr) JNIUtil::clearPendingException(env, "GetMethodID '<init>'");
  }
  if (creator == nullptr) return 1;
  // Follows next until null, so the list must end in a null link and must not change during the
  // walk.
  for (transportitem* node = list; node != nullptr; node = node->next) {
    jobject item = JNIUtil::newObject(env, clazz, creator);
    if (item == nullptr) {
      JNI_LOG(LEVEL_ERROR, "GetTransportItemInfo::NewObject(%s) failed!",
              jni_class_path::kTransportInfo);
      // Items added before this stay in the list, so the caller has to look at the result, not at
      // whether the list is empty.
      return 1;
    }
    JSetter::setJStringField(env, item, "name", node->name);
    JSetter::setJStringField(env, item, "type", node->type);
    JSetter::setJStringField(env, item, "sourceURL", node->source_url);
    JSetter::setJStringField(env, item, "targetURL", node->target_url);
    JSetter::setJLongField(env, item, "length", node->length);
    JSetter::setJLongField(env, item, "downloadLength", node->download_length);
    JSetter::setJStringField(env, item, "sessionId", session_id);
    out.add(item);
    // Released in each round because local references would otherwise pile up with the list's
    // length: 1000 nodes would hold 1000 of them at once, and the VM's table for them is limited.
    env->DeleteLocalRef(item);
  }
  return 0;
}
