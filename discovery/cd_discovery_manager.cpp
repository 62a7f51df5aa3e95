#include "discovery/cd_discovery_manager.h"

#include <exception>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "discovery/cd_network_state_listener.h"
#include "discovery/description_request_listener.h"
#include "discovery/detail/description_file.h"
#include "discovery/detail/header_value.h"
#include "discovery/device_description_parser.h"
#include "discovery/device_info_list.h"
#include "discovery/discovery_error.h"
#include "discovery/discovery_request_listener.h"
#include "discovery/ssdp_announcements.h"
#include "discovery/user_agent.h"
#include "log/kel_log.h"
#include "network/network_layer.h"
#include "utils/file_reader.h"
#include "utils/timer.h"

namespace kel_upnp {
namespace cd_discovery {

namespace {

using kel_utils::log::CD_DISCOVERY;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::UTILS;

// The list itself is the lockable object, so lock.mutex() gives the registry that is locked, and
// the code below reaches it that way.
typedef boost::unique_lock<DeviceInfoList> RegistryLock;

// The whole description text, or false.
bool ReadDescription(const std::string& description_dir, std::string& text) {
  char* buffer = nullptr;
  if (utils::ReadFileUTF8(detail::DescriptionFilePath(description_dir), &buffer) != 0) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Failed to Open Description File!");
    return false;
  }
  // The assignment copies up to the first zero byte; the reader's buffer is an array the caller
  // owns, hence the delete[].
  text = buffer;
  delete[] buffer;
  return true;
}

void UnRegisterPatterns(int listener_id) {
  // kNoListenerId stands for never registered. An id the network layer does not know is only
  // logged, so a teardown carries on.
  if (listener_id == kNoListenerId) return;
  if (network_layer::UnRegisterRequestListener(listener_id) != 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "description registration %d was not known", listener_id);
  }
}

// An icon is served from its stored URL inside the description folder, a
// service description from the file its type names there; one that would
// climb out of the folder is not served at all.
void DropFilesOutsideFolder(DeviceInfo& device) {
  device.icons.remove_if([](const boost::shared_ptr<CDDeviceIcon>& icon) {
    if (detail::StaysInFolder(icon->url, true)) return false;
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "icon %s left out: outside the description folder",
            icon->url.c_str());
    return true;
  });
  // Its entry stays, empty, so that the pairing with the types holds.
  auto type = device.service_types.cbegin();
  for (auto scpd_url = device.scpd_urls.begin();
       scpd_url != device.scpd_urls.end() && type != device.service_types.cend();
       ++scpd_url, ++type) {
    std::string name;
    if (!scpd_url->empty() && detail::ScpdFileName(*type, name) &&
        !detail::StaysInFolder(name, false)) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR,
              "service description of %s left out: outside the description folder",
              type->c_str());
      scpd_url->clear();
    }
  }
}

// Writes text into the element of the folder's description: 0; 6000 for an
// empty folder or when the file cannot be rewritten; 1 when it cannot be
// read, has no such element or would not read the text back.
int RewriteDescription(const std::string& description_dir, const char* element,
                       const std::string& text) {
  if (description_dir.empty()) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, " file path is null!");
    return CD_DISCOVERY_FILE_ERROR;
  }
  switch (detail::RewriteElementText(detail::DescriptionFilePath(description_dir), element, text)) {
    case detail::RewriteResult::kDone:
      return CD_DISCOVERY_OK;
    case detail::RewriteResult::kNotWritten:
      return CD_DISCOVERY_FILE_ERROR;
    case detail::RewriteResult::kUnreadable:
    case detail::RewriteResult::kNoElement:
    case detail::RewriteResult::kNotReadBack:
      break;
  }
  return CD_DISCOVERY_FAILURE;
}

// A value a caller hands in for header lines (the description URL, a friendly
// name, a user agent); one with a control byte is refused.
bool HeaderSafe(const char* what, std::string const& value) {
  if (detail::IsHeaderSafe(value)) return true;
  KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "%s refused: it carries a control byte", what);
  return false;
}

