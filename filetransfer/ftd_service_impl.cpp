#include "filetransfer/ftd_service_impl.h"

#include <memory>

#include "discovery/cd_discovery.h"
#include "filetransfer/detail/text_match.h"
#include "filetransfer/file_transport_handler.h"
#include "filetransfer/ftd_streaming_client.h"
#include "filetransfer/soap_bodies.h"
#include "log/kel_log.h"
#include "streaming/streaming_api.h"
#include "utils/file_reader.h"
#include "utils/string_utils.h"
#include "utils/xml_escape.h"

namespace filesharedevice {
namespace ftd {

namespace cdc = kel_upnp::cd_control;
namespace cdd = kel_upnp::cd_discovery;
namespace utils = kel_upnp::utils;
using kel_utils::log::DMR;
using kel_utils::log::FTD;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using utils::NodeXml;
using utils::XmlParser;

kel_upnp::utils::InstanceSlot<FTDServiceImpl> FTDServiceImpl::instance_;

namespace {

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// Owns the record the cursor hands out, so that every path frees it.
class NodeRecord {
 public:
  NodeRecord() = default;
  ~NodeRecord() { utils::XmlParserFreeNode(node_); }
  NodeRecord(const NodeRecord&) = delete;
  NodeRecord& operator=(const NodeRecord&) = delete;
  // Frees the record held so far and hands out the slot for the next one.
  NodeXml*& Next() {
    // A pointer obtained earlier from get() is dead after this call, so a record must be used up
    // before the cursor moves on.
    utils::XmlParserFreeNode(node_);
    node_ = nullptr;
    return node_;
  }
  NodeXml* get() const { return node_; }

 private:
  NodeXml* node_ = nullptr;
};

// Calls visit(child) for each child element of the element under the cursor
// until it returns false, then puts the cursor back on that element. False
// when a visit did.
template <typename Visit>
bool WalkChildren(XmlParser& parser, Visit visit) {
  NodeRecord child;
  bool result = true;
  // Visits may walk deeper themselves: the nested walk puts the cursor back on the child, and the
  // step to the next sibling starts from there.
  for (bool more = utils::XmlParserGetChildNode(parser, child.Next()); more;
       more = utils::XmlParserGetNextNode(parser, child.Next())) {
    if (!visit(*child.get())) {
      result = false;
      break;
    }
  }
  // Needed after an early stop as well, because the cursor then still stands on the child that
  // ended the walk.
  utils::XmlParserStepBackToParentNode(parser);
  return result;
}

// An element's text as the description gives it, without surrounding blanks.
std::string TextOf(const NodeXml& node) {
  std::string text = node.value;
  // Trims the copy; the parser's record stays as it was. Line breaks around a URL in the
  // description would otherwise end up in the registered path.
  utils::StringUtils::TrimString(text);
  return text;
}

}  // namespace

FTDServiceImpl::FTDServiceImpl(FileTransportHandler& handler) : handler_(handler) {}

FTDServiceImpl* FTDServiceImpl::GetInstance() {
  return instance_.Get([] { return new FTDServiceImpl(file_transport_handler()); });
}

void FTDServiceImpl::DestroyInstance() { delete instance_.Take(); }

FTDServiceImpl* FTDServiceImpl::FindInstance() { return instance_.Find(); }

// Static so that the listeners, which are called without an instance, reach the same handler as
// the members do.
FileTransportHandler& FTDServiceImpl::file_transport_handler() {
  // Built on first use, so it never runs before the statics it relies on.
  static FileTransportHandler handler;
  return handler;
}

int FTDServiceImpl::Initialize(const std::string& xml_dir, const std::string& description_uri) {
  if (!ParseDeviceDescriptionFile(xml_dir)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Error ParseDeviceDescriptionFile Failed!!");
    return FTD_INVALID_DESCRIPTION;
  }
  if (service_type_.empty() || control_url_.empty() || event_url_.empty()) {
    KEL_LOG(FTD, LEVEL_ERROR, "Error CMS Service Info incomplete in DDD File!!");
    return FTD_INVALID_DESCRIPTION;
  }
  xml_file_path_ = xml_dir;
  description_uri_ = description_uri;
  if (!description_uri_.empty() && description_uri_.front() == '/') description_uri_.erase(0, 1);
  if (description_uri_.empty() || description_uri_.back() != '/') description_uri_ += '/';
  MakeAbsoluteURLs();

  handler_.set_filetransport_service_type(service_type_);
  handler_.set_filetransport_control_url(control_url_);
  handler_.set_filetransport_event_url(event_url_);

  // Initialising again re-reads the description but keeps the one reference.
  if (holds_streaming_) return FTD_SUCCESS;
  const int result = kel_upnp::streaming::InitializeStreamingManager();
  if (result != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "InitializeStreamingManager Failed!!");
    return result;
  }
  holds_streaming_ = true;
  return FTD_SUCCESS;
}

int FTDServiceImpl::Terminate() {
  // Each download ends on a completion thread of its own, the last one 200 ms
  // after its FINISHED event; none may outlive the service.
  if (!FTDStreamingClient::WaitForCompletions(FTDStreamingClient::kCompletionWaitLimit)) {
    KEL_LOG(FTD, LEVEL_ERROR, "Download completions still running at terminate");
  }
  // A reference never taken is not dropped: it would be someone else's.
  if (!holds_streaming_) return FTD_SUCCESS;
  // Cleared before the call, so a second Terminate does not release again even if this release
  // fails.
  holds_streaming_ = false;
  const int result = kel_upnp::streaming::TerminateStreamingManager();
  if (result != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "TerminateStreamingManager` Failed!!");
  }
  return result;
}

