#include "filetransfer/file_transport_handler.h"

#include <strings.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include <boost/make_shared.hpp>

#include "filetransfer/detail/decimal_text.h"
#include "filetransfer/detail/item_descriptor.h"
#include "filetransfer/detail/text_match.h"
#include "filetransfer/ftd_error.h"
#include "filetransfer/soap_bodies.h"
#include "log/kel_log.h"
#include "network/network_layer.h"
#include "utils/xml_escape.h"

using namespace kel_utils::log;
namespace cc = kel_upnp::cd_control;
namespace ku = kel_upnp::utils;

namespace filesharedevice {
namespace ftd {

// DispatchAction compares these names exactly, case included, whereas argument names are matched
// loosely by ContainsIgnoringCase.
const std::string filetransport_action_createSession = "CreateSession";
const std::string filetransport_action_transportitem = "TransportItem";
const std::string filetransport_action_transportitems = "TransportItems";
const std::string filetransport_action_closesession = "CloseSession";
const std::string filetransport_action_cancelsession = "CancelSession";
const std::string filetransport_sv_transportstatus = "TransportStatus";
const std::string filetransport_arg_sessionid = "SessionID";

constexpr std::size_t FileTransportHandler::kMaxSessionsPerRequestor;
std::size_t FileTransportHandler::max_sessions_per_requestor_ = kMaxSessionsPerRequestor;
std::chrono::milliseconds FileTransportHandler::ready_delay_{200};
std::chrono::milliseconds FileTransportHandler::stopper_wait_limit_{10000};
constexpr int FileTransportHandler::kFirstSessionNumber;
constexpr int FileTransportHandler::kLastSessionNumber;

namespace {

// UPnP control error codes, placed in the SOAP error body of an HTTP 500 reply by
// SendErrorResponse.
const int kInvalidAction = 401;
const int kInvalidArguments = 402;
const int kActionFailed = 501;

// Set while this thread is inside a download's report: a stop made from
// there must not end the downloads on this thread.
thread_local int t_report_depth = 0;

// Counts instead of setting a flag, so nested reports on one thread unwind correctly, and the
// destructor lowers the count on every return path of OnStatusChanged.
struct ReportScope {
  ReportScope() { ++t_report_depth; }
  ~ReportScope() { --t_report_depth; }
};

// The session whose downloads this thread starts: a stop of it made from
// there (the application's call inside a report) cannot wait for the start.
thread_local const std::string* t_starting_session = nullptr;

struct StartScope {
  explicit StartScope(const std::string& session_id) : outer(t_starting_session) {
    t_starting_session = &session_id;
  }
  ~StartScope() { t_starting_session = outer; }
  const std::string* outer;
};

// The session number's address part: the device address without its first
// two groups and dots ("192.168.1.23" gives "123"); empty for a text with
// fewer than two dots.
std::string SessionSuffix(const std::string& ip) {
  const std::size_t first = ip.find('.');
  if (first == std::string::npos) return std::string();
  const std::size_t second = ip.find('.', first + 1);
  if (second == std::string::npos) return std::string();
  std::string rest = ip.substr(second + 1);
  // At most one dot is removed here, which is all that an IPv4 address has left at this point:
  // "1.23" becomes "123".
  const std::size_t dot = rest.find('.');
  if (dot != std::string::npos) rest.erase(dot, 1);
  return rest;
}

// Only plain HTTP from the requestor itself: the host the download front end
// would connect to must be the requestor's own address.
bool FromRequestor(const std::string& source_url, const std::string& requestor_ip) {
  // sizeof counts the terminating zero as well, hence the "- 1" for the 7 characters to compare.
  static const char kScheme[] = "http://";
  if (source_url.size() < sizeof kScheme - 1 ||
      ::strncasecmp(source_url.c_str(), kScheme, sizeof kScheme - 1) != 0) {
    return false;
  }
  std::string host, path;
  int port = 0;
  if (!FTDStreamingClient::ParseServerURL(source_url, host, port, path)) return false;
  // The comparison is on text, so a host name is refused even if it resolves to the requestor. The
  // emptiness check keeps an unknown requestor from matching an empty host.
  return !requestor_ip.empty() && host == requestor_ip;
}

// item.progress_percent's next value: received over total in whole percent,
// without overflow for any 64-bit figures (above 100 when more came than
// announced).
std::int64_t Percent(std::int64_t received, std::int64_t total) {
  // Anything beyond the total becomes 101, which OnStatusChanged discards as above 100. For
  // example, 150 of 100 bytes gives 101 and not 150.
  if (received >= total) return received == total ? 100 : 101;
  if (received <= 0) return 0;
  // Up to this total, received * 100 cannot overflow, because received is below total here. Larger
  // totals are divided first: 5 * 10^17 of 10^18 is 5 * 10^17 / 10^16 = 50.
  const std::int64_t kMax = INT64_MAX / 100;
  if (total <= kMax) return received * 100 / total;
  return received / (total / 100);
}

}  // namespace

// The notifier is set through a static call, not on streaming_client_, so the registration belongs
// to the front end as a whole and the destructor has to withdraw it.
FileTransportHandler::FileTransportHandler() { FTDStreamingClient::SetStatusNotifier(this); }

FileTransportHandler::~FileTransportHandler() {
  FTDStreamingClient::SetStatusNotifier(nullptr);
  if (!WaitForStoppers(stopper_wait_limit_)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Download stops still running at the service's end");
  }
}

// The listener is a plain pointer that is not owned here, so it must outlive any call made through
// it. A null pointer is allowed and makes CreateSession refuse new sessions.
void FileTransportHandler::SetRequestListner(RequestListener* listener,
                                             const std::string& download_dir) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listener_ = listener;
  download_dir_ = download_dir;
}

void FileTransportHandler::set_filetransport_service_type(const std::string& value) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  service_type = value;
}