// A copy of the record, or false.
template <typename Lookup>
bool CopyRecord(Lookup lookup, DeviceInfo& out) {
  // The lookup and the copy share one hold of the lock; the caller then sends from its copy
  // without blocking the registry, and does not see later changes to the record.
  RegistryLock lock(*DeviceInfoList::GetInstance());
  boost::shared_ptr<DeviceInfo> record = lookup(*lock.mutex());
  if (!record) return false;
  out = *record;
  return true;
}

// Byebye, then a new alive cycle for a started device.
void ReAnnounce(const DeviceInfo& device, int first_alive_delay_ms) {
  // A byebye that fails is logged and the alive cycle is armed all the same. A stopped device gets
  // the byebye only.
  if (SendByeBye(device) == 1) KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "  SendByeBye error %d", 1);
  if (device.active) ArmAliveTimer(device.handler_id, first_alive_delay_ms, device.max_age_ms);
}

// Marks the record started or stopped and copies it; false for an unknown
// UDN.
bool MarkActive(const std::string& udn, bool active, DeviceInfo& out) {
  // Flag and copy are taken under one lock, so the timer id in the copy is the one the record had
  // when the flag changed.
  RegistryLock lock(*DeviceInfoList::GetInstance());
  boost::shared_ptr<DeviceInfo> record = lock.mutex()->GetDeviceInfoByUdn(udn);
  if (!record) return false;
  record->active = active;
  out = *record;
  return true;
}

// Cuts the product down to whole milliseconds. SetFriendlyName uses it as the first delay because
// it has just sent a burst itself.
int AliveRepeatMs(int max_age_ms) {
  return static_cast<int>(static_cast<double>(max_age_ms) * kAliveRepeatShare);
}

}  // namespace

utils::InstanceSlot<CDDiscoveryManager> CDDiscoveryManager::instance_;

CDDiscoveryManager::CDDiscoveryManager()
    : udp_listener_id_(kNoListenerId), net_listener_id_(kNoListenerId) {}

CDDiscoveryManager* CDDiscoveryManager::GetInstance() {
  return instance_.Get([] { return new CDDiscoveryManager(); });
}

// Sends nothing and does not unregister the manager's listener ids: DestroyDiscoveryManager must
// have done that, since the ids are lost with the manager.
void CDDiscoveryManager::Terminate() {
  DiscoveryRequestListener::Terminate();
  DescriptionRequestListener::Terminate();
  CDNetworkStateListener::Terminate();
  delete instance_.Take();
}

// Tries both registrations even when the first fails. A result of 1 can therefore leave one of the
// listeners registered, and its id is kept for DestroyDiscoveryManager.
int CDDiscoveryManager::Initialize() {
  const int search = RegisterUDPListener();
  const int network = RegisterNetworkStateListener();
  return search == CD_DISCOVERY_OK && network == CD_DISCOVERY_OK ? CD_DISCOVERY_OK
                                                                 : CD_DISCOVERY_FAILURE;
}

int CDDiscoveryManager::RegisterNetworkStateListener() {
  int id = kNoListenerId;
  const int result =
      network_layer::RegisterNetworkEventListener(CDNetworkStateListener::GetInstance(), id);
  if (result != 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "network-state listener not registered: %d", result);
    return CD_DISCOVERY_FAILURE;
  }
  // After the swap the member holds the new id and previous the old one. The new listener is
  // registered before the old one goes, so no event falls between them, and the network layer is
  // called without listener_mutex_.
  int previous = id;
  {
    boost::lock_guard<boost::mutex> lock(listener_mutex_);
    std::swap(previous, net_listener_id_);
  }
  // A second Initialize replaces the first registration.
  if (previous != kNoListenerId) network_layer::UnRegisterEventListener(previous);
  return CD_DISCOVERY_OK;
}

