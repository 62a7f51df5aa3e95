#include "filetransfer/file_transport_handler.h"

#include <strings.h>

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

const std::string filetransport_action_createSession = "CreateSession";
const std::string filetransport_action_transportitem = "TransportItem";
const std::string filetransport_action_transportitems = "TransportItems";
const std::string filetransport_action_closesession = "CloseSession";
const std::string filetransport_action_cancelsession = "CancelSession";
const std::string filetransport_sv_transportstatus = "TransportStatus";
const std::string filetransport_arg_sessionid = "SessionID";

std::chrono::milliseconds FileTransportHandler::ready_delay_{200};
std::chrono::milliseconds FileTransportHandler::helper_wait_limit_{10000};
constexpr int FileTransportHandler::kFirstSessionNumber;
constexpr int FileTransportHandler::kLastSessionNumber;

namespace {

const int kInvalidAction = 401;
const int kInvalidArguments = 402;
const int kActionFailed = 501;

// How long a download's first report waits for its start to record its id.
constexpr std::chrono::seconds kIdWaitLimit{10};

// Set while this thread is inside a download's report: a stop made from
// there must not end the downloads on this thread.
thread_local int t_report_depth = 0;

struct ReportScope {
  ReportScope() { ++t_report_depth; }
  ~ReportScope() { --t_report_depth; }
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
  const std::size_t dot = rest.find('.');
  if (dot != std::string::npos) rest.erase(dot, 1);
  return rest;
}

// Only plain HTTP from the requestor itself: the host the download front end
// would connect to must be the requestor's own address.
bool FromRequestor(const std::string& source_url, const std::string& requestor_ip) {
  static const char kScheme[] = "http://";
  if (source_url.size() < sizeof kScheme - 1 ||
      ::strncasecmp(source_url.c_str(), kScheme, sizeof kScheme - 1) != 0) {
    return false;
  }
  std::string host, path;
  int port = 0;
  if (!FTDStreamingClient::ParseServerURL(source_url, host, port, path)) return false;
  return !requestor_ip.empty() && host == requestor_ip;
}

// item.progress_percent's next value: received over total in whole percent,
// without overflow for any 64-bit figures (above 100 when more came than
// announced).
std::int64_t Percent(std::int64_t received, std::int64_t total) {
  if (received >= total) return received == total ? 100 : 101;
  if (received <= 0) return 0;
  const std::int64_t kMax = INT64_MAX / 100;
  if (total <= kMax) return received * 100 / total;
  return received / (total / 100);
}

}  // namespace

FileTransportHandler::FileTransportHandler() { FTDStreamingClient::SetStatusNotifier(this); }

FileTransportHandler::~FileTransportHandler() {
  FTDStreamingClient::SetStatusNotifier(nullptr);
  if (!WaitForHelpers(helper_wait_limit_)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Download stops still running at the service's end");
  }
}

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

RequestListener* FileTransportHandler::listener() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return listener_;
}

std::string FileTransportHandler::download_dir() {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  return download_dir_;
}