void FileTransportHandler::set_filetransport_control_url(const std::string& value) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  control_url = value;
}

void FileTransportHandler::set_filetransport_event_url(const std::string& value) {
  std::lock_guard<std::mutex> lock(config_mutex_);
  event_url = value;
}

std::string FileTransportHandler::get_filetransport_service_type() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return service_type;
}

std::string FileTransportHandler::event_url_copy() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return event_url;
}

// Hands out the pointer and releases the lock, so application code runs with listener_mutex_ free.
// Callers fetch it again for a later step, because it can be changed in between.
RequestListener* FileTransportHandler::listener() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return listener_;
}

std::string FileTransportHandler::download_dir() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return download_dir_;
}

// Reads the record without locking; callers hold session_mutex_.
SessionInfo FileTransportHandler::FillInfo(const CpSession& session, int status) {
  SessionInfo info;
  // The status travels as a one-character string whose character code is the enum value, not as a
  // digit or a word. GetSessionInfo replaces it with readable text.
  info.status = std::string(1, static_cast<char>(status));
  info.session_id = session.session_id;
  info.sender_friendly_name = session.sender_friendly_name;
  info.message = session.message;
  info.transport_description = session.transport_description;
  info.total_bytes = session.total_bytes;
  info.total_count = session.total_count;
  info.completed_count = session.completed_count;
  return info;
}

// Copies the descriptors themselves, not just the pointers, because later reports go on changing
// the originals under session_mutex_ while the application reads its list without it. Callers hold
// session_mutex_ for the copying.
ItemList FileTransportHandler::CopyItems(const ItemList& items) {
  ItemList copies;
  for (const auto& item : items) copies.push_back(boost::make_shared<ItemDescriptor>(*item));
  return copies;
}

// ---------------------------------------------------------------- actions

int FileTransportHandler::DispatchAction(const int& action_id, const std::string& action_name,
                                         const std::string& requestor_ip,
                                         const std::string& interface_ip,
                                         const Arguments& arguments) {
  (void)interface_ip;
  // The five handlers send their own replies, errors included, and return 0. The initial value
  // therefore survives only for an unknown action name, which is answered with 401 below.
  int result = FTD_INVALID_ACTION;
  if (action_name == filetransport_action_createSession) {
    result = CreateSession(action_id, arguments, requestor_ip);
  } else if (action_name == filetransport_action_transportitem) {
    result = TransportItem(action_id, arguments, requestor_ip);
  } else if (action_name == filetransport_action_transportitems) {
    result = TransportItems(action_id, arguments, requestor_ip);
  } else if (action_name == filetransport_action_closesession) {
    result = CloseSession(action_id, arguments, requestor_ip);
  } else if (action_name == filetransport_action_cancelsession) {
    result = CancelSession(action_id, arguments, requestor_ip);
  }
  if (result == FTD_INVALID_ACTION) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "Invalid Action Received ");
    return SendErrorResponse(action_id, kInvalidAction);
  }
  return result;
}

void FileTransportHandler::GetSessionObject(const Arguments& arguments, CpSession& session) {
  for (const auto& argument : arguments) {
    const std::string& name = argument->name;
    const std::string& value = argument->value;
    if (detail::ContainsIgnoringCase(name, "SenderFriendlyName")) {
      ku::XmlUnescapeValue(value, session.sender_friendly_name);
    } else if (detail::ContainsIgnoringCase(name, "Message")) {
      ku::XmlUnescapeValue(value, session.message);
    } else if (detail::ContainsIgnoringCase(name, "TransportDescription")) {
      ku::XmlUnescapeValue(value, session.transport_description);
    } else if (detail::ContainsIgnoringCase(name, "TotalCount")) {
      int count = 0;
      if (detail::ParseInt32(value, count)) {
        session.total_count = count;
      } else {
        KEL_LOG(FTD, LEVEL_ERROR, "Invalid TotalBytes");
      }
    } else if (detail::ContainsIgnoringCase(name, "TotalBytes")) {
      // Declared as a string: UDA 1.0 has no 64-bit integer.
      if (!detail::ParseSize(value, session.total_bytes)) KEL_LOG(FTD, LEVEL_ERROR, "Invalid TotalBytes");
    }
  }
}