int CDDiscoveryManager::RegisterUDPListener() {
  int id = kNoListenerId;
  if (network_layer::RegisterUDPRequestListener({MSEARCH_PATTERN},
                                                DiscoveryRequestListener::GetInstance(), id) != 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "search listener not registered");
    return CD_DISCOVERY_FAILURE;
  }
  int previous = kNoListenerId;
  {
    boost::lock_guard<boost::mutex> lock(listener_mutex_);
    std::swap(previous, udp_listener_id_);
    udp_listener_id_ = id;
  }
  // A second Initialize replaces the first registration.
  UnRegisterPatterns(previous);
  return CD_DISCOVERY_OK;
}

int CDDiscoveryManager::RegisterDevice(std::string const& description_dir,
                                       std::string const& description_url,
                                       RegisteredDeviceInfo& out) {
  out.handler_id = 0;
  if (description_dir.empty() || description_url.empty()) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "file path or description urlis null!\n");
    return CD_DISCOVERY_INVALID_ARGUMENT;
  }
  // It is the path of every LOCATION line.
  if (!HeaderSafe("description URL", description_url)) return CD_DISCOVERY_INVALID_ARGUMENT;
  boost::shared_ptr<DeviceInfo> device;
  if (ParseDescription(description_dir, description_url, device) != CD_DISCOVERY_OK) {
    return CD_DISCOVERY_INVALID_ARGUMENT;
  }
  device->user_agent = MakeUserAgent(device->friendly_name);
  if (device->max_age_ms == 0) device->max_age_ms = kDefaultMaxAgeMs;
  device->active = false;

  bool added = false;
  {
    RegistryLock lock(*DeviceInfoList::GetInstance());
    DeviceInfoList& registry = *lock.mutex();
    if (!registry.GetDeviceInfoByUdn(device->udn)) {
      out.handler_id = registry.Add(device);
      added = true;
    }
  }
  out.udn = device->udn;
  if (!added) {
    // The patterns just registered would serve a record that is not there.
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "device %s is already registered", device->udn.c_str());
    UnRegisterPatterns(device->tcp_listener_id);
    return CD_DISCOVERY_FAILURE;
  }
  return out.handler_id >= 1 ? CD_DISCOVERY_OK : CD_DISCOVERY_FAILURE;
}

int CDDiscoveryManager::ParseDescription(std::string const& description_dir,
                                         std::string const& description_url,
                                         boost::shared_ptr<DeviceInfo>& device) {
  device.reset();
  std::string text;
  if (!ReadDescription(description_dir, text)) return CD_DISCOVERY_INVALID_ARGUMENT;
  auto parsed = boost::make_shared<DeviceInfo>();
  // A file that is not a description, or names no device type, is never
  // written to.
  if (DeviceDescriptionParser::XMLParseDeviceDescription(text, parsed) != 1) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, " Description is not parsable!! ");
    return CD_DISCOVERY_INVALID_ARGUMENT;
  }
  if (parsed->device_type.empty()) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, " Device type is null!! ");
    return CD_DISCOVERY_INVALID_ARGUMENT;
  }
  if (parsed->udn.empty()) {
    ModifyDescriptionByCreatingUDN(description_dir, parsed->udn);
    if (parsed->udn.empty()) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, " UDN is not correctly generated!! ");
      return CD_DISCOVERY_INVALID_ARGUMENT;
    }
  }
  DropFilesOutsideFolder(*parsed);
  parsed->description_url = description_url;
  parsed->description_dir = description_dir;
  if (RegisterTCPListener(description_url, parsed->scpd_urls, parsed->icons,
                          parsed->tcp_listener_id) != 0) {
    return CD_DISCOVERY_INVALID_ARGUMENT;
  }
  device = parsed;
  return CD_DISCOVERY_OK;
}

