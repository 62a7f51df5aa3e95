// The seven reports of the file transfer device, passed on to the Java
// singleton FileShareDeviceWrapper. They run on the library's native threads
// (dispatch, timer and download threads), several at once: each attaches its
// thread for the one call, builds its own Java objects and detaches again.
// Every failure is logged and swallowed; no Java exception outlives a call.
#ifndef KEL_JNI_FTD_UPCALLS_H
#define KEL_JNI_FTD_UPCALLS_H

#include <jni.h>

#include <cstdint>

#include "filetransfer/ftd_api_records.h"
#include "jni/j_array_list.h"

// Slot 0. Java answers through the "isAccept" field of the accept object it
// is given; a failed call leaves *accept as it was.
void OnCreatSessionRequestCallback(const char* session_id, int total_count, int64_t total_bytes,
                                   bool* accept);
void OnSessionCancelRequestCallback(const sessioninfo* session);
void OnSessionCloseRequestCallback(const sessioninfo* session);
void OnTransferItemRequestCallback(const sessioninfo* session, transportitem* items);
void OnTransferItemProgressCallback(const sessioninfo* session, transportitem* items);
void OnTransferItemFinishCallback(const sessioninfo* session, transportitem* items);
void OnTransferItemErrorCallback(const sessioninfo* session, int reason, transportitem* items);

// Writes the record into a FileShareDeviceSessionInfo, null strings as "";
// a field that cannot be written is logged and left.
void SetSessionInfoFields(JNIEnv* env, jobject& object, const sessioninfo* session);
// A new local FileShareDeviceSessionInfo holding the record, null strings as
// ""; null on failure.
jobject ConvertSessionInfotoJObj(JNIEnv* env, const sessioninfo* session);
// Appends one FileShareDeviceTransportInfo per node, in list order, each with
// the session id. 0 success; 1 failure, with the objects added so far kept.
int GetTransportItemInfo(JNIEnv* env, const char* session_id, transportitem* list,
                         Brindlex::JArrayList& out);

#endif