int FileTransportHandler::InsertSession(const Arguments& arguments,
                                        const std::string& requestor_ip, std::string& session_id,
                                        std::int64_t& total_count, std::int64_t& total_bytes) {
  CpSession session;
  GetSessionObject(arguments, session);
  if (session.total_count < 1 || session.total_bytes == 0) return FTD_SESSION_NOT_FOUND;
  total_count = session.total_count;
  total_bytes = session.total_bytes;

  std::string ip;
  if (kel_upnp::network_layer::GetOutgoingIPaddress(requestor_ip, ip) != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "GetOutgoingIPaddress failed!");
  }
  const std::string suffix = SessionSuffix(ip);
  session.requestor_ip = requestor_ip;

  std::unique_lock<std::mutex> lock(session_mutex_);
  // One address must not hold every id: at its bound its oldest idle session
  // makes room. Each pass closes one, so the passes are bounded.
  for (std::vector<std::string> open = SessionsOf(requestor_ip);
       open.size() >= max_sessions_per_requestor_; open = SessionsOf(requestor_ip)) {
    lock.unlock();
    if (!CloseOldestIdleSession(open)) {
      KEL_LOG(FTD, LEVEL_ERROR, "Every session of [%s] is downloading: session refused",
              requestor_ip.c_str());
      return FTD_FAILURE;
    }
    lock.lock();
  }
  // Numbers run 111 to 999 and round again, passing over ids still in use.
  const int numbers = kLastSessionNumber - kFirstSessionNumber + 1;
  for (int tried = 0; tried < numbers; ++tried) {
    const int n = session_counter_;
    session_counter_ = n + 1 > kLastSessionNumber ? kFirstSessionNumber : n + 1;
    const std::string id = std::to_string(n) + suffix;
    if (session_table_.count(id) != 0) continue;
    session.session_id = id;
    session.order = ++session_order_;
    session_id = id;
    session_table_.emplace(id, session);
    return FTD_SUCCESS;
  }
  KEL_LOG(FTD, LEVEL_ERROR, "Every session id is in use");
  return FTD_FAILURE;
}

std::vector<std::string> FileTransportHandler::SessionsOf(const std::string& requestor_ip) const {
  std::vector<std::pair<std::uint64_t, std::string>> open;
  for (const auto& entry : session_table_) {
    // One that is ending is on its way out already.
    if (entry.second.requestor_ip == requestor_ip && !entry.second.ending) {
      open.emplace_back(entry.second.order, entry.first);
    }
  }
  std::sort(open.begin(), open.end());
  std::vector<std::string> ids;
  for (const auto& one : open) ids.push_back(one.second);
  return ids;
}

bool FileTransportHandler::SessionDownloading(const std::string& session_id) {
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(session_id);
    if (found == session_table_.end()) return false;
    if (found->second.starting > 0) return true;
  }
  // The front end keeps a download, running or queued, in its table until
  // it has ended.
  return streaming_client_.HasDownloads(session_id);
}

bool FileTransportHandler::CloseOldestIdleSession(const std::vector<std::string>& oldest_first) {
  for (const std::string& session_id : oldest_first) {
    if (SessionDownloading(session_id)) continue;
    SessionInfo info;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      auto found = session_table_.find(session_id);
      // Ended or ending meanwhile: that made room as well.
      if (found == session_table_.end() || found->second.ending) return true;
      // A start that began meanwhile makes it a downloading one.
      if (found->second.starting > 0) continue;
      found->second.ending = true;
      found->second.stopped = true;
      info = FillInfo(found->second, found->second.status);
    }
    KEL_LOG(FTD, LEVEL_DEBUG, "Closing the oldest idle session [%s] of its sender",
            session_id.c_str());
    StopSessionDownloads(session_id);
    if (RequestListener* application = listener()) application->OnSessionCloseRequest(info);
    std::lock_guard<std::mutex> lock(session_mutex_);
    session_table_.erase(session_id);
    return true;
  }
  return false;
}

