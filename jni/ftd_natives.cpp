/*
 * Lets Java drive a file transfer device and the UPnP core, through natives that return a result
 * code. Strings are checked for null, held in JString locals and passed on as C strings; answers
 * are copied into objects that Java supplied, and memory the device handed out is released before
 * the native returns. Calls in the other direction, from the device, arrive at the callbacks
 * installed by startFTD. The table at the end pairs each function with its Java name and
 * descriptor.
 */
#include "jni/ftd_natives.h"

#include <cstdlib>
#include <string>

#include "core/framework_core.h"
#include "filetransfer/ftd_api.h"
#include "jni/detail/jni_log.h"
#include "jni/ftd_upcalls.h"
#include "jni/j_array_list.h"
#include "jni/j_setter.h"
#include "jni/j_string.h"
#include "jni/jni_util.h"

namespace fc = kel_upnp::framework_core;
using Brindlex::JArrayList;
using Brindlex::JNIUtil;
using Brindlex::JSetter;
using Brindlex::JString;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_INFO;

// Lines of the natives carry the native's exported name, also from the
// helpers below.
#define NATIVE_LOG(function, level, ...) \
  ::kel_utils::log::KELPrintLog((function), __LINE__, ::kel_utils::log::JNI, (level), __VA_ARGS__)

namespace {

// Stands for failures found on this side, such as a null argument or a Java exception; an error
// code from the device or the core goes to Java unchanged.
constexpr jint kFailure = fc::BX_FC_FAILURE;

// Remembers the first failing step of the start-up; "already initialised"
// is not a failure there, since the stack is then up.
void NoteStartUpStep(const char* function, const char* step, int result, int& first_failure) {
  if (result == fc::BX_FC_SUCCESS) return;
  NATIVE_LOG(function, LEVEL_ERROR, "initializeBrindlexFrameworkCore::%s failed! error_code = %d (%s)", step,
             result, fc::FrameworkCoreErrorName(result));
  // Only the first real failure is kept, since later ones may merely follow from it. The results
  // already initialised, failure A, failure B leave A in first_failure; already initialised
  // followed by three successes leaves success, though the first step was still logged as an
  // error.
  if (result != fc::BX_FC_ALREADY_INITIALIZED && first_failure == fc::BX_FC_SUCCESS) {
    first_failure = result;
  }
}

// A text the device handed out with malloc, freed on every path.
struct DeviceText {
  DeviceText() = default;
  // free(nullptr) does nothing, so a getter that stored no text needs no special case.
  ~DeviceText() { std::free(text); }
  DeviceText(const DeviceText&) = delete;
  DeviceText& operator=(const DeviceText&) = delete;
  char* text = nullptr;
};

// Appends the text to a java.lang.StringBuffer through its own append, so
// what the buffer held stays in front. 0, or 1 when the Java side failed.
jint AppendToStringBuffer(const char* function, JNIEnv* env, jobject buffer, const char* text,
                          const char* class_failure_text) {
  jclass clazz = env->GetObjectClass(buffer);
  if (clazz == nullptr) {
    JNIUtil::clearPendingException(env, "GetObjectClass of a StringBuffer");
    NATIVE_LOG(function, LEVEL_ERROR, "%s", class_failure_text);
    return kFailure;
  }
  jmethodID append = env->GetMethodID(clazz, "append", "(Ljava/lang/String;)Ljava/lang/StringBuffer;");
  // The method id outlives this reference, because buffer keeps its class loaded. DeleteLocalRef
  // is also one of the few JNI calls permitted while an exception is pending, so it may come
  // before the failure check.
  env->DeleteLocalRef(clazz);
  if (append == nullptr) {
    JNIUtil::clearPendingException(env, "GetMethodID 'append'");
    NATIVE_LOG(function, LEVEL_ERROR, "GetMethodID 'append' of StringBuffer failed!");
    return kFailure;
  }
  jstring java_text = JString::convertChar2JString(env, text);
  if (java_text == nullptr) return kFailure;  // append(null) would add "null"
  jobject same_buffer = env->CallObjectMethod(buffer, append, java_text);
  // Here 1 means that append threw nothing. The outcome is stored first so that both references
  // are deleted on either path; same_buffer is a second reference to the object the caller passed.
  const bool appended = JNIUtil::getEnvException(env) == 1;
  if (same_buffer != nullptr) env->DeleteLocalRef(same_buffer);
  env->DeleteLocalRef(java_text);
  return appended ? 0 : kFailure;
}

// The shape shared by the two text getters: the device's text appended to
// the buffer, freed on every path.
jint GetTextInto(const char* function, JNIEnv* env, jobject buffer, int (*getter)(char**),
                 const char* getter_failure_text, const char* null_text, const char* class_failure_text) {
  if (buffer == nullptr) {
    NATIVE_LOG(function, LEVEL_ERROR, "%s", class_failure_text);
    return kFailure;
  }
  DeviceText text;
  // The getter stores its text directly in the guard, so each return below frees it, the last one
  // only after the text has been appended.
  const int result = getter(&text.text);
  if (result != 0) {
    // getter_failure_text is itself the format string and must hold exactly one %d, for result;
    // null_text and class_failure_text are printed through %s.
    NATIVE_LOG(function, LEVEL_ERROR, getter_failure_text, result);
    return result;
  }
  if (text.text == nullptr) {
    NATIVE_LOG(function, LEVEL_INFO, "%s", null_text);
    return kFailure;
  }
  return AppendToStringBuffer(function, env, buffer, text.text, class_failure_text);
}

}  // namespace

