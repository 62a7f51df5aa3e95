/*
 * Turns each report of the service into one call through the host's table, converting the C++
 * session and items to plain records that last for that call. The session and item reports hand
 * their slot to a shared helper, which builds the records, calls the slot between two log lines
 * and lets destructors free them. The session request needs no record: it passes a copied id and
 * brings the host's answer back through accept. NewSessionInfo does the session conversion for
 * both the helpers and the flat API's session query.
 */
#include "filetransfer/ftd_api_action_response.h"

#include <cstdlib>

#include "filetransfer/ftd_api.h"
#include "log/kel_log.h"
#include "utils/string_utils.h"

namespace filesharedevice {
namespace ftd {

using kel_upnp::utils::StringUtils;
using kel_utils::log::FTD;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;

namespace {

// Frees the record when the report returns, whatever the slot did.
struct SessionRecord {
  explicit SessionRecord(const SessionInfo& session) : record(NewSessionInfo(session)) {}
  ~SessionRecord() { __FreeSessionInfo(record); }
  // A copy would free the same record a second time, so copying is ruled out.
  SessionRecord(const SessionRecord&) = delete;
  SessionRecord& operator=(const SessionRecord&) = delete;
  sessioninfo* record;
};

// Owns the item list of one report. The pointer starts as null because
// ItemDescriptorToTransportItem writes nothing when a node cannot be allocated, and the destructor
// then has nothing to free.
struct ItemRecords {
  explicit ItemRecords(const ItemList& items) { ItemDescriptorToTransportItem(items, &list); }
  ~ItemRecords() { FreeTransportItemList(list); }
  ItemRecords(const ItemRecords&) = delete;
  ItemRecords& operator=(const ItemRecords&) = delete;
  transportitem* list = nullptr;
};

// One of the session-only slots, 1 and 2.
template <typename Slot>
void ReportSession(Slot slot, const SessionInfo& session, const char* enter, const char* exit) {
  SessionRecord record(session);
  if (record.record == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "Callback unable to invoke. ");
    return;
  }
  // The record already exists at this point; its destructor frees it on this return too.
  if (slot == nullptr) return;
  KEL_LOG(FTD, LEVEL_VERBOSE, "%s", enter);
  slot(record.record);
  KEL_LOG(FTD, LEVEL_VERBOSE, "%s", exit);
}

// One of the item slots, 3 to 6: `call` passes the records on to it.
template <typename Call>
void ReportItems(bool wanted, const SessionInfo& session, const ItemList& items,
                 const char* enter, const char* exit, Call call) {
  SessionRecord record(session);
  if (record.record == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "Callback unable to invoke. ");
    return;
  }
  // Tested before the list is built, so an unwanted report costs one session record but no item
  // nodes.
  if (!wanted) return;
  ItemRecords list(items);
  KEL_LOG(FTD, LEVEL_VERBOSE, "%s", enter);
  // The slot may receive a null list: an empty item list gives one, and so does a list whose nodes
  // could not be allocated.
  call(record.record, list.list);
  KEL_LOG(FTD, LEVEL_VERBOSE, "%s", exit);
}

}  // namespace

sessioninfo* NewSessionInfo(const SessionInfo& session) {
  // Zeroed, so a field is null or 0 until it is filled below.
  sessioninfo* record = static_cast<sessioninfo*>(std::calloc(1, sizeof(sessioninfo)));
  if (record == nullptr) return nullptr;
  record->status = StringUtils::GetValue(session.status);
  record->session_id = StringUtils::GetValue(session.session_id);
  record->friendly_name = StringUtils::GetValue(session.sender_friendly_name);
  // Some fields change name on the way: description takes the sender's message, total_size takes
  // total_bytes and success_count takes completed_count.
  record->description = StringUtils::GetValue(session.message);
  record->transport_description = StringUtils::GetValue(session.transport_description);
  record->total_size = session.total_bytes;
  record->total_count = session.total_count;
  record->success_count = session.completed_count;
  return record;
}

void FTDAPIActionResponse::OnCreatSessionRequest(const std::string& session_id,
                                                 const int& total_count,
                                                 const std::int64_t& total_bytes, bool& accept) {
  if (table_.create_session == nullptr) return;
  char* id = StringUtils::GetValue(session_id);
  // The host writes to a local preset to false, so a callback that never touches its flag refuses
  // the session, whatever accept held before.
  bool accepted = false;
  KEL_LOG(FTD, LEVEL_VERBOSE, "fnCreatSessionRequestCallback enter");
  table_.create_session(id, total_count, total_bytes, &accepted);
  KEL_LOG(FTD, LEVEL_VERBOSE, "fnCreatSessionRequestCallback exit");
  // The id was copied for this call alone; a host that needs it later must make its own copy.
  std::free(id);
  accept = accepted;
}

void FTDAPIActionResponse::OnSessionCancelRequest(const SessionInfo& session) {
  // Both session-only slots have the same signature, so they are passed straight to the helper
  // without a wrapping lambda.
  ReportSession(table_.session_cancel, session, "fnSessionCancelRequestCallback enter",
                "fnSessionCancelRequestCallback exit");
}

void FTDAPIActionResponse::OnSessionCloseRequest(const SessionInfo& session) {
  ReportSession(table_.session_close, session, "fnSessionCloseRequestCallback enter",
                "fnSessionCloseRequestCallback exit");
}

void FTDAPIActionResponse::OnTransferItemRequest(const SessionInfo& session,
                                                 const ItemList& items) {
  // Copied to a local so that the lambda captures just the function pointer. The null test travels
  // separately as a bool, because ReportItems cannot compare a lambda with null.
  const fnTransferItemRequestCallback slot = table_.transfer_item_request;
  ReportItems(slot != nullptr, session, items, "OnTransferItemRequest enter",
              "OnTransferItemRequest exit",
              [slot](const sessioninfo* record, transportitem* list) { slot(record, list); });
}

void FTDAPIActionResponse::OnTransferItemProgress(const SessionInfo& session,
                                                  const ItemList& items) {
  const fnTransferItemProgressCallback slot = table_.transfer_item_progress;
  ReportItems(slot != nullptr, session, items, "fnTransferItemProgressCallback enter",
              "fnTransferItemProgressCallback exit",
              [slot](const sessioninfo* record, transportitem* list) { slot(record, list); });
}

void FTDAPIActionResponse::OnTransferItemFinish(const SessionInfo& session,
                                                const ItemList& items) {
  const fnTransferItemFinishCallback slot = table_.transfer_item_finish;
  ReportItems(slot != nullptr, session, items, "fnTransferItemFinishCallback enter",
              "fnTransferItemFinishCallback exit",
              [slot](const sessioninfo* record, transportitem* list) { slot(record, list); });
}

void FTDAPIActionResponse::OnTransferItemError(const SessionInfo& session, int reason,
                                               const ItemList& items) {
  // This slot takes a reason between the session and the items. The lambda captures it, so
  // ReportItems can make the same two-argument call as for the other item slots.
  const fnTransferItemErrorCallback slot = table_.transfer_item_error;
  ReportItems(slot != nullptr, session, items, "fnTransferItemErrorCallback enter",
              "fnTransferItemErrorCallback exit",
              [slot, reason](const sessioninfo* record, transportitem* list) {
                slot(record, reason, list);
              });
}

}  // namespace ftd
}  // namespace filesharedevice