// Registers the session, answers with its id, and then asks the application whether to take it.
// The sender learns the decision from an event, READY_FOR_TRANSPORT or CANCELED, and not from the
// reply. Until accepted is set, OfferItems refuses items for this session.
int FileTransportHandler::CreateSession(const int& action_id, const Arguments& arguments,
                                        const std::string& requestor_ip) {
  KEL_LOG(FTD, LEVEL_VERBOSE, "[FileTransportHandler::CreateSession] Begin");
  if (listener() == nullptr) {
    // Nobody can accept it.
    KEL_LOG(FTD, LEVEL_ERROR, "No application listens: session refused");
    SendErrorResponse(action_id, kInvalidArguments);
    return 0;
  }
  std::string session_id;
  std::int64_t total_count = 0;
  std::int64_t total_bytes = 0;
  const int inserted = InsertSession(arguments, requestor_ip, session_id, total_count, total_bytes);
  if (inserted != FTD_SUCCESS) {
    SendErrorResponse(action_id, inserted == FTD_SESSION_NOT_FOUND ? kInvalidArguments
                                                                   : kActionFailed);
    return 0;
  }
  // The id goes out before the application is asked, so a slow decision does not hold up the
  // reply, and the event that follows names an id already sent.
  SendSyncResponse(0, filetransport_action_createSession,
                   {{filetransport_arg_sessionid, session_id}}, action_id);
  KEL_LOG(FTD, LEVEL_VERBOSE, "[FileTransportHandler::CreateSession] sent sync response");

  // Starts as a refusal: a listener that leaves it alone, or one removed since the first check,
  // ends the session.
  bool accept = false;
  RequestListener* application = listener();
  if (application != nullptr) {
    application->OnCreatSessionRequest(
        session_id, static_cast<int>(static_cast<std::uint32_t>(total_count)), total_bytes,
        accept);
  }
  // The table is searched again because the sender may have ended the session, or Stop may have
  // run, while the application was deciding. Such a session is treated as refused.
  if (accept) {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(session_id);
    if (found == session_table_.end() || found->second.ending) {
      accept = false;
    } else {
      found->second.accepted = true;
    }
  }
  if (!accept) {
    // Sent before the erase, because SendTransportEvent takes the sender's address from the
    // record.
    SendTransportEvent(session_id, CANCELED, false);
    std::lock_guard<std::mutex> lock(session_mutex_);
    session_table_.erase(session_id);
    return 0;
  }
  SendTransportEvent(session_id, READY_FOR_TRANSPORT, false);
  KEL_LOG(FTD, LEVEL_DEBUG, "[FileTransportHandler::CreateSession] END, session_id=[%s]",
          session_id.c_str());
  return 0;
}

void FileTransportHandler::GetRequestItems(const Arguments& arguments, std::string& session_id,
                                           ItemList& items) {
  for (const auto& argument : arguments) {
    if (detail::ContainsIgnoringCase(argument->name, "SessionID")) {
      session_id = argument->value;
    } else if (detail::ContainsIgnoringCase(argument->name, "ItemDescriptor")) {
      ParseItemDescriptor(argument->value, items);
    }
  }
}

void FileTransportHandler::ParseItemDescriptor(const std::string& descriptor, ItemList& items) {
  detail::ParseItemDescriptor(descriptor, items);
}

int FileTransportHandler::TransportItem(const int& action_id, const Arguments& arguments,
                                        const std::string& requestor_ip) {
  return OfferItems(action_id, arguments, requestor_ip, filetransport_action_transportitem);
}

int FileTransportHandler::TransportItems(const int& action_id, const Arguments& arguments,
                                         const std::string& requestor_ip) {
  return OfferItems(action_id, arguments, requestor_ip, filetransport_action_transportitems);
}