void FTDServiceImpl::ForgetService() {
  service_type_.clear();
  control_url_.clear();
  event_url_.clear();
}

bool FTDServiceImpl::ParseDeviceDescriptionFile(const std::string& xml_dir) {
  // What an earlier description named does not outlive a failed read.
  ForgetService();
  if (xml_dir.empty()) return false;
  char* raw = nullptr;
  if (utils::ReadFileUTF8(xml_dir + "/" + kDescriptionFileName, &raw) != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "Failed to Open Description File!");
    return false;
  }
  // Takes over the array the reader allocated and frees it on return; the parse below works on a
  // string copy.
  const std::unique_ptr<char[]> text(raw);
  return ParseDeviceDescription(text.get());
}

bool FTDServiceImpl::ParseDeviceDescription(const std::string& text) {
  // Repeated here so that a direct call with a text also starts from empty values.
  ForgetService();
  XmlParser parser;
  bool parsed = false;
  // Success is 1 for this call, while the file reader above reports it as 0.
  if (utils::XmlParserGetDomMA(text, parser) != 1) {
    KEL_LOG(FTD, LEVEL_ERROR, "Device Descriptoin Document is not valid xml!");
  } else {
    // Declared in the inner block so that the root record is freed before the parser is destroyed.
    NodeRecord root;
    if (!utils::XmlParserGetFirstNode(parser, root.Next())) {
      KEL_LOG(FTD, LEVEL_ERROR, "Root node not found in Device Descriptoin Document!");
    } else {
      parsed = ParseDeviceInformation(parser);
    }
  }
  utils::XmlParserDestroy(parser);
  return parsed;
}

// Goes from the root through its device elements to their serviceList and leaves the services to
// ParseServiceInformation. Names match when they contain the word, so a namespace prefix such as
// "x:device" does no harm. A missing device or list is no failure here; it shows up as empty
// fields in Initialize.
bool FTDServiceImpl::ParseDeviceInformation(XmlParser& parser) {
  bool any_child = false;
  const bool walked = WalkChildren(parser, [&](const NodeXml& child) {
    // A walk over no children returns true as well, so an empty root has to be noticed separately.
    any_child = true;
    if (!Contains(child.name, "device")) return true;
    return WalkChildren(parser, [&](const NodeXml& inner) {
      if (!Contains(inner.name, "serviceList")) return true;
      NodeRecord first;
      bool ok = true;
      // Enters the list by its first child only, because the callee moves through the siblings
      // itself. The step back then returns to the list, where the surrounding walk goes on.
      if (utils::XmlParserGetChildNode(parser, first.Next())) {
        NodeXml* node = first.get();
        ok = ParseServiceInformation(parser, node);
      }
      utils::XmlParserStepBackToParentNode(parser);
      return ok;
    });
  });
  if (!any_child) {
    KEL_LOG(FTD, LEVEL_ERROR, "Invalid Xml in Device Description Document [1]!");
    return false;
  }
  return walked;
}

