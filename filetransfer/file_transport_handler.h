// The FileTransport service: its sessions, its five SOAP actions
// ("CreateSession", "TransportItem", "TransportItems", "CloseSession",
// "CancelSession"), the parsing of offered items, the "TransportStatus"
// events to the control point that created a session, and the reports of
// the item downloads turned into events and application calls.
//
// What it promises:
// - Every action handed to DispatchAction is answered exactly once, through
//   device control, by its action id (unless a fault body cannot be built,
//   when device control's own time-out answers it).
// - A session is driven only by the address that created it, only after the
//   application accepted it; items are fetched only from that address.
// - The application's RequestListener is called with no lock of this object
//   held, on value copies of the session and its items.
// - Stop, CloseSession, CancelSession and the local cancel end every download
//   of the session: once one has returned, no download of it starts.
// - Each download reports on its own item: the application hears of it with
//   that item alone, and nothing of it after its finish or error.
// - One requestor address holds at most max_sessions_per_requestor_ open
//   sessions, so that no sender can take every id.
//
// Threads: actions arrive on the network layer's TCP dispatch threads;
// DispatchInitialEvent on the Timer thread (or a dispatch thread at an early
// UNSUBSCRIBE), OnSubscriptionAccepted on the SUBSCRIBE's dispatch thread
// before its reply, both with device control's subscription lock held;
// SetRequestListner, CancelSession, GetSessionInfo and Stop on the
// application's thread; OnDownloadReport on the streaming pool threads, the
// threads that start downloads and the downloads' completion threads.
// Locks: session_mutex_ guards the session table and the counter, events_ its
// own control point list; they are never held together, and neither is held
// across a send, a download's start or stop, a listener call or a Timer call.
// listener_mutex_ guards the listener and the download folder and is held
// only to read or write them.
#ifndef KEL_FILETRANSFER_FILE_TRANSPORT_HANDLER_H
#define KEL_FILETRANSFER_FILE_TRANSPORT_HANDLER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "control/cd_control.h"
#include "filetransfer/detail/transport_events.h"
#include "filetransfer/ftd_records.h"
#include "filetransfer/ftd_streaming_client.h"

namespace filesharedevice {
namespace ftd {

// The service's fixed names.
extern const std::string filetransport_action_createSession;    // "CreateSession"
extern const std::string filetransport_action_transportitem;    // "TransportItem"
extern const std::string filetransport_action_transportitems;   // "TransportItems"
extern const std::string filetransport_action_closesession;     // "CloseSession"
extern const std::string filetransport_action_cancelsession;    // "CancelSession"
extern const std::string filetransport_sv_transportstatus;      // "TransportStatus"
extern const std::string filetransport_arg_sessionid;           // "SessionID"

class FileTransportHandler : public StatusNotifier {
 public:
  typedef std::vector<boost::shared_ptr<kel_upnp::cd_control::StrArgument>> Arguments;

  // Makes this object the downloads' status notifier.
  FileTransportHandler();
  // Sets the notifier back to null and waits (bounded) for the stopper threads.
  ~FileTransportHandler() override;
  FileTransportHandler(const FileTransportHandler&) = delete;
  FileTransportHandler& operator=(const FileTransportHandler&) = delete;

  // Stores both; null and "" detach the application (no session is then
  // created, and no download started).
  void SetRequestListner(RequestListener* listener, const std::string& download_dir);

  void set_filetransport_service_type(const std::string& service_type);
  void set_filetransport_control_url(const std::string& control_url);
  void set_filetransport_event_url(const std::string& event_url);
  std::string get_filetransport_service_type() const;