int FileTransportHandler::OfferItems(const int& action_id, const Arguments& arguments,
                                     const std::string& requestor_ip,
                                     const std::string& action_name) {
  const bool single = action_name == filetransport_action_transportitem;
  std::string session_id;
  ItemList items;
  GetRequestItems(arguments, session_id, items);
  if (single && items.empty()) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "TransportItem with empty items ");
    SendErrorResponse(action_id, kInvalidArguments);
    return 0;
  }

  SessionInfo info;
  ItemList copies;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(session_id);
    // Only its own sender drives a session, and only once the application
    // has taken it.
    const bool usable = found != session_table_.end() && !found->second.ending &&
                        !found->second.stopped && found->second.accepted &&
                        found->second.requestor_ip == requestor_ip;
    if (!usable || items.empty()) {
      KEL_LOG(FTD, LEVEL_VERBOSE, single ? "ValidRequest invalid session"
                                         : "ValidRequest TransportItem Failed ");
    } else {
      CpSession& session = found->second;
      session.items = items;
      info = FillInfo(session, READY_FOR_TRANSPORT);
      copies = CopyItems(items);
    }
  }
  if (info.session_id.empty()) {
    SendErrorResponse(action_id, kInvalidArguments);
    return 0;
  }

  KEL_LOG(FTD, LEVEL_VERBOSE, single ? "Send TransportItem Response"
                                     : "Send TransportItems Response");
  SendSyncResponse(0, action_name, {}, action_id);
  KEL_LOG(FTD, LEVEL_VERBOSE, "sent sync response");

  if (single) SendTransportEvent(session_id, TRANSPORTING, false);
  if (RequestListener* application = listener()) application->OnTransferItemRequest(info, copies);
  if (!single) SendTransportEvent(session_id, TRANSPORTING, false);

  // Each download started reports on its own item from here on.
  const int started = InitiateTransfer(session_id, requestor_ip, items);
  if (started == 0) {
    KEL_LOG(FTD, LEVEL_VERBOSE, single ? "InitiateTransfer Success" : "InitiateTransfer Success ");
    return 0;
  }
  if (started == 2) {
    // Stopped meanwhile: the stop has told the sender.
    KEL_LOG(FTD, LEVEL_VERBOSE, "Session stopped while its items were offered");
    return 0;
  }
  SendTransportEvent(session_id, CANCELED, false);
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(session_id);
    if (found != session_table_.end()) {
      found->second.status = ERROR;
      info = FillInfo(found->second, ERROR);
    } else {
      info.status = std::string(1, static_cast<char>(ERROR));
    }
    copies = CopyItems(items);
  }
  if (RequestListener* application = listener()) {
    application->OnTransferItemError(info, REASON_NOT_STARTED, copies);
  }
  KEL_LOG(FTD, LEVEL_VERBOSE, "InitiateTransfer Failed ");
  return 0;
}

int FileTransportHandler::InitiateTransfer(const std::string& session_id,
                                           const std::string& requestor_ip,
                                           const ItemList& items) {
  const std::string folder = download_dir();
  StartScope scope(session_id);
  bool started = false;
  bool stopped = false;
  ItemList failed;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(session_id);
    if (found != session_table_.end()) ++found->second.starting;
  }
  for (const auto& item : items) {
    std::string source_url, target, name;
    std::int64_t length = 0;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      auto found = session_table_.find(session_id);
      // A stop waits for this call to end before it ends the downloads.
      if (found == session_table_.end() || found->second.stopped) {
        stopped = true;
        break;
      }
      source_url = item->source_url;
      target = item->target;
      name = item->name;
      length = item->length;
    }
    KEL_LOG(FTD, LEVEL_DEBUG, "Initiate transfer success for item, targeturl=[%s]",
            target.c_str());
    int client_id = -1;
    int result = FTD_INVALID_SOURCE_URL;
    if (!FromRequestor(source_url, requestor_ip)) {
      KEL_LOG(FTD, LEVEL_ERROR, "Source URL is not plain HTTP from the sender itself");
    } else {
      result = streaming_client_.StartStreamingClientSession(session_id, source_url, target,
                                                             length, folder, client_id, item);
    }
    if (result != 0) {
      KEL_LOG(FTD, LEVEL_ERROR, "Initiate transfer failed for item %s ", name.c_str());
      failed.push_back(item);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      item->client_id = client_id;
    }
    started = true;
    KEL_LOG(FTD, LEVEL_ERROR, "Initiate transfer success for item %s, client id %d ", name.c_str(),
            client_id);
  }
  SessionInfo info;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(session_id);
    if (found == session_table_.end() || found->second.stopped) stopped = true;
    if (found != session_table_.end()) {
      --found->second.starting;
      info = FillInfo(found->second, ERROR);
    }
  }
  starts_done_.notify_all();
  if (stopped) {
    // A stop from inside one of this call's reports could not wait for it.
    if (started) StopSessionDownloads(session_id);
    return 2;
  }
  if (!started) return 1;
  // The items that could not start end here; the others report themselves.
  if (!failed.empty()) {
    if (RequestListener* application = listener()) {
      application->OnTransferItemError(info, REASON_NOT_STARTED, CopyItems(failed));
    }
  }
  return 0;
}

void FileTransportHandler::WaitForStarts(const std::string& session_id) {
  std::unique_lock<std::mutex> lock(session_mutex_);
  auto found = session_table_.find(session_id);
  if (found == session_table_.end()) return;
  found->second.stopped = true;
  // The thread of a start cannot wait for itself; that start stops what it
  // started when it sees the mark.
  if (t_starting_session != nullptr && *t_starting_session == session_id) return;
  const bool done = starts_done_.wait_for(lock, stopper_wait_limit_, [&] {
    auto session = session_table_.find(session_id);
    return session == session_table_.end() || session->second.starting == 0;
  });
  if (!done) KEL_LOG(FTD, LEVEL_ERROR, "Item starts still under way at the stop");
}