bool FTDServiceImpl::ParseServiceInformation(XmlParser& parser, NodeXml*& node) {
  // The cursor stands on `node`; the walk goes on over its later siblings.
  NodeRecord sibling;
  for (const NodeXml* current = node; current != nullptr;) {
    if (current->name.compare(0, 7, "service") == 0) {
      // Type and URLs are taken together from the one FileTransport service
      // element, whatever other services stand before or after it.
      std::string type, control, event;
      bool file_transport = false;
      WalkChildren(parser, [&](const NodeXml& child) {
        if (detail::ContainsIgnoringCase(child.name, "serviceType")) {
          if (detail::ContainsIgnoringCase(child.value, ":FileTransport:")) {
            type = TextOf(child);
            file_transport = true;
          }
        } else if (detail::ContainsIgnoringCase(child.name, "controlURL")) {
          control = TextOf(child);
        } else if (detail::ContainsIgnoringCase(child.name, "eventSubURL")) {
          event = TextOf(child);
        }
        return true;
      });
      if (file_transport) {
        service_type_ = type;
        control_url_ = control;
        event_url_ = event;
      }
    }
    current = utils::XmlParserGetNextNode(parser, sibling.Next()) ? sibling.get() : nullptr;
  }
  return true;
}

// Puts the description's path before relative URLs: with "dev/desc/" the URL "control" becomes
// "/dev/desc/control", while "/control" stays as it is. Running it twice changes nothing, as the
// results begin with a slash.
void FTDServiceImpl::MakeAbsoluteURLs() {
  std::string base = description_uri_;
  if (base.empty() || base.front() != '/') base.insert(0, 1, '/');
  for (std::string* url : {&control_url_, &event_url_}) {
    if (!url->empty() && url->front() == '/') continue;
    *url = base.back() == '/' ? base + *url : base + "/" + *url;
  }
}

int FTDServiceImpl::Start(RequestListener* listener, const std::string& download_dir) {
  KEL_LOG(FTD, LEVEL_VERBOSE, "FTDServiceImpl Start");
  KEL_LOG(FTD, LEVEL_DEBUG, "xml_file_path: %s  description_uri: %s", xml_file_path_.c_str(),
          description_uri_.c_str());
  KEL_LOG(FTD, LEVEL_DEBUG, "ft_service_info.event_url: %s ft_service_info.control_url: %s",
          event_url_.c_str(), control_url_.c_str());

  cdd::RegisteredDeviceInfo info;
  int result = cdd::RegisterDevice(xml_file_path_, description_uri_, info);
  if (result != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "CD Discovery Device registration failed!");
    return result;
  }
  handler_id_ = info.handler_id;
  udn_ = info.udn;

  // A failed start unregisters again, so that the next start can register.
  if (RegisterCDControlCallbacks() != 0) {
    cdd::UnRegisterDevice(handler_id_);
    handler_id_ = 0;
    return FTD_CONTROL_REGISTRATION_FAILED;
  }
  result = cdd::StartDevice(udn_);
  if (result != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "CD Discovery Device registration failed!");
    UnregisterCDControlCallbacks();
    cdd::UnRegisterDevice(handler_id_);
    handler_id_ = 0;
    return result;
  }
  KEL_LOG(FTD, LEVEL_ERROR, "CD Discovery Device has been registered with handler id = %d",
          handler_id_);
  KEL_LOG(FTD, LEVEL_ERROR, "[FTDServiceImpl::Start] CD Discovery Device registration success!");
  handler_.SetRequestListner(listener, download_dir);
  return FTD_SUCCESS;
}