int CDDiscoveryManager::ModifyDescriptionByCreatingUDN(std::string const& description_dir,
                                                       std::string& udn) {
  if (description_dir.empty()) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, " file path is null!");
    return CD_DISCOVERY_FILE_ERROR;
  }
  std::string created;
  // Drawing the random number can throw; caught here, it becomes a failed registration. The text
  // made is uuid: followed by 36 characters, 41 in all.
  try {
    boost::uuids::random_generator generate;
    created = "uuid:" + boost::uuids::to_string(generate());
  } catch (const std::exception&) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Bad Cast Exception while converting UUID to string!");
    return CD_DISCOVERY_FAILURE;
  }
  const int result = RewriteDescription(description_dir, "UDN", created);
  if (result == CD_DISCOVERY_FILE_ERROR) {
    // The device still runs under the new UDN; only the next start will not
    // find it in the file.
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, " UDN %s could not be stored!! ", created.c_str());
  }
  // Only an unreadable file or one without a UDN element leaves udn empty, which makes
  // ParseDescription give up.
  if (result != CD_DISCOVERY_FAILURE) udn = created;
  return result;
}

int CDDiscoveryManager::ModifyDescriptionByFriendName(std::string const& friendly_name,
                                                      std::string const& description_dir) {
  // The next registration would refuse the file.
  if (!HeaderSafe("friendly name", friendly_name)) return CD_DISCOVERY_FAILURE;
  const int result = RewriteDescription(description_dir, "friendlyName", friendly_name);
  if (result == CD_DISCOVERY_FILE_ERROR && !description_dir.empty()) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, " Cannot write stream!! ");
  }
  return result;
}

int CDDiscoveryManager::RegisterTCPListener(std::string const& description_url,
                                            std::list<std::string> const& scpd_urls,
                                            std::list<boost::shared_ptr<CDDeviceIcon>> const& icons,
                                            int& id) {
  // With the URL dev/desc.xml the patterns are "GET ,/dev/desc.xml" and "GET dev/desc.xml".
  // Service and icon URLs are added bare, without the method. One listener id covers them all, so
  // a single call withdraws them.
  std::vector<std::string> patterns = {"GET ,/" + description_url, "GET " + description_url};
  // An empty pattern would match every request.
  for (const std::string& url : scpd_urls) {
    if (!url.empty()) patterns.push_back(url);
  }
  for (const boost::shared_ptr<CDDeviceIcon>& icon : icons) {
    if (!icon->url.empty()) patterns.push_back(icon->url);
  }
  if (network_layer::RegisterTCPRequestListener(patterns, DescriptionRequestListener::GetInstance(),
                                                id) != 0) {
    // Makes a later UnRegisterPatterns skip this record.
    id = kNoListenerId;
    return CD_DISCOVERY_FAILURE;
  }
  return CD_DISCOVERY_OK;
}

// Sends no byebye; taking a started device off the network is StopDevice's work. The ids are saved
// before the record is removed, and the timer is cancelled even when the patterns could not be
// unregistered.
int CDDiscoveryManager::UnRegisterDevice(int const& handler_id) {
  int listener_id = kNoListenerId;
  int timer_id = 0;
  {
    RegistryLock lock(*DeviceInfoList::GetInstance());
    DeviceInfoList& registry = *lock.mutex();
    boost::shared_ptr<DeviceInfo> device = registry.GetDeviceInfoByHandlerID(handler_id);
    if (!device) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "UnRegisterDevice device_info is null ");
      return CD_DISCOVERY_INVALID_ARGUMENT;
    }
    listener_id = device->tcp_listener_id;
    timer_id = device->alive_timer_id;
    registry.RemoveDeviceInfoByHandlerID(handler_id);
  }
  const int result = network_layer::UnRegisterRequestListener(listener_id) == 0
                         ? CD_DISCOVERY_OK
                         : CD_DISCOVERY_FAILURE;
  CancelAliveTimer(timer_id);
  return result;
}

