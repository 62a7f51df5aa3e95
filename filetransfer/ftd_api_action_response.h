// The flat API's request listener: turns each report of the FileTransport
// service into a call of the host's callback table, with plain records built
// for that call and freed when it returns. A null slot drops its report (for
// the session request the accept flag is then left as the service set it).
//
// It keeps its own copy of the table, so the host's table and the flat API's
// copy may go while a report is still running. Reports come on the service's
// threads, several at once; each builds its own records, so they share
// nothing.
#ifndef KEL_FILETRANSFER_FTD_API_ACTION_RESPONSE_H
#define KEL_FILETRANSFER_FTD_API_ACTION_RESPONSE_H

#include <cstdint>
#include <string>

#include "filetransfer/ftd_api_records.h"
#include "filetransfer/ftd_records.h"

namespace filesharedevice {
namespace ftd {

class FTDAPIActionResponse : public RequestListener {
 public:
  explicit FTDAPIActionResponse(const ftdinitcallback& table) : table_(table) {}

  void OnCreatSessionRequest(const std::string& session_id, const int& total_count,
                             const std::int64_t& total_bytes, bool& accept) override;
  void OnSessionCancelRequest(const SessionInfo& session) override;
  void OnSessionCloseRequest(const SessionInfo& session) override;
  void OnTransferItemRequest(const SessionInfo& session, const ItemList& items) override;
  void OnTransferItemProgress(const SessionInfo& session, const ItemList& items) override;
  void OnTransferItemFinish(const SessionInfo& session, const ItemList& items) override;
  void OnTransferItemError(const SessionInfo& session, int reason,
                           const ItemList& items) override;

 private:
  const ftdinitcallback table_;
};

// The host's record of a session: a malloc block with heap copies of the
// five strings (null for empty ones); null when the block cannot be had.
sessioninfo* NewSessionInfo(const SessionInfo& session);

}  // namespace ftd
}  // namespace filesharedevice

#endif