int FTDServiceImpl::RegisterCDControlCallbacks() {
  KEL_LOG(FTD, LEVEL_DEBUG,
          "Updated file_transport_service_info.event_url: %s  "
          "file_transport_service_info.control_url: %s",
          event_url_.c_str(), control_url_.c_str());
  if (!cdc::AddActionRequestHandler(udn_, control_url_, service_type_, FTDActionRequestListener)) {
    KEL_LOG(FTD, LEVEL_ERROR,
            "Error: AddActionRequestHandler failded for File Transfer Service !");
    return FTD_CONTROL_REGISTRATION_FAILED;
  }
  if (!cdc::RegisterServiceForSubscribe(udn_, event_url_, service_type_, FTDSubscribeListener,
                                        FTDSubscriptionAccepted)) {
    KEL_LOG(FTD, LEVEL_ERROR,
            "Error: RegisterServiceForSubscribe failded for File Transfer Service !");
    if (!cdc::RemoveActionRequestHandler(control_url_)) {
      KEL_LOG(FTD, LEVEL_ERROR,
              "Error: RemoveActionRequestHandler failed for File Transfer Service !");
    }
    return FTD_CONTROL_REGISTRATION_FAILED;
  }
  return FTD_SUCCESS;
}

// A failure is logged and the second removal is still tried, since the caller is shutting down and
// cannot do more.
void FTDServiceImpl::UnregisterCDControlCallbacks() {
  if (!cdc::UnRegisterServiceFromSubscribe(event_url_)) {
    KEL_LOG(FTD, LEVEL_ERROR, "CD Control UnRegisterServiceFromSubscribe failed for FileTransfer!");
  }
  if (!cdc::RemoveActionRequestHandler(control_url_)) {
    KEL_LOG(FTD, LEVEL_ERROR, "CD Control RemoveActionRequestHandler failed for FileTransfer!");
  }
}

int FTDServiceImpl::Stop() {
  KEL_LOG(FTD, LEVEL_VERBOSE, "FTDServiceImpl Stop");
  KEL_LOG(FTD, LEVEL_DEBUG, "Invoking UnRegisterDevice, CD Discovery Handler ID = %d", handler_id_);
  // No listener call starts after this.
  handler_.SetRequestListner(nullptr, "");
  handler_.Stop();
  if (cdd::StopDevice(udn_) != 0) {
    KEL_LOG(DMR, LEVEL_ERROR, "CD Discovery Device stop failed!");
  }
  UnregisterCDControlCallbacks();
  const int result = cdd::UnRegisterDevice(handler_id_);
  if (result != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "CD Discovery Device Unregistration failed!");
  }
  return result;
}

// The name is written into XML, so "A & B" must be passed on with its ampersand escaped.
// GetFTDName reverses this, and callers on both sides see plain text.
int FTDServiceImpl::SetFTDName(const std::string& name) {
  std::string escaped;
  utils::XmlEscapeValue(name, escaped);
  return cdd::SetFriendlyName(handler_id_, escaped, xml_file_path_);
}

int FTDServiceImpl::GetFTDName(std::string& out) {
  // Discovery keeps the name as the description holds it: escaped.
  std::string stored;
  const int result = cdd::GetFriendlyName(handler_id_, stored);
  // Done even after a failed lookup, so that the caller's earlier text does not pass for the name.
  out.clear();
  utils::XmlUnescapeValue(stored, out);
  return result;
}

// Gives an empty string, still with success, until a Start has registered the device.
int FTDServiceImpl::GetFTDUdn(std::string& out) {
  out = udn_;
  return FTD_SUCCESS;
}

int FTDServiceImpl::GetFTDHttpPort(int& out) {
  return handler_.GetServerPort(out);
}

int FTDServiceImpl::GetSessionInfo(const std::string& session_id, SessionInfo& out,
                                   ItemList& out_items) {
  return handler_.GetSessionInfo(session_id, out, out_items);
}

int FTDServiceImpl::CancelSession(const std::string& session_id) {
  return handler_.CancelSession(session_id);
}