int FileTransportHandler::CloseSession(const int& action_id, const Arguments& arguments,
                                       const std::string& requestor_ip) {
  return EndSession(action_id, arguments, requestor_ip, false);
}

int FileTransportHandler::CancelSession(const int& action_id, const Arguments& arguments,
                                        const std::string& requestor_ip) {
  return EndSession(action_id, arguments, requestor_ip, true);
}

int FileTransportHandler::EndSession(const int& action_id, const Arguments& arguments,
                                     const std::string& requestor_ip, bool cancel) {
  std::string session_id;
  ItemList unused;
  GetRequestItems(arguments, session_id, unused);
  KEL_LOG(FTD, LEVEL_DEBUG,
          cancel ? "CancelSession Action received for session_id [%s]"
                 : "CloseSession Action received for session_id [%s]",
          session_id.c_str());
  SessionInfo info;
  bool found_session = false;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(session_id);
    if (found != session_table_.end() && !found->second.ending &&
        found->second.requestor_ip == requestor_ip) {
      CpSession& session = found->second;
      session.ending = true;
      if (cancel) session.status = ERROR;
      info = FillInfo(session, session.status);
      found_session = true;
    }
  }
  if (!found_session) {
    SendErrorResponse(action_id, kInvalidArguments);
    KEL_LOG(FTD, LEVEL_VERBOSE, cancel ? "CancelSession FAILED. No Session Exists "
                                       : "CloseSession FAILED. No Session Exists ");
    return 0;
  }
  WaitForStarts(session_id);
  StopSessionDownloads(session_id);
  RequestListener* application = listener();
  if (application != nullptr) {
    if (cancel) {
      application->OnSessionCancelRequest(info);
    } else {
      application->OnSessionCloseRequest(info);
    }
  }
  SendResponse(0, cancel ? filetransport_action_cancelsession : filetransport_action_closesession,
               {}, action_id);
  // A close ends the session silently.
  if (cancel) SendTransportEvent(session_id, CANCELED, false);
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    session_table_.erase(session_id);
  }
  KEL_LOG(FTD, LEVEL_VERBOSE, cancel ? "CancelSession Success" : "CloseSession Success ");
  return 0;
}

// ------------------------------------------------ the application's calls

int FileTransportHandler::CancelSession(const std::string& session_id) {
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    if (session_table_.count(session_id) == 0) {
      KEL_LOG(FTD, LEVEL_VERBOSE, "CancelSession FAILED. No Session Exists ");
      return FTD_FAILURE;
    }
  }
  WaitForStarts(session_id);
  StopSessionDownloads(session_id);
  SendTransportEvent(session_id, CANCELED, false);
  KEL_LOG(FTD, LEVEL_VERBOSE, "CancelSession Success");
  return FTD_SUCCESS;
}

void FileTransportHandler::Stop() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    for (auto& entry : session_table_) {
      entry.second.ending = true;
      ids.push_back(entry.first);
    }
  }
  for (const std::string& id : ids) {
    WaitForStarts(id);
    StopSessionDownloads(id);
    SendTransportEvent(id, CANCELED, false);
  }
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    session_table_.clear();
  }
  events_.Clear();
  // From inside a report the stoppers may need this thread to return first.
  if (t_report_depth == 0 && !WaitForStoppers(stopper_wait_limit_)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Download stops still running after the stop");
  }
}

int FileTransportHandler::GetServerPort(int& port) {
  port = streaming_client_.port();
  return 0;
}

// For an unknown id both outputs stay untouched. Otherwise out is overwritten, while the items are
// appended to whatever out_items already holds.
int FileTransportHandler::GetSessionInfo(const std::string& session_id, SessionInfo& out,
                                         ItemList& out_items) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  auto found = session_table_.find(session_id);
  if (found == session_table_.end()) {
    KEL_LOG(FTD, LEVEL_DEBUG,
            "FileTransportHandler::GetSessionInfo, ERROR, not found!! session_id=[%s]",
            session_id.c_str());
    return FTD_SESSION_NOT_FOUND;
  }
  // NONE is a placeholder; the next call overwrites status with the text for the stored state.
  out = FillInfo(found->second, NONE);
  GetTransferStatus(found->second.status, out.status);
  ItemList copies = CopyItems(found->second.items);
  out_items.splice(out_items.end(), copies);
  return FTD_SUCCESS;
}

// ---------------------------------------------------------- download stops

void FileTransportHandler::StopDownloadsNow(FTDStreamingClient& client,
                                            const std::string& session_id) {
  // The front end ends one download per call.
  if (client.StopStreamingClientSession(session_id) != 0) {
    KEL_LOG(FTD, LEVEL_VERBOSE,
            "StopStreamingClientSession failed, no transfer active for canelled session");
    return;
  }
  // Repeats until the front end reports failure, which means that no download of this session is
  // left. Two running downloads take two successful calls and a third that fails.
  while (client.StopStreamingClientSession(session_id) == 0) {
  }
}