  // Runs the named action for the requestor (interface_ip is not used) and
  // answers it. 0, or the result of the fault send for an unknown action.
  int DispatchAction(const int& action_id, const std::string& action_name,
                     const std::string& requestor_ip, const std::string& interface_ip,
                     const Arguments& arguments);
  // A new subscription: sends the event waiting for that address, or the
  // empty "TransportStatus" property. Does not block. The send's result, or
  // 12007 when the body cannot be built.
  int DispatchInitialEvent(const std::string& ip, const int& port, const std::string& sid,
                           const std::string& callback);
  // A subscription from that address is being answered: the address's
  // events go to it from now on; its initial event still follows through
  // DispatchInitialEvent. Does not block.
  void OnSubscriptionAccepted(const std::string& ip, const int& port, const std::string& sid,
                              const std::string& callback);

  // The port of the source URL most recently parsed (0 before any); 0.
  int GetServerPort(int& port);
  // A copy of the session (status as its "TransportStatus" text) and its
  // items appended to out_items: 0, or 12001 for an unknown id.
  int GetSessionInfo(const std::string& session_id, SessionInfo& out, ItemList& out_items);
  // The application cancels: every download of the session ends and the
  // sender gets CANCELED; the session stays. 0, or 1 for an unknown id.
  int CancelSession(const std::string& session_id);
  // Ends every session in id order (downloads stopped, CANCELED sent), then
  // empties the table and the control point list.
  void Stop();

  // Sends "<id>:<status text>" to the session's requestor, or stores it for
  // that address's subscription; the status is stored on the session. 0 when
  // sent; 1 (unknown session, no subscription) or the sender's code.
  int SendTransportEvent(const std::string& session_id, const FTTransferStatus& status,
                         const bool& sync);

  // A download of the session reports on its item: taken on or progress
  // (TRANSPORTING), its end (FINISHED, ERROR with a TransferErrorReason) or
  // another state.
  void OnDownloadReport(const DownloadReport& report) override;

  // Appends the items of an escaped item descriptor ("Item" elements, each
  // with Name, Type, Length and Location/SourceURL); malformed input adds
  // nothing, an item with a bad Length is dropped alone.
  static void ParseItemDescriptor(const std::string& descriptor, ItemList& items);

  // Open sessions one requestor address may hold: a CreateSession beyond
  // them closes that address's oldest session without a download, or is
  // refused (501) when every one of them is downloading.
  static constexpr std::size_t kMaxSessionsPerRequestor = 16;

  // Bounds the tests lower.
  static std::size_t max_sessions_per_requestor_;  // kMaxSessionsPerRequestor unless set
  static std::chrono::milliseconds ready_delay_;  // FINISHED to READY_FOR_TRANSPORT
  static std::chrono::milliseconds stopper_wait_limit_;  // Stop and the destructor wait on stoppers

 private:
  struct CpSession {
    std::string sender_friendly_name;
    std::string message;
    std::string transport_description;
    std::int64_t total_count = 0;
    std::int64_t completed_count = 0;
    std::int64_t total_bytes = 0;
    std::string session_id;
    FTTransferStatus status = NONE;
    ItemList items;
    std::string requestor_ip;
    bool accepted = false;  // the application said yes
    bool ending = false;    // closing, cancelling or stopping
    bool stopped = false;   // cancelled, closed or stopped: no download of it starts
    int starting = 0;       // InitiateTransfer calls under way
    std::uint64_t order = 0;  // creation order: the oldest is closed first at the bound
  };
  typedef std::map<std::string, CpSession> SessionTable;

  int CreateSession(const int& action_id, const Arguments& arguments,
                    const std::string& requestor_ip);
  int TransportItem(const int& action_id, const Arguments& arguments,
                    const std::string& requestor_ip);
  int TransportItems(const int& action_id, const Arguments& arguments,
                     const std::string& requestor_ip);
  int CloseSession(const int& action_id, const Arguments& arguments,
                   const std::string& requestor_ip);
  int CancelSession(const int& action_id, const Arguments& arguments,
                    const std::string& requestor_ip);