int CDDiscoveryManager::StartDevice(std::string const& udn) {
  DeviceInfo device;
  if (!MarkActive(udn, true, device)) return CD_DISCOVERY_FAILURE;
  // Control points drop what they may have cached of an earlier run first.
  const int result = SendByeBye(device);
  KEL_LOG(CD_DISCOVERY, LEVEL_VERBOSE,
          "SendByeBye Done, Alive will be sent after 200 msec timer expiry");
  // Armed whether or not the byebye went out: a result of 1 for a known UDN leaves the device
  // active, with its alive burst still to come.
  ArmAliveTimer(device.handler_id, g_first_alive_delay_ms, device.max_age_ms);
  return result == 1 ? CD_DISCOVERY_FAILURE : CD_DISCOVERY_OK;
}

// An unknown UDN gives CD_DISCOVERY_FAILURE. CD_DISCOVERY_BYEBYE_FAILED means the device is
// stopped and its timer cancelled, but the byebye did not go out.
int CDDiscoveryManager::StopDevice(std::string const& udn) {
  DeviceInfo device;
  if (!MarkActive(udn, false, device)) return CD_DISCOVERY_FAILURE;
  // Waits for a burst in progress, which sees the device stopped and ends
  // the cycle: the byebye is the last word.
  CancelAliveTimer(device.alive_timer_id);
  return SendByeBye(device) == 1 ? CD_DISCOVERY_BYEBYE_FAILED : CD_DISCOVERY_OK;
}

// Sends for one device, whatever the name says, and does not look at its active flag. The burst's
// own outcome is not returned: 0 means only that the handler id was known.
int CDDiscoveryManager::AliveAll(int const& handler_id) {
  DeviceInfo device;
  if (!CopyRecord([&](DeviceInfoList& r) { return r.GetDeviceInfoByHandlerID(handler_id); },
                  device)) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "AliveAll device_info is null");
    return CD_DISCOVERY_INVALID_ARGUMENT;
  }
  KEL_LOG(CD_DISCOVERY, LEVEL_VERBOSE, "Sending alive packets");
  SendAlive(device, device.max_age_ms);
  return CD_DISCOVERY_OK;
}

int CDDiscoveryManager::SetFriendlyName(int const& handler_id, std::string const& friendly_name,
                                        std::string const& description_dir) {
  DeviceInfo device;
  auto by_handler = [&](DeviceInfoList& r) { return r.GetDeviceInfoByHandlerID(handler_id); };
  if (!CopyRecord(by_handler, device)) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "  byebye device_info is null ");
    return CD_DISCOVERY_INVALID_ARGUMENT;
  }
  // Refused before anything is announced or written.
  if (!HeaderSafe("friendly name", friendly_name)) return CD_DISCOVERY_FAILURE;
  CancelAliveTimer(device.alive_timer_id);
  if (SendByeBye(device) == 1) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "  ByeByeALiveAll SendByeBye error %d", 1);
  }
  const int rewritten = ModifyDescriptionByFriendName(friendly_name, description_dir);
  {
    RegistryLock lock(*DeviceInfoList::GetInstance());
    boost::shared_ptr<DeviceInfo> record = lock.mutex()->GetDeviceInfoByHandlerID(handler_id);
    if (!record) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, " alive device_info is null ");
      return CD_DISCOVERY_INVALID_ARGUMENT;
    }
    if (rewritten == CD_DISCOVERY_OK) {
      record->friendly_name = friendly_name;
      if (record->user_agent.find(USER_AGENT_MARK) != std::string::npos) {
        record->user_agent = MakeUserAgent(friendly_name);
      }
    }
    device = *record;
  }
  // A stopped device stays silent until it is started.
  if (device.active) {
    if (SendAlive(device, device.max_age_ms) == 1) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "  ByeByeALiveAll SendAlive error %d", 1);
    }
    if (!ArmAliveTimer(handler_id, AliveRepeatMs(device.max_age_ms), device.max_age_ms)) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "  device_info_pointer is null ");
      return CD_DISCOVERY_INVALID_ARGUMENT;
    }
  }
  if (rewritten != CD_DISCOVERY_OK) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "friendly name not stored: %s",
            CDDiscoveryErrorName(rewritten));
    return CD_DISCOVERY_FAILURE;
  }
  return CD_DISCOVERY_OK;
}