SessionInfo FileTransportHandler::FillInfo(const CpSession& session, int status) {
  SessionInfo info;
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

  std::lock_guard<std::mutex> lock(session_mutex_);
  // Numbers run 111 to 999 and round again, passing over ids still in use.
  const int numbers = kLastSessionNumber - kFirstSessionNumber + 1;
  for (int tried = 0; tried < numbers; ++tried) {
    const int n = session_counter_;
    session_counter_ = n + 1 > kLastSessionNumber ? kFirstSessionNumber : n + 1;
    const std::string id = std::to_string(n) + suffix;
    if (session_table_.count(id) != 0) continue;
    session.session_id = id;
    session_id = id;
    session_table_.emplace(id, session);
    return FTD_SUCCESS;
  }
  KEL_LOG(FTD, LEVEL_ERROR, "Every session id is in use");
  return FTD_FAILURE;
}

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
  SendSyncResponse(0, filetransport_action_createSession,
                   {{filetransport_arg_sessionid, session_id}}, action_id);
  KEL_LOG(FTD, LEVEL_VERBOSE, "[FileTransportHandler::CreateSession] sent sync response");

  bool accept = false;
  RequestListener* application = listener();
  if (application != nullptr) {
    application->OnCreatSessionRequest(
        session_id, static_cast<int>(static_cast<std::uint32_t>(total_count)), total_bytes,
        accept);
  }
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
                        found->second.accepted && found->second.requestor_ip == requestor_ip;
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

  if (InitiateTransfer(session_id, requestor_ip, items) == 0) {
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      auto found = session_table_.find(session_id);
      if (found != session_table_.end()) {
        info = FillInfo(found->second, TRANSPORTING);
        copies = CopyItems(items);
      }
    }
    if (RequestListener* application = listener()) application->OnTransferItemProgress(info, copies);
    KEL_LOG(FTD, LEVEL_VERBOSE, single ? "InitiateTransfer Success" : "InitiateTransfer Success ");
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
  bool started = false;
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
                                                             length, folder, client_id);
    }
    if (result != 0) {
      KEL_LOG(FTD, LEVEL_ERROR, "Initiate transfer failed for item %s ", name.c_str());
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      item->client_id = client_id;
    }
    ids_recorded_.notify_all();
    started = true;
    KEL_LOG(FTD, LEVEL_ERROR, "Initiate transfer success for item %s, client id %d ", name.c_str(),
            client_id);
  }
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    auto found = session_table_.find(session_id);
    ended = found == session_table_.end() || found->second.ending;
    if (found != session_table_.end()) --found->second.starting;
  }
  ids_recorded_.notify_all();
  if (!started) return 1;
  // A close, cancel or stop that ran meanwhile may have missed these.
  if (ended) StopSessionDownloads(session_id);
  return 0;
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
    StopSessionDownloads(id);
    SendTransportEvent(id, CANCELED, false);
  }
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    session_table_.clear();
  }
  events_.Clear();
  // From inside a report the helpers may need this thread to return first.
  if (t_report_depth == 0 && !WaitForHelpers(helper_wait_limit_)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Download stops still running after the stop");
  }
}

int FileTransportHandler::GetServerPort(int& port) {
  port = streaming_client_.port();
  return 0;
}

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
  while (client.StopStreamingClientSession(session_id) == 0) {
  }
}