void FileTransportHandler::StopSessionDownloads(const std::string& session_id) {
  // Its waiting downloads go first: a place the stop frees must not go to one
  // of them.
  streaming_client_.DropWaiting(session_id);
  if (t_report_depth == 0) {
    StopDownloadsNow(streaming_client_, session_id);
    return;
  }
  // This thread may be the one delivering a download's data or its end: the
  // stop, which waits for the download's threads, runs on a stopper instead.
  {
    std::lock_guard<std::mutex> lock(stopper_mutex_);
    ++stoppers_;
  }
  try {
    std::thread([this, session_id] {
      StopDownloadsNow(streaming_client_, session_id);
      std::lock_guard<std::mutex> lock(stopper_mutex_);
      --stoppers_;
      stoppers_done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    KEL_LOG(FTD, LEVEL_ERROR, "Download stop helper could not be started");
    std::lock_guard<std::mutex> lock(stopper_mutex_);
    --stoppers_;
    stoppers_done_.notify_all();
  }
}

bool FileTransportHandler::WaitForStoppers(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(stopper_mutex_);
  return stoppers_done_.wait_for(lock, limit, [this] { return stoppers_ == 0; });
}

// ---------------------------------------------------------------- answers

int FileTransportHandler::SendSyncResponse(int code, const std::string& action_name,
                                           const std::vector<stSoapArgument>& arguments,
                                           const int& action_id) {
  return Answer(code, action_name, arguments, action_id, true);
}

int FileTransportHandler::SendResponse(int code, const std::string& action_name,
                                       const std::vector<stSoapArgument>& arguments,
                                       const int& action_id) {
  return Answer(code, action_name, arguments, action_id, false);
}

// Common end of both response forms: a nonzero code becomes an error reply, and zero becomes an
// HTTP 200 with the generated body. If the body cannot be built, nothing is sent and the caller
// gets FTD_SOAP_BODY_FAILED.
int FileTransportHandler::Answer(int code, const std::string& action_name,
                                 const std::vector<stSoapArgument>& arguments,
                                 const int& action_id, bool sync) {
  if (code != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "Invalid Input Argument in request!");
    return SendErrorResponse(action_id, code);
  }
  std::string body;
  if (!GenerateSOAPResponseBody(get_filetransport_service_type(), action_name, arguments, body)) {
    KEL_LOG(FTD, LEVEL_ERROR, "GenerateSOAPErrorBody Failed!!");
    return FTD_SOAP_BODY_FAILED;
  }
  if (sync) return cc::SendSyncActionResponse(200, "", body, action_id);
  // Only this form logs a failed send here; the sync result goes back to the caller unlogged.
  const int result = cc::SendActionResponse(200, "", body, action_id);
  if (result != 0) KEL_LOG(FTD, LEVEL_ERROR, "SendActionResponse failed!");
  return result;
}

int FileTransportHandler::SendErrorResponse(const int& action_id, int code) {
  std::string body;
  // Codes from 699 up take the 7XX service kind. The codes 401, 402 and 501 used in the action
  // handlers take the generic one.
  if (!GenerateSOAPErrorBody(code > 698 ? FTD_SERVICE_7XX : FTD_SERVICE_GENERIC, code, body)) {
    KEL_LOG(FTD, LEVEL_ERROR, "GenerateSOAPErrorBody Failed!!");
    return FTD_SOAP_BODY_FAILED;
  }
  return cc::SendActionResponse(500, "", body, action_id);
}

// ----------------------------------------------------------------- events

int FileTransportHandler::SendTransportEvent(const std::string& session_id,
                                             const FTTransferStatus& status, const bool& sync) {
  KEL_LOG(FTD, LEVEL_DEBUG, "Notifying Status %d for session %s", static_cast<int>(status),
          session_id.c_str());
  std::string text;
  GetTransferStatus(status, text);
  std::string body;
  if (!GenerateSOAPEventMessage({{filetransport_sv_transportstatus, session_id + ":" + text}},
                                body)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Can't generate soap event message");
    return FTD_FAILURE;
  }
  std::string requestor_ip;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(session_id);
    if (found == session_table_.end()) {
      KEL_LOG(FTD, LEVEL_DEBUG, "Session id %s not found !!", session_id.c_str());
      return FTD_FAILURE;
    }
    found->second.status = status;
    requestor_ip = found->second.requestor_ip;
  }
  return events_.Send(requestor_ip, body, event_url_copy(), sync);
}

