// The process-wide object behind the flat device API: it reads the
// FileTransport entry of the device description, registers the device with
// discovery and the service's control and event URLs with device control,
// starts and stops the device, and hands control's action and subscription
// callbacks to the one FileTransportHandler, which does the service's work.
//
// The process's object lives in a slot (GetInstance, DestroyInstance) and
// works on the process's handler; a test may build one on a handler of its
// own. Control's callbacks are plain functions, so the static listeners
// always reach the process's handler.
//
// Threads: the members are called by the flat API from the application's
// thread, one at a time, and take no lock of their own; the slot guards
// creation, lookup and destruction. The static listeners run on control's
// threads (dispatch threads for actions, the Timer thread for subscriptions)
// and touch only the process's handler, which lives for the whole process.
#ifndef KEL_FILETRANSFER_FTD_SERVICE_IMPL_H
#define KEL_FILETRANSFER_FTD_SERVICE_IMPL_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "control/cd_control.h"
#include "filetransfer/ftd_error.h"
#include "filetransfer/ftd_records.h"
#include "utils/instance_slot.h"
#include "utils/xml_parser.h"

namespace filesharedevice {
namespace ftd {

class FileTransportHandler;

class FTDServiceImpl {
 public:
  // The description file read in the folder given to Initialize.
  static constexpr const char* kDescriptionFileName = "DeviceDescription.xml";

  // Empty strings and handler id 0; the members' work goes to `handler`,
  // which must outlive the object.
  explicit FTDServiceImpl(FileTransportHandler& handler);
  FTDServiceImpl(const FTDServiceImpl&) = delete;
  FTDServiceImpl& operator=(const FTDServiceImpl&) = delete;

  // The process's object on the process's handler, created on first use.
  static FTDServiceImpl* GetInstance();
  static void DestroyInstance();
  // The instance, or null; never creates one.
  static FTDServiceImpl* FindInstance();

  // The one FileTransport service of the process, built on first use.
  static FileTransportHandler& file_transport_handler();

  // Reads the FileTransport service of xml_dir/DeviceDescription.xml (type,
  // control and event URL, all from the one service element), makes the URLs
  // absolute under the description URI and hands them to the handler; then
  // takes a reference on the streaming engine, once per object however often
  // this is called. 0; 12002; the streaming engine's code.
  int Initialize(const std::string& xml_dir, const std::string& description_uri);
  // Drops the streaming reference Initialize took: 0, or the streaming
  // engine's code.
  int Terminate();
  // Registers the device (discovery writes a UDN into the description when
  // it has none), the control and event URLs, and starts the device; then
  // the handler reports to `listener` and stores items in download_dir.
  // 0; discovery's code; 12004 when control refuses a URL. A failed start
  // leaves nothing registered.
  int Start(RequestListener* listener, const std::string& download_dir);
  // Detaches the listener, ends every session, says byebye, removes the URLs
  // and unregisters the device: UnRegisterDevice's result.
  int Stop();

  // The friendly name is stored XML-escaped; GetFTDName gives back the text
  // as it was set.
  int SetFTDName(const std::string& name);
  int GetFTDName(std::string& out);
  // The UDN of the last registration; always 0.
  int GetFTDUdn(std::string& out);
  int GetFTDHttpPort(int& out);
  int GetSessionInfo(const std::string& session_id, SessionInfo& out, ItemList& out_items);
  int CancelSession(const std::string& session_id);

  int RegisterCDControlCallbacks();
  void UnregisterCDControlCallbacks();
  bool ParseDeviceDescriptionFile(const std::string& xml_dir);
  // The same on the text of a description: true when it is XML with a root
  // element holding children; the FileTransport service's type and URLs, if
  // it has one, are then stored (empty otherwise).
  bool ParseDeviceDescription(const std::string& text);
  bool ParseDeviceInformation(kel_upnp::utils::XmlParser& parser);
  bool ParseServiceInformation(kel_upnp::utils::XmlParser& parser, kel_upnp::utils::NodeXml*& node);
  // A relative control or event URL goes under the description URI, with
  // exactly one '/' between; one beginning with '/' stays as it is.
  void MakeAbsoluteURLs();

  // Control's callbacks: an action of the FileTransport service type (exact
  // match) goes to the handler, any other is answered with fault 402; a new
  // subscription of that type gets the handler's initial event.
  static void FTDActionRequestListener(
      const std::string& action_name, const std::string& service_type,
      const std::vector<boost::shared_ptr<kel_upnp::cd_control::StrArgument>>& arguments,
      boost::shared_ptr<kel_upnp::cd_control::stCpDeviceDetails> control_point,
      const std::string& interface_ip, const int& action_id);
  static void FTDSubscribeListener(const std::string& ip, const int& port, const std::string& sid,
                                   const std::string& callback_path,
                                   const std::string& service_type);
  static void FTDSubscriptionAccepted(const std::string& ip, const int& port,
                                      const std::string& sid, const std::string& callback_path,
                                      const std::string& service_type);

  const std::string& service_type() const { return service_type_; }
  const std::string& control_url() const { return control_url_; }
  const std::string& event_url() const { return event_url_; }
  const std::string& description_uri() const { return description_uri_; }

 private:
  void ForgetService();

  FileTransportHandler& handler_;
  int handler_id_ = 0;         // discovery's id of the registration; 0 before one
  std::string xml_file_path_;  // the description folder
  std::string description_uri_;  // no leading '/', one trailing '/'
  std::string udn_;
  std::string service_type_;
  std::string control_url_;
  std::string event_url_;
  bool holds_streaming_ = false;  // Initialize took the streaming reference

  static kel_upnp::utils::InstanceSlot<FTDServiceImpl> instance_;
};

}  // namespace ftd
}  // namespace filesharedevice

#endif
