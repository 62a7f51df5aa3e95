// The vocabulary shared by the FileTransport service, its downloads and the
// device's flat API: transfer states and error reasons, the offered item and
// the service-side session, and the two interfaces through which a download
// reports to the service and the service reports to its host.
#ifndef KEL_FILETRANSFER_FTD_RECORDS_H
#define KEL_FILETRANSFER_FTD_RECORDS_H

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace filesharedevice {
namespace ftd {

enum FTTransferStatus : int {
  NONE = 0,
  TRANSPORTING = 1,
  CANCELED = 2,
  ERROR = 3,
  // Only a download takes these two; they have no "TransportStatus" text.
  STREAMING_ERROR = 4,
  FINISHED = 5,
  TRANSACTION_TIMEOUT = 6,
  READY_FOR_TRANSPORT = 7,
};

// The "TransportStatus" text of `status` into `out` (NONE: empty). For
// STREAMING_ERROR, TRANSACTION_TIMEOUT and values outside the enum it logs
// "Invalid status" and leaves `out` unchanged.
void GetTransferStatus(int status, std::string& out);

// Passed with ERROR.
enum TransferErrorReason : int {
  REASON_NONE = 0,              // with FINISHED
  REASON_NOT_STARTED = 1,       // the request was not sent or no download started
  REASON_RESPONSE_REFUSED = 2,  // the response was refused or failed to be stored
  REASON_STORE_FAILED = 3,      // received payload failed to be stored
  REASON_NETWORK_DISABLED = 4,
  REASON_RECEIVE_FAILED = 5,
  REASON_TIMEOUT = 6,
  REASON_CONNECTION_CLOSED = 7,
  REASON_NETWORK_CHANGED = 8,
  REASON_OTHER_STREAMING = 9,
};

// One offered item; always held by boost::shared_ptr, shared between the
// session's list, the listener's copies and the request that offered it.
struct ItemDescriptor {
  std::string name;
  std::string type;
  std::string source_url;
  std::string target;             // the file name the item is stored under
  int client_id = -1;             // its download's id; -1 until one starts
  std::int64_t received_bytes = 0;
  std::int64_t length = 0;        // the announced "Length"; 0 when absent
  std::int16_t progress_percent = -1;  // last reported percentage; -1 before the first
};

typedef std::list<boost::shared_ptr<ItemDescriptor>> ItemList;

// The service-side form of one session, copied field by field onto the flat
// API's record.
struct SessionInfo {
  std::string status;
  std::string session_id;
  std::string sender_friendly_name;
  std::string message;
  std::string transport_description;
  std::int64_t total_bytes = 0;
  std::int64_t total_count = 0;
  std::int64_t completed_count = 0;
};

// What the FileTransport service tells its host. Calls come on the service's
// own threads (control dispatch, streaming pool, file and completion threads)
// with no service lock held; records live for the call only.
class RequestListener {
 public:
  virtual ~RequestListener() {}
  // total_count is the low 32 bits of the announced count; total_bytes the
  // whole announced byte count.
  virtual void OnCreatSessionRequest(const std::string& session_id, const int& total_count,
                                     const std::int64_t& total_bytes, bool& accept) = 0;
  virtual void OnSessionCancelRequest(const SessionInfo& session) = 0;
  virtual void OnSessionCloseRequest(const SessionInfo& session) = 0;
  virtual void OnTransferItemRequest(const SessionInfo& session, const ItemList& items) = 0;
  virtual void OnTransferItemProgress(const SessionInfo& session, const ItemList& items) = 0;
  virtual void OnTransferItemFinish(const SessionInfo& session, const ItemList& items) = 0;
  virtual void OnTransferItemError(const SessionInfo& session, int reason,
                                   const ItemList& items) = 0;
};

// One report of a download, with the download's own figures.
struct DownloadReport {
  std::string session_id;
  // TRANSPORTING (taken on, or a piece arrived), or the final FINISHED or
  // ERROR (with a TransferErrorReason).
  FTTransferStatus status = NONE;
  int reason = REASON_NONE;
  int client_id = -1;
  bool started = false;       // taken on: nothing has arrived yet
  std::int64_t received = 0;  // bytes received so far; bytes written in a final report
  std::int64_t total = 0;     // the item's announced length
  std::string file_path;      // the file as far as it is known; empty once removed
  // The offered item the download was started for (the session's own
  // record, not a copy); empty when the start named none.
  boost::shared_ptr<ItemDescriptor> item;
};

// What a download tells the service. Called on streaming pool threads
// (progress), on the starting thread (taken on) and on a download's
// completion thread (its one final report, after its place is free), never
// with a download lock held. No report of a download follows its final one.
class StatusNotifier {
 public:
  virtual ~StatusNotifier() {}
  // The whole report; by default its figure-free form below, without the
  // taken-on reports.
  virtual void OnDownloadReport(const DownloadReport& report) {
    if (report.started) return;
    std::string session_id = report.session_id;
    OnStatusChanged(session_id, report.status, report.reason, report.client_id);
  }
  // `client_id` names the download that reports (the id
  // StartStreamingClientSession gave).
  virtual void OnStatusChanged(std::string& session_id, FTTransferStatus status, int reason,
                               int client_id) {
    (void)session_id;
    (void)status;
    (void)reason;
    (void)client_id;
  }
};

// One argument or evented variable of a SOAP body.
struct stSoapArgument {
  std::string name;
  std::string value;
};

enum FTDServiceType : int {
  FTD_SERVICE_GENERIC = 0,  // generic control faults
  FTD_SERVICE_7XX = 1,      // faults of the 7xx range
  FTD_SERVICE_END = 2,      // the end row of the error table
};

}  // namespace ftd
}  // namespace filesharedevice

#endif