void FileTransportHandler::StopSessionDownloads(const std::string& session_id) {
  if (t_report_depth == 0) {
    StopDownloadsNow(streaming_client_, session_id);
    return;
  }
  // This thread may be the one delivering a download's data or its end: the
  // stop, which waits for the download's threads, runs on a helper instead.
  {
    std::lock_guard<std::mutex> lock(helper_mutex_);
    ++helpers_;
  }
  try {
    std::thread([this, session_id] {
      StopDownloadsNow(streaming_client_, session_id);
      std::lock_guard<std::mutex> lock(helper_mutex_);
      --helpers_;
      helpers_done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    KEL_LOG(FTD, LEVEL_ERROR, "Download stop helper could not be started");
    std::lock_guard<std::mutex> lock(helper_mutex_);
    --helpers_;
    helpers_done_.notify_all();
  }
}

bool FileTransportHandler::WaitForHelpers(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(helper_mutex_);
  return helpers_done_.wait_for(lock, limit, [this] { return helpers_ == 0; });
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
  const int result = cc::SendActionResponse(200, "", body, action_id);
  if (result != 0) KEL_LOG(FTD, LEVEL_ERROR, "SendActionResponse failed!");
  return result;
}

int FileTransportHandler::SendErrorResponse(const int& action_id, int code) {
  std::string body;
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

void FileTransportHandler::OnStatusChanged(std::string& session_id, FTTransferStatus status,
                                           int reason, int client_id) {
  RequestListener* application = listener();
  if (application == nullptr) {
    KEL_LOG(FTD, LEVEL_ERROR, "Listener is empty !!");
    return;
  }
  ReportScope scope;
  if (status == ERROR) {
    SessionInfo info;
    ItemList copies;
    bool existed = false;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      auto found = session_table_.find(session_id);
      if (found != session_table_.end()) {
        found->second.status = ERROR;
        info = FillInfo(found->second, ERROR);
        copies = CopyItems(found->second.items);
        existed = true;
      }
    }
    SendTransportEvent(session_id, ERROR, false);
    if (existed) application->OnTransferItemError(info, reason, copies);
    return;
  }
  if (status != TRANSPORTING && status != FINISHED) {
    SendTransportEvent(session_id, status, false);
    return;
  }

  // Each download's report lands on its own item.
  boost::shared_ptr<ItemDescriptor> item;
  {
    std::unique_lock<std::mutex> lock(session_mutex_);
    // A download may report before its start has recorded its id on the item.
    const auto deadline = std::chrono::steady_clock::now() + kIdWaitLimit;
    for (;;) {
      auto found = session_table_.find(session_id);
      if (found == session_table_.end()) {
        KEL_LOG(FTD, LEVEL_DEBUG,
                "Critical error .. Cant find session info for session id %s !!",
                session_id.c_str());
        return;
      }
      for (const auto& candidate : found->second.items) {
        if (candidate->client_id == client_id) {
          item = candidate;
          break;
        }
      }
      if (item || found->second.starting == 0 ||
          ids_recorded_.wait_until(lock, deadline) == std::cv_status::timeout) {
        break;
      }
    }
    if (!item) {
      KEL_LOG(FTD, LEVEL_ERROR, "Critical error .. no item found in this session !!");
      return;
    }
    KEL_LOG(FTD, LEVEL_DEBUG, "item found %s client id %d !!", item->name.c_str(),
            item->client_id);
  }
  std::int64_t received = 0;
  std::int64_t total = 0;
  std::string file_path;
  streaming_client_.GetTransferProgress(client_id, received, total, file_path);

  SessionInfo info;
  ItemList copies;
  if (status == TRANSPORTING) {
    std::int16_t percent = 0;
    {
      std::lock_guard<std::mutex> lock(session_mutex_);
      item->received_bytes = received;
      const std::int64_t next = total > 0 ? Percent(received, total) : item->progress_percent + 1;
      if (next <= item->progress_percent || next > 100) return;
      percent = static_cast<std::int16_t>(next);
      item->progress_percent = percent;
      item->target = file_path;
      auto found = session_table_.find(session_id);
      if (found == session_table_.end()) return;
      found->second.status = TRANSPORTING;
      info = FillInfo(found->second, TRANSPORTING);
      copies = CopyItems(found->second.items);
    }
    KEL_LOG(FTD, LEVEL_DEBUG, "Transfer Update called for %d ", static_cast<int>(percent));
    application->OnTransferItemProgress(info, copies);
    return;
  }

  KEL_LOG(FTD, LEVEL_DEBUG, "Transfer completed for session id %s !!", session_id.c_str());
  bool existed = false;
  {
    std::lock_guard<std::mutex> lock(session_mutex_);
    // What actually arrived: an item announced without a Length has a total of 0.
    item->received_bytes = received;
    item->target = file_path;
    auto found = session_table_.find(session_id);
    if (found != session_table_.end()) {
      ++found->second.completed_count;
      info = FillInfo(found->second, found->second.status);
      copies = CopyItems(found->second.items);
      existed = true;
    }
  }
  SendTransportEvent(session_id, FINISHED, true);
  if (existed) application->OnTransferItemFinish(info, copies);
  std::this_thread::sleep_for(ready_delay_);
  SendTransportEvent(session_id, READY_FOR_TRANSPORT, false);
}

}  // namespace ftd
}  // namespace filesharedevice