void FTDServiceImpl::FTDActionRequestListener(
    const std::string& action_name, const std::string& service_type,
    const std::vector<boost::shared_ptr<cdc::StrArgument>>& arguments,
    boost::shared_ptr<cdc::stCpDeviceDetails> control_point, const std::string& interface_ip,
    const int& action_id) {
  // The details may be absent; the request is then handled with an empty address instead of being
  // dropped.
  const std::string requestor_ip = control_point ? control_point->ip : std::string();
  KEL_LOG(FTD, LEVEL_VERBOSE, "*********Action Request Received ********");
  KEL_LOG(FTD, LEVEL_VERBOSE,
          "Action Name: %s ;  Service Type : %s  ; Action Id: %d  ; Requestor IP Address: %s  ; "
          "Interface Address: %s ",
          action_name.c_str(), service_type.c_str(), action_id, requestor_ip.c_str(),
          interface_ip.c_str());
  KEL_LOG(FTD, LEVEL_VERBOSE, "******************************************************");

  FileTransportHandler& handler = file_transport_handler();
  int result = FTD_SUCCESS;
  // An exact comparison, case included, with the type that Initialize gave the handler.
  if (service_type == handler.get_filetransport_service_type()) {
    result = handler.DispatchAction(action_id, action_name, requestor_ip, interface_ip, arguments);
  } else {
    KEL_LOG(FTD, LEVEL_ERROR, "Error: No matching service type found!!");
    std::string body;
    if (GenerateSOAPErrorBody(FTD_SERVICE_GENERIC, 402, body)) {
      // A SOAP fault travels with HTTP status 500; the action id ties the answer to the waiting
      // request.
      result = cdc::SendActionResponse(500, "", body, action_id);
    } else {
      KEL_LOG(FTD, LEVEL_ERROR, "GenerateSOAPErrorBody Failed!!");
      result = FTD_FAILURE;
    }
  }
  // The callback returns nothing, so the log is the one place where a failed dispatch shows.
  if (result != 0) {
    KEL_LOG(FTD, LEVEL_ERROR, "Error: Action Dispatch Failed!, ret_err = %d", result);
  }
}

void FTDServiceImpl::FTDSubscribeListener(const std::string& ip, const int& port,
                                          const std::string& sid,
                                          const std::string& callback_path,
                                          const std::string& service_type) {
  KEL_LOG(FTD, LEVEL_VERBOSE, "**Subscription Request Received **");
  KEL_LOG(FTD, LEVEL_DEBUG,
          "IP Address:%s ; Port : %d  ; SID: %s  ; Callback:%s  ; Service Type:%s ", ip.c_str(),
          port, sid.c_str(), callback_path.c_str(), service_type.c_str());
  KEL_LOG(FTD, LEVEL_VERBOSE, "**********************************************************");
  FileTransportHandler& handler = file_transport_handler();
  if (service_type == handler.get_filetransport_service_type()) {
    // A UPnP subscriber expects a first event with the current values right after subscribing; sid
    // and callback path say whom it is for.
    const int result = handler.DispatchInitialEvent(ip, port, sid, callback_path);
    if (result != 0) {
      KEL_LOG(FTD, LEVEL_ERROR, "Error: Initial Event Dispatch Failed!, ret_err = %d", result);
    }
    return;
  }
  KEL_LOG(FTD, LEVEL_ERROR, "No matching service type found!!");
  KEL_LOG(FTD, LEVEL_ERROR, "Error: Initial Event Dispatch Failed!, ret_err = %d", FTD_FAILURE);
}

void FTDServiceImpl::FTDSubscriptionAccepted(const std::string& ip, const int& port,
                                             const std::string& sid,
                                             const std::string& callback_path,
                                             const std::string& service_type) {
  FileTransportHandler& handler = file_transport_handler();
  if (service_type == handler.get_filetransport_service_type()) {
    handler.OnSubscriptionAccepted(ip, port, sid, callback_path);
  }
}

}  // namespace ftd
}  // namespace filesharedevice
