// The plain records and the callback table through which the file transfer
// device reports to its host. Every string is a malloc'ed, NUL-terminated
// copy, null when the text is empty; every record is a malloc block.
#ifndef KEL_FILETRANSFER_FTD_API_RECORDS_H
#define KEL_FILETRANSFER_FTD_API_RECORDS_H

#include <cstdint>

extern "C" {

// One session as the host sees it.
struct sessioninfo {
  char* status;
  char* session_id;
  char* friendly_name;  // the sender's friendly name
  char* description;    // the sender's message
  char* transport_description;
  int64_t total_size;   // bytes announced by the sender
  int64_t total_count;  // items announced
  int64_t success_count;  // items completed
};

// One offered item; nodes follow the order of the session's item list.
struct transportitem {
  char* name;
  char* type;
  char* source_url;
  char* target_url;  // the file name the item is stored under
  int64_t length;    // announced length in bytes
  int64_t download_length;  // bytes received so far
  transportitem* next;      // null at the end
};

// The callee sets *accept to true to accept the session; it comes preset to
// false. The total is 64-bit: a session may announce more than 2 GiB.
typedef void (*fnCreatSessionRequestCallback)(const char* session_id, int total_count,
                                              int64_t total_bytes, bool* accept);
typedef void (*fnSessionCancelRequestCallback)(const sessioninfo* session);
typedef void (*fnSessionCloseRequestCallback)(const sessioninfo* session);
typedef void (*fnTransferItemRequestCallback)(const sessioninfo* session, transportitem* items);
typedef void (*fnTransferItemProgressCallback)(const sessioninfo* session, transportitem* items);
typedef void (*fnTransferItemFinishCallback)(const sessioninfo* session, transportitem* items);
// reason is a TransferErrorReason.
typedef void (*fnTransferItemErrorCallback)(const sessioninfo* session, int reason,
                                            transportitem* items);

// The host's seven reports, in this slot order. A null slot means the host
// does not want that report. The records passed to a callback live only for
// the call; callbacks may run on several device threads at once.
struct ftdinitcallback {
  fnCreatSessionRequestCallback create_session;
  fnSessionCancelRequestCallback session_cancel;
  fnSessionCloseRequestCallback session_close;
  fnTransferItemRequestCallback transfer_item_request;
  fnTransferItemProgressCallback transfer_item_progress;
  fnTransferItemFinishCallback transfer_item_finish;
  fnTransferItemErrorCallback transfer_item_error;
};

// Frees each node's four strings (null ones skipped) and the node; null does nothing.
void FreeTransportItemList(transportitem* list);
// Frees the five strings (null ones skipped) and the record; null does nothing.
void __FreeSessionInfo(sessioninfo* info);

}  // extern "C"

#endif