int CDDiscoveryManager::GetFriendlyName(int const& handler_id, std::string& out) {
  RegistryLock lock(*DeviceInfoList::GetInstance());
  boost::shared_ptr<DeviceInfo> device = lock.mutex()->GetDeviceInfoByHandlerID(handler_id);
  if (!device) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "GetFriendlyName device_info is null");
    return CD_DISCOVERY_INVALID_ARGUMENT;
  }
  out = device->friendly_name;
  // An empty name counts as failure, though out has been overwritten with it by then.
  return out.empty() ? CD_DISCOVERY_FAILURE : CD_DISCOVERY_OK;
}

int CDDiscoveryManager::SetUserAgent(int const& handler_id, std::string const& user_agent) {
  RegistryLock lock(*DeviceInfoList::GetInstance());
  boost::shared_ptr<DeviceInfo> device = lock.mutex()->GetDeviceInfoByHandlerID(handler_id);
  if (!device) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "  SetUserAgent device_info is null ");
    return CD_DISCOVERY_INVALID_ARGUMENT;
  }
  if (!HeaderSafe("user agent", user_agent)) return CD_DISCOVERY_INVALID_ARGUMENT;
  device->user_agent = user_agent;
  return CD_DISCOVERY_OK;
}

// Works from a snapshot because CancelAliveTimer waits for a burst in progress, and such a burst
// must be able to reach the registry. A failed byebye is remembered and the remaining devices
// still get theirs. The records stay in the registry; DestroyDiscoveryManager drops them
// afterwards.
int CDDiscoveryManager::ByeByeAll() {
  DeviceInfoList snapshot;
  {
    RegistryLock lock(*DeviceInfoList::GetInstance());
    lock.mutex()->CopyList(snapshot);
  }
  int result = CD_DISCOVERY_OK;
  auto range = snapshot.GetDeviceInfoIterator();
  for (auto it = range.first; it != range.second; ++it) {
    UnRegisterPatterns((*it)->tcp_listener_id);
    CancelAliveTimer((*it)->alive_timer_id);
    if (SendByeBye(**it) == 1) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, " SendByeBye error !!!!!!! %d", 1);
      result = CD_DISCOVERY_BYEBYE_FAILED;
    }
  }
  return result;
}

int CDDiscoveryManager::ByeByeALiveAll() {
  // Find does not make a registry, so with none there is nothing to announce and the result is 0.
  DeviceInfoList* registry = DeviceInfoList::Find();
  if (registry == nullptr) return CD_DISCOVERY_OK;
  DeviceInfoList snapshot;
  {
    RegistryLock lock(*registry);
    registry->CopyList(snapshot);
  }
  auto range = snapshot.GetDeviceInfoIterator();
  for (auto it = range.first; it != range.second; ++it) {
    // The old timer goes before ReAnnounce arms a new one, or a started device would run two alive
    // cycles at once.
    CancelAliveTimer((*it)->alive_timer_id);
    ReAnnounce(**it, g_first_alive_delay_ms);
  }
  return CD_DISCOVERY_OK;
}

int CDDiscoveryManager::DestroyDiscoveryManager() {
  // Comes first because it reads the devices from the registry, which is released at the end,
  // after the search and network-state listeners are withdrawn.
  const int result = ByeByeAll();
  int search_listener = kNoListenerId;
  int network_listener = kNoListenerId;
  {
    boost::lock_guard<boost::mutex> lock(listener_mutex_);
    // Leaves kNoListenerId in the members, so a second call has no listeners to unregister.
    std::swap(search_listener, udp_listener_id_);
    std::swap(network_listener, net_listener_id_);
  }
  UnRegisterPatterns(search_listener);
  if (network_listener != kNoListenerId) network_layer::UnRegisterEventListener(network_listener);
  DeviceInfoList::Terminate();
  return result;
}

}  // namespace cd_discovery
}  // namespace kel_upnp