  // Shared by CloseSession and CancelSession: the requestor ends its session.
  int EndSession(const int& action_id, const Arguments& arguments,
                 const std::string& requestor_ip, bool cancel);
  // Shared by TransportItem and TransportItems.
  int OfferItems(const int& action_id, const Arguments& arguments,
                 const std::string& requestor_ip, const std::string& action_name);
  static void GetSessionObject(const Arguments& arguments, CpSession& session);
  int InsertSession(const Arguments& arguments, const std::string& requestor_ip,
                    std::string& session_id, std::int64_t& total_count,
                    std::int64_t& total_bytes);
  static void GetRequestItems(const Arguments& arguments, std::string& session_id,
                              ItemList& items);
  // Under session_mutex_: the ids of the requestor's open sessions (not
  // ending), oldest first.
  std::vector<std::string> SessionsOf(const std::string& requestor_ip) const;
  // Closes the requestor's oldest session without a download, as its
  // CloseSession would: false when every one of them is downloading.
  bool CloseOldestIdleSession(const std::vector<std::string>& oldest_first);
  // Whether a download of the session is running or queued, or a start is
  // under way.
  bool SessionDownloading(const std::string& session_id);
  // 0 when at least one item's download started, 1 when none did, 2 when the
  // session was stopped first (nothing more is started or reported).
  int InitiateTransfer(const std::string& session_id, const std::string& requestor_ip,
                       const ItemList& items);
  // Marks the session stopped (under session_mutex_) and waits (bounded)
  // for the starts under way, so that the stop that follows sees every
  // download they started.
  void WaitForStarts(const std::string& session_id);
  // A final report's figures onto its item, and the session's count or
  // status: false when the session is gone (nobody is told then).
  bool TakeFinal(const DownloadReport& report, SessionInfo& info, ItemList& own);
  // The three steps of a download's report.
  void ReportError(const DownloadReport& report, RequestListener* application);
  void ReportProgress(const DownloadReport& report, RequestListener* application);
  void ReportFinish(const DownloadReport& report, RequestListener* application);
  // Ends every download of the session, on a stopper thread when called from
  // inside a download's own report.
  void StopSessionDownloads(const std::string& session_id);
  static void StopDownloadsNow(FTDStreamingClient& client, const std::string& session_id);
  bool WaitForStoppers(std::chrono::milliseconds limit);

  int SendSyncResponse(int code, const std::string& action_name,
                       const std::vector<stSoapArgument>& arguments, const int& action_id);
  int SendResponse(int code, const std::string& action_name,
                   const std::vector<stSoapArgument>& arguments, const int& action_id);
  int SendErrorResponse(const int& action_id, int code);
  // The success body on a zero code, else the fault; synchronously or not.
  int Answer(int code, const std::string& action_name,
             const std::vector<stSoapArgument>& arguments, const int& action_id, bool sync);

  // A SessionInfo of `session` whose status is the one character `status`.
  static SessionInfo FillInfo(const CpSession& session, int status);
  static ItemList CopyItems(const ItemList& items);
  RequestListener* listener();
  std::string download_dir();

  std::string event_url_copy() const;

  mutable std::mutex config_mutex_;  // guards the three strings below
  std::string service_type;
  std::string control_url;
  std::string event_url;

  std::mutex listener_mutex_;  // guards listener_ and download_dir_
  RequestListener* listener_ = nullptr;
  std::string download_dir_;

  std::mutex session_mutex_;  // guards session_table_, session_counter_ and the items' fields
  std::condition_variable starts_done_;  // an InitiateTransfer call ended
  SessionTable session_table_;
  int session_counter_ = kFirstSessionNumber;
  std::uint64_t session_order_ = 0;  // the last CpSession::order given

  detail::TransportEvents events_;  // the subscribers and the events waiting for them

  FTDStreamingClient streaming_client_;

  std::mutex stopper_mutex_;  // guards stoppers_
  std::condition_variable stoppers_done_;
  int stoppers_ = 0;  // stopper threads still running

  static constexpr int kFirstSessionNumber = 111;
  static constexpr int kLastSessionNumber = 999;
};

}  // namespace ftd
}  // namespace filesharedevice

#endif
