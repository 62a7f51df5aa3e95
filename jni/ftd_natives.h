// The 14 native methods of BrindlexFrameworkCoreNativeAPI. The load hook
// registers them in this order (kFtdNativeMethods); slots 0 to 11 are also
// exported under their JNI names.
//
// They run on whatever Java thread calls them and take no lock of their own:
// the framework core and the device are meant to be driven from the
// application's one control thread. Every native that takes a Java string
// answers 1 for a null one without calling the device or the core (the
// friendly-name setter keeps its 0). Results are the codes of the functions
// they call, or 1 for a failure of their own (missing text, default port,
// failed Java lookups).
#ifndef KEL_JNI_FTD_NATIVES_H
#define KEL_JNI_FTD_NATIVES_H

#include <jni.h>

#define KEL_NATIVE_API(name) Java_com_tvo_android_brindlex_stack_fileshare_BrindlexFrameworkCoreNativeAPI_##name

extern "C" {

// Starts the stack: the core with the tag "KEL_FTD", the servers on 8387
// (TCP), 1900 (both SSDP groups) and 4842 (UDP), then discovery and control.
// 0, or the first failing code other than "already initialised"; every step
// runs whatever the one before it answered.
JNIEXPORT jint JNICALL KEL_NATIVE_API(initializeBrindlexFrameworkCore)(JNIEnv* env, jclass clazz);
// Terminates the roles, stops and terminates the core; always 0.
JNIEXPORT jint JNICALL KEL_NATIVE_API(terminateBrindlexFrameworkCore)(JNIEnv* env, jclass clazz);
JNIEXPORT jint JNICALL KEL_NATIVE_API(initializeFTD)(JNIEnv* env, jclass clazz, jstring xml_dir,
                                                     jstring description_uri);
JNIEXPORT jint JNICALL KEL_NATIVE_API(terminateFTD)(JNIEnv* env, jclass clazz);
// Starts the device with the seven upcalls of jni/ftd_upcalls.h.
JNIEXPORT jint JNICALL KEL_NATIVE_API(startFTD)(JNIEnv* env, jclass clazz, jstring download_dir);
// Always 0.
JNIEXPORT jint JNICALL KEL_NATIVE_API(stopFTD)(JNIEnv* env, jclass clazz);
JNIEXPORT jint JNICALL KEL_NATIVE_API(cancelFTDSession)(JNIEnv* env, jclass clazz, jstring session_id);
// Fills the session object and appends the session's items to the list. An
// unknown session answers the device's code and writes nothing to either.
JNIEXPORT jint JNICALL KEL_NATIVE_API(getFTDSession)(JNIEnv* env, jclass clazz, jstring session_id,
                                                     jobject session, jobject items);
// A null name changes nothing and answers 0.
JNIEXPORT jint JNICALL KEL_NATIVE_API(setFTDFreindlyName)(JNIEnv* env, jclass clazz, jstring name);
// Append the text after whatever the StringBuffer holds; 1 when there is no
// text (the UDN before the device started) or no buffer.
JNIEXPORT jint JNICALL KEL_NATIVE_API(getFTDFriendlyName)(JNIEnv* env, jclass clazz, jobject buffer);
JNIEXPORT jint JNICALL KEL_NATIVE_API(getFTDUDN)(JNIEnv* env, jclass clazz, jobject buffer);
// Sets "httpPort" of the given FileShareHTTPPortInfo to the port of the
// sender's server most recently fetched from; 1, with the field untouched,
// before any transfer.
JNIEXPORT jint JNICALL KEL_NATIVE_API(getFTDHTTPPort)(JNIEnv* env, jclass clazz, jobject port_info);

}  // extern "C"

// Slots 12 and 13: the application's interface reports, forwarded to the
// framework core; its result.
jint JavaNotifyNICAdded(JNIEnv* env, jclass clazz, jstring name, jstring ipv4_address, jstring netmask);
jint JavaNotifyNICRemoved(JNIEnv* env, jclass clazz, jstring name);

constexpr int kFtdNativeMethodCount = 14;
// {Java name, JNI signature, handler} in registration order.
extern const JNINativeMethod kFtdNativeMethods[kFtdNativeMethodCount];

#endif