extern "C" {

// Each step runs even when an earlier one failed, and the order matters: the core is initialised,
// configured and started before UPnP is set up on it. Java gets the first failure other than
// already initialised, or else success.
JNIEXPORT jint JNICALL KEL_NATIVE_API(initializeBrindlexFrameworkCore)(JNIEnv*, jclass) {
  int first_failure = fc::BX_FC_SUCCESS;
  NoteStartUpStep(__func__, "InitFrameworkCore", fc::InitFrameworkCore("KEL_FTD"), first_failure);
  NoteStartUpStep(__func__, "ConfigureServers", fc::ConfigureServers(8387, 1900, 4842, true), first_failure);
  NoteStartUpStep(__func__, "StartFrameworkCore", fc::StartFrameworkCore(), first_failure);
  NoteStartUpStep(__func__, "InitializeUPnP", fc::InitializeUPnP(fc::INIT_CD_DISCOVERY_AND_CONTROL), first_failure);
  return first_failure;
}

// Undoes the start-up in reverse order, UPnP first and the core last. No result is looked at, so
// Java gets 0 in any case.
JNIEXPORT jint JNICALL KEL_NATIVE_API(terminateBrindlexFrameworkCore)(JNIEnv*, jclass) {
  fc::TerminateUPnP();
  fc::StopFrameworkCore();
  fc::TerminateFrameworkCore();
  return 0;
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(initializeFTD)(JNIEnv* env, jclass, jstring xml_dir,
                                                     jstring description_uri) {
  if (xml_dir == nullptr || description_uri == nullptr) {
    JNI_LOG(LEVEL_ERROR, "initializeFTD::with NULL description directory or URI!");
    return kFailure;
  }
  const JString dir(env, xml_dir);
  const JString uri(env, description_uri);
  const int result = InitializeFtd(dir.c_str(), uri.c_str());
  if (result != 0) {
    JNI_LOG(LEVEL_ERROR, "initializeFTD::InitializeFtd failed! error_code = %d", result);
  } else {
    JNI_LOG(LEVEL_INFO, "initializeFTD::InitializeFtd Successfully!");
  }
  return result;
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(terminateFTD)(JNIEnv*, jclass) {
  const int result = TerminateFtd();
  if (result != 0) JNI_LOG(LEVEL_ERROR, "terminateFTD::TerminateFtd failed! error_code = %d", result);
  return result;
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(startFTD)(JNIEnv* env, jclass, jstring download_dir) {
  if (download_dir == nullptr) {
    JNI_LOG(LEVEL_ERROR, "startFTD::with NULL download directory!");
    return kFailure;
  }
  auto* table = static_cast<ftdinitcallback*>(std::malloc(sizeof(ftdinitcallback)));
  if (table == nullptr) {
    JNI_LOG(LEVEL_ERROR, "startFTD::malloc memory failed!");
    return kFailure;
  }
  // malloc does not clear the table, so a slot left unset here would hand the device an
  // indeterminate pointer to call.
  table->create_session = &OnCreatSessionRequestCallback;
  table->session_cancel = &OnSessionCancelRequestCallback;
  table->session_close = &OnSessionCloseRequestCallback;
  table->transfer_item_request = &OnTransferItemRequestCallback;
  table->transfer_item_progress = &OnTransferItemProgressCallback;
  table->transfer_item_finish = &OnTransferItemFinishCallback;
  table->transfer_item_error = &OnTransferItemErrorCallback;
  const JString dir(env, download_dir);
  // The device keeps its own copy of the table.
  const int result = StartFtd(table, dir.c_str());
  if (result != 0) JNI_LOG(LEVEL_ERROR, "startFTD::StartFtd failed! error_code = %d", result);
  std::free(table);
  return result;
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(stopFTD)(JNIEnv*, jclass) {
  StopFtd();
  JNI_LOG(LEVEL_INFO, "stopFTD::StopFtd Successfully!");
  return 0;
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(cancelFTDSession)(JNIEnv* env, jclass, jstring session_id) {
  if (session_id == nullptr) {
    JNI_LOG(LEVEL_ERROR, "cancelFTDSession::with NULL session id!");
    return kFailure;
  }
  const JString id(env, session_id);
  const int result = CancelSession(id.c_str());
  if (result != 0) JNI_LOG(LEVEL_ERROR, "cancelFTDSession::CancelSession failed! error_code = %d", result);
  return result;
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(getFTDSession)(JNIEnv* env, jclass, jstring session_id,
                                                     jobject session, jobject items) {
  if (session_id == nullptr) {
    JNI_LOG(LEVEL_ERROR, "getFTDSession::with NULL session id!");
    return kFailure;
  }
  const JString id(env, session_id);
  // Both start as null and are treated independently: a record, a list, both or neither may come
  // back, and each is copied only if present.
  sessioninfo* record = nullptr;
  transportitem* item_list = nullptr;
  const int result = GetFtdSessionInfo(id.c_str(), &record, &item_list);
  // An error is logged but does not end the call: whatever was delivered is still copied, the
  // frees below still run, and Java sees the error in the returned result.
  if (result != 0) {
    JNI_LOG(LEVEL_ERROR, "getFTDSession::GetFtdSessionInfo failed! error_code = %d", result);
  }
  if (record != nullptr) {
    SetSessionInfoFields(env, session, record);
  } else {
    JNI_LOG(LEVEL_INFO, "getFTDSession::GetFtdSessionInfo::pSessionInfo is NULL!");
  }
  if (item_list != nullptr) {
    JArrayList list(env, items);
    GetTransportItemInfo(env, id.c_str(), item_list, list);
  } else {
    JNI_LOG(LEVEL_INFO, "getFTDSession::GetFtdSessionInfo::pTransferItem is NULL!");
  }
  // Released only after the copying above, which reads from both. The calls are made with null
  // pointers too, so the two functions have to accept null.
  __FreeSessionInfo(record);
  FreeTransportItemList(item_list);
  return result;
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(setFTDFreindlyName)(JNIEnv* env, jclass, jstring name) {
  // Unlike the other natives that take strings, this one answers null with 0 and leaves the
  // device's name as it was.
  if (name == nullptr) {
    JNI_LOG(LEVEL_INFO, "setFTDFreindlyName::with NULL friendly name!");
    return 0;
  }
  const JString text(env, name);
  const int result = SetFtdName(text.c_str());
  if (result != 0) JNI_LOG(LEVEL_ERROR, "setFTDFreindlyName::SetFtdName failed! error_code = %d", result);
  return result;
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(getFTDFriendlyName)(JNIEnv* env, jclass, jobject buffer) {
  return GetTextInto(__func__, env, buffer, &GetFtdFriendlyName,
                     "getFTDFriendlyName::GetFtdFriendlyName failed! error_code = %d",
                     "getFTDFriendlyName::GetFtdFriendlyName is NULL!", "GetObjectClass of jObjFriendlyName failed!");
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(getFTDUDN)(JNIEnv* env, jclass, jobject buffer) {
  return GetTextInto(__func__, env, buffer, &GetFtdUdn, "getFTDUDN::GetFtdUdn failed! error_code = %d",
                     "getFTDUDN::GetFtdUdn is NULL!", "GetObjectClass of jObjUDN failed!");
}

JNIEXPORT jint JNICALL KEL_NATIVE_API(getFTDHTTPPort)(JNIEnv* env, jclass, jobject port_info) {
  int port = 0;
  const int result = GetFtdHttpPort(&port);
  if (result != 0) {
    JNI_LOG(LEVEL_ERROR, "getFTDHTTPPort::GetFtdHttpPort failed! error_code = %d", result);
    return result;
  }
  // 0 is what port held before the call, so a getter that reports success without storing a port
  // is caught here instead of writing 0 into the Java object.
  if (port == 0) {
    JNI_LOG(LEVEL_INFO, "getFTDHTTPPort::GetFtdHttpPort is default value, may be failed!");
    return kFailure;
  }
  // A port the object could not take is not an answer.
  return JSetter::setJIntField(env, port_info, "httpPort", port) == 1 ? 0 : kFailure;
}

}  // extern "C"

// Passes an interface's name, IPv4 address and netmask to the core and returns the core's code as
// it is. The table below offers it to Java as notifyNICAdded.
jint JavaNotifyNICAdded(JNIEnv* env, jclass, jstring name, jstring ipv4_address, jstring netmask) {
  JNI_LOG(LEVEL_INFO, "Enter JavaNotifyNICAdded");
  if (name == nullptr || ipv4_address == nullptr || netmask == nullptr) {
    JNI_LOG(LEVEL_ERROR, "JavaNotifyNICAdded::with NULL name, address or netmask!");
    return kFailure;
  }
  const JString name_text(env, name);
  const JString address_text(env, ipv4_address);
  const JString netmask_text(env, netmask);
  return fc::NotifyNICAdded(name_text.c_str(), address_text.c_str(), netmask_text.c_str());
}

jint JavaNotifyNICRemoved(JNIEnv* env, jclass, jstring name) {
  JNI_LOG(LEVEL_INFO, "Enter JavaNotifyNICRemoved");
  if (name == nullptr) {
    JNI_LOG(LEVEL_ERROR, "JavaNotifyNICRemoved::with NULL name!");
    return kFailure;
  }
  const JString name_text(env, name);
  return fc::NotifyNICRemoved(name_text.c_str());
}

namespace {

// Some jni.h headers declare these two members as char*, others as const char*; the casts let
// string literals fit either.
JNINativeMethod Row(const char* name, const char* signature, void* handler) {
  return {const_cast<char*>(name), const_cast<char*>(signature), handler};
}

// JNINativeMethod holds the handler as void*, so the function's type is lost here and the compiler
// cannot check it against the descriptor in its row.
template <typename Handler>
void* Fn(Handler handler) {
  return reinterpret_cast<void*>(handler);
}

}  // namespace

const JNINativeMethod kFtdNativeMethods[kFtdNativeMethodCount] = {
    Row("initializeBrindlexFrameworkCore", "()I", Fn(&KEL_NATIVE_API(initializeBrindlexFrameworkCore))),
    Row("terminateBrindlexFrameworkCore", "()I", Fn(&KEL_NATIVE_API(terminateBrindlexFrameworkCore))),
    Row("initializeFTD", "(Ljava/lang/String;Ljava/lang/String;)I", Fn(&KEL_NATIVE_API(initializeFTD))),
    Row("terminateFTD", "()I", Fn(&KEL_NATIVE_API(terminateFTD))),
    Row("startFTD", "(Ljava/lang/String;)I", Fn(&KEL_NATIVE_API(startFTD))),
    Row("stopFTD", "()I", Fn(&KEL_NATIVE_API(stopFTD))),
    Row("cancelFTDSession", "(Ljava/lang/String;)I", Fn(&KEL_NATIVE_API(cancelFTDSession))),
    Row("getFTDSession",
        "(Ljava/lang/String;Lcom/tvo/android/brindlex/stack/fileshare/data/FileShareDeviceSessionInfo;"
        "Ljava/util/ArrayList;)I",
        Fn(&KEL_NATIVE_API(getFTDSession))),
    Row("setFTDFreindlyName", "(Ljava/lang/String;)I", Fn(&KEL_NATIVE_API(setFTDFreindlyName))),
    Row("getFTDFriendlyName", "(Ljava/lang/StringBuffer;)I", Fn(&KEL_NATIVE_API(getFTDFriendlyName))),
    Row("getFTDUDN", "(Ljava/lang/StringBuffer;)I", Fn(&KEL_NATIVE_API(getFTDUDN))),
    Row("getFTDHTTPPort", "(Lcom/tvo/android/brindlex/stack/fileshare/data/FileShareHTTPPortInfo;)I",
        Fn(&KEL_NATIVE_API(getFTDHTTPPort))),
    Row("notifyNICAdded", "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I", Fn(&JavaNotifyNICAdded)),
    Row("notifyNICRemoved", "(Ljava/lang/String;)I", Fn(&JavaNotifyNICRemoved)),
};