int FileTransportHandler::DispatchInitialEvent(const std::string& ip, const int& port,
                                               const std::string& sid,
                                               const std::string& callback) {
  KEL_LOG(FTD, LEVEL_VERBOSE, "DispatchInitialEvent Begin");
  std::string body;
  if (!GenerateSOAPEventMessage({{filetransport_sv_transportstatus, ""}}, body)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Event Message Creation Failed!");
    return FTD_SOAP_BODY_FAILED;
  }
  KEL_LOG(FTD, LEVEL_VERBOSE, "DispatchInitialEvent sending event");
  return events_.DispatchInitialEvent(ip, port, sid, callback, body, event_url_copy());
}

void FileTransportHandler::OnSubscriptionAccepted(const std::string& ip, const int& port,
                                                  const std::string& sid,
                                                  const std::string& callback) {
  events_.TakeEntry(ip, port, sid, callback);
}

void FileTransportHandler::OnDownloadReport(const DownloadReport& report) {
  RequestListener* application = listener();
  if (application == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "Listener is empty !!");
    return;
  }
  if (!report.item) {
    // Not one of this service's items: nothing to tell anybody.
    KEL_LOG(FTD, LEVEL_ERROR, "Critical error .. no item found in this session !!");
    return;
  }
  ReportScope scope;
  switch (report.status) {
    case ERROR:
      ReportError(report, application);
      return;
    case TRANSPORTING:
      ReportProgress(report, application);
      return;
    case FINISHED:
      ReportFinish(report, application);
      return;
    default:
      SendTransportEvent(report.session_id, report.status, false);
      return;
  }
}

bool FileTransportHandler::TakeFinal(const DownloadReport& report, SessionInfo& info,
                                     ItemList& own) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  // What was actually written: an item announced without a Length has a
  // total of 0.
  ItemDescriptor& item = *report.item;
  item.received_bytes = report.received;
  if (report.status == FINISHED) item.target = report.file_path;
  auto found = session_table_.find(report.session_id);
  if (found == session_table_.end()) return false;
  CpSession& session = found->second;
  if (report.status == FINISHED) {
    ++session.completed_count;
    info = FillInfo(session, session.status);
  } else {
    session.status = ERROR;
    info = FillInfo(session, ERROR);
  }
  own = CopyItems({report.item});
  return true;
}

void FileTransportHandler::ReportError(const DownloadReport& report,
                                       RequestListener* application) {
  SessionInfo info;
  ItemList own;
  const bool existed = TakeFinal(report, info, own);
  SendTransportEvent(report.session_id, ERROR, false);
  if (existed) application->OnTransferItemError(info, report.reason, own);
}

void FileTransportHandler::ReportProgress(const DownloadReport& report,
                                          RequestListener* application) {
  SessionInfo info;
  ItemList own;
  std::int16_t percent = -1;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(report.session_id);
    if (found == session_table_.end()) {
      KEL_LOG(FTD, LEVEL_DEBUG, "Critical error .. Cant find session info for session id %s !!",
              report.session_id.c_str());
      return;
    }
    ItemDescriptor& item = *report.item;
    KEL_LOG(FTD, LEVEL_DEBUG, "item found %s client id %d !!", item.name.c_str(),
            report.client_id);
    if (!report.started) {
      // Only a rise of the whole-number percentage is told.
      item.received_bytes = report.received;
      const std::int64_t next = report.total > 0 ? Percent(report.received, report.total)
                                                 : item.progress_percent + 1;
      if (next <= item.progress_percent || next > 100) return;
      percent = static_cast<std::int16_t>(next);
      item.progress_percent = percent;
      if (!report.file_path.empty()) item.target = report.file_path;
      found->second.status = TRANSPORTING;
    }
    info = FillInfo(found->second, TRANSPORTING);
    own = CopyItems({report.item});
  }
  if (!report.started) {
    KEL_LOG(FTD, LEVEL_DEBUG, "Transfer Update called for %d ", static_cast<int>(percent));
  }
  application->OnTransferItemProgress(info, own);
}

void FileTransportHandler::ReportFinish(const DownloadReport& report,
                                        RequestListener* application) {
  KEL_LOG(FTD, LEVEL_DEBUG, "Transfer completed for session id %s !!", report.session_id.c_str());
  SessionInfo info;
  ItemList own;
  const bool existed = TakeFinal(report, info, own);
  // On the download's own completion thread, its place already free: a
  // receiver that is slow to answer delays nobody else.
  SendTransportEvent(report.session_id, FINISHED, true);
  if (existed) application->OnTransferItemFinish(info, own);
  std::this_thread::sleep_for(ready_delay_);
  SendTransportEvent(report.session_id, READY_FOR_TRANSPORT, false);
}

}  // namespace ftd
}  // namespace filesharedevice
