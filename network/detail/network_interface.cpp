#include "network/detail/network_interface.h"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/system_error.hpp>

#include "log/kel_log.h"
#include "network/detail/interface_scan.h"
#include "network/detail/io_worker.h"
#include "network/net_constants.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::LEVEL_DEBUG;
using kel_utils::log::NETWORK_LAYER;

typedef boost::lock_guard<boost::recursive_mutex> RecursiveLock;

namespace {

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<NetInfo>::iterator FindByName(std::vector<NetInfo>& list, const std::string& name) {
  return std::find_if(list.begin(), list.end(),
                      [&](const NetInfo& entry) { return entry.interface_name == name; });
}

bool HasName(const std::vector<NetInfo>& list, const std::string& name) {
  return std::any_of(list.begin(), list.end(),
                     [&](const NetInfo& entry) { return entry.interface_name == name; });
}

// Whether one of the scanned records of `name` carries `ip`: an interface with
// a secondary address appears once per address.
bool ScannedWithAddress(const std::vector<NetInfo>& scanned, const std::string& name,
                        const std::string& ip) {
  return std::any_of(scanned.begin(), scanned.end(), [&](const NetInfo& entry) {
    return entry.interface_name == name && entry.ip_address == ip;
  });
}

}  // namespace

NetChangeListener::NetChangeListener(int id, NetworkEventListener* listener,
                                     boost::asio::io_service& io)
    : id_(id), listener_(listener), in_call_(false), strand_(io) {}

void NetChangeListener::InvokeListenerCallback(std::string& interface_name, NicEvent event) {
  NetworkEventListener* listener;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (listener_ == nullptr) return;
    listener = listener_;
    in_call_ = true;
    caller_ = boost::this_thread::get_id();
  }
  // Cleared however the call ends, so that a reset never waits forever.
  struct CallEnd {
    NetChangeListener* self;
    ~CallEnd() {
      boost::lock_guard<boost::mutex> lock(self->mutex_);
      self->in_call_ = false;
      self->caller_ = boost::thread::id();
      self->call_done_.notify_all();
    }
  } call_end{this};
  listener->OnNetworkChanged(interface_name, event);
}

void NetChangeListener::ResetEventListener() {
  boost::unique_lock<boost::mutex> lock(mutex_);
  listener_ = nullptr;
  while (in_call_ && caller_ != boost::this_thread::get_id()) call_done_.wait(lock);
}

utils::InstanceSlot<NetworkInterface> NetworkInterface::instance_;

NetworkInterface* NetworkInterface::GetInstance(NetworkEventListener* first_listener) {
  return instance_.Get([first_listener] { return new NetworkInterface(first_listener); });
}

NetworkInterface* NetworkInterface::FindInstance() { return instance_.Find(); }

void NetworkInterface::DestroyInstance() { delete instance_.Take(); }

NetworkInterface::NetworkInterface(NetworkEventListener* first_listener)
    : next_listener_id_(0),
      monitor_thread_(nullptr),
      monitor_running_(false),
      monitor_interval_(kMonitorInterval),
      address_change_pause_(kAddressChangePause),
      configure_all_(false),
      removals_under_way_(0),
      first_listener_(first_listener),
      notification_work_(notification_io_service_) {
  for (int i = 0; i < kNotificationThreads; ++i) {
    notification_threads_.create_thread(
        [this] { RunIoWorker(&notification_io_service_, "interface notification thread"); });
  }
}

NetworkInterface::~NetworkInterface() {
  // A monitor left running would scan a destroyed object.
  bool monitoring;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    monitoring = monitor_thread_ != nullptr;
  }
  if (monitoring) StopScanNetworkInterface();
  // Queued deliveries are dropped.
  notification_io_service_.stop();
  if (notification_threads_.is_this_thread_in()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "NetworkInterface destroyed from a notification thread");
  } else {
    notification_threads_.join_all();
  }
  RecursiveLock lock(listeners_mutex_);
  listeners_.clear();
}

void NetworkInterface::SetFirstListener(NetworkEventListener* listener) {
  boost::lock_guard<boost::mutex> lock(first_listener_mutex_);
  first_listener_ = listener;
}

boost::unique_lock<boost::recursive_mutex> NetworkInterface::HoldEvents() {
  return boost::unique_lock<boost::recursive_mutex>(event_mutex_);
}

void NetworkInterface::SetMonitorTiming(std::chrono::milliseconds interval,
                                        std::chrono::milliseconds pause) {
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  monitor_interval_ = interval;
  address_change_pause_ = pause;
}

int NetworkInterface::NotifyNICAdded(std::string const& name, std::string const& ip,
                                     std::string const& netmask) {
  if (name.empty() || ip.empty() || netmask.empty()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid Params!!!");
    return 1;
  }
  auto events = HoldEvents();
  bool known;
  {
    RecursiveLock lock(available_mutex_);
    known = HasName(available_net_interfaces_, name);
    if (!known) available_net_interfaces_.push_back(NetInfo{name, ip, netmask});
  }
  const bool newly_selected = AddToSelection(name);
  if (known) {
    KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Interface [%s] is already added!!", name.c_str());
    // Up already but not selected until now: it has just become active.
    if (newly_selected) NotifyNICIfEvent(NIC_ADDED, name);
    return 0;
  }
  NotifyNICIfEvent(NIC_ADDED, name);
  return 0;
}

int NetworkInterface::NotifyNICRemoved(std::string const& name) {
  if (name.empty()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid Params!!!");
    return 1;
  }
  auto events = HoldEvents();
  {
    RecursiveLock lock(available_mutex_);
    auto entry = FindByName(available_net_interfaces_, name);
    if (entry == available_net_interfaces_.end()) {
      KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Interface [%s] is already removed!!", name.c_str());
      return 0;
    }
    available_net_interfaces_.erase(entry);
  }
  // The name stays selected, so the interface is active again when it comes back.
  if (IsSelected(name)) NotifyNICIfEvent(NIC_REMOVED, name);
  return 0;
}

int NetworkInterface::SelectNetworkInterface(std::string const& name) {
  if (name.empty()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid param!!!");
    return 1;
  }
  auto events = HoldEvents();
  {
    RecursiveLock lock(selected_mutex_);
    if (Contains(selected_interfaces_, name)) {
      KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "NetworkInterface is already selected");
      return 0;
    }
    selected_interfaces_.push_back(name);
  }
  if (IsAvailable(name)) NotifyNICIfEvent(NIC_ADDED, name);
  return 0;
}

int NetworkInterface::UnselectNetworkInterface(std::string const& name) {
  if (name.empty()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid param!!!");
    return 1;
  }
  auto events = HoldEvents();
  {
    RecursiveLock lock(selected_mutex_);
    auto selected = std::find(selected_interfaces_.begin(), selected_interfaces_.end(), name);
    if (selected == selected_interfaces_.end()) return 0;
    selected_interfaces_.erase(selected);
  }
  if (IsAvailable(name)) NotifyNICIfEvent(NIC_REMOVED, name);
  return 0;
}

void NetworkInterface::SetConfigureAllNetworkInterfaces(bool const& on) { configure_all_ = on; }

bool NetworkInterface::AddToSelection(std::string const& name) {
  if (name.empty()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Invalid param!!!");
    return false;
  }
  RecursiveLock lock(selected_mutex_);
  if (Contains(selected_interfaces_, name)) return false;
  selected_interfaces_.push_back(name);
  return true;
}

bool NetworkInterface::IsSelected(std::string const& name) {
  RecursiveLock lock(selected_mutex_);
  return Contains(selected_interfaces_, name);
}

bool NetworkInterface::IsAvailable(std::string const& name) {
  RecursiveLock lock(available_mutex_);
  return HasName(available_net_interfaces_, name);
}

int NetworkInterface::AddNetIfListener(NetworkEventListener* listener) {
  if (listener == nullptr) return -1;
  RecursiveLock lock(listeners_mutex_);
  const int id = next_listener_id_++;
  listeners_.push_back(boost::make_shared<NetChangeListener>(id, listener, notification_io_service_));
  return id;
}

void NetworkInterface::DeleteNetIfListener(int const& id) {
  boost::shared_ptr<NetChangeListener> removed;
  {
    RecursiveLock lock(listeners_mutex_);
    auto found = std::find_if(
        listeners_.begin(), listeners_.end(),
        [&](const boost::shared_ptr<NetChangeListener>& entry) { return entry->GetID() == id; });
    if (found == listeners_.end()) return;
    removed = *found;
    listeners_.erase(found);
  }
  ++removals_under_way_;
  removed->ResetEventListener();
  --removals_under_way_;
}

int NetworkInterface::GetNetworkInformationMA(std::string const& name, NetInfo& out) {
  RecursiveLock lock(available_mutex_);
  if (available_net_interfaces_.empty() || name.empty()) return 1;
  auto entry = FindByName(available_net_interfaces_, name);
  if (entry == available_net_interfaces_.end()) return 1;
  out = *entry;
  return 0;
}

int NetworkInterface::GetNetworkInformationByIp(std::string const& ip, NetInfo& out) {
  RecursiveLock lock(available_mutex_);
  if (available_net_interfaces_.empty()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "available_net_interfaces_ empty!");
    return 1;
  }
  if (ip.empty()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "local ip address empty!");
    return 1;
  }
  auto entry = std::find_if(available_net_interfaces_.begin(), available_net_interfaces_.end(),
                            [&](const NetInfo& candidate) { return candidate.ip_address == ip; });
  if (entry == available_net_interfaces_.end()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "No info for local ip %s!", ip.c_str());
    return 1;
  }
  out = *entry;
  return 0;
}

void NetworkInterface::GetActiveSelectedNetworkInterfaces(std::vector<NetInfo>* out) {
  const std::vector<std::string> selected = GetSelectedNetworkInterfaces();
  RecursiveLock lock(available_mutex_);
  for (const NetInfo& entry : available_net_interfaces_) {
    if (!entry.interface_name.empty() && Contains(selected, entry.interface_name)) {
      out->push_back(entry);
    }
  }
}

void NetworkInterface::ScanNetworkInterface(std::vector<NetInfo>* out) {
  RecursiveLock lock(available_mutex_);
  *out = available_net_interfaces_;
}

std::vector<std::string> NetworkInterface::GetSelectedNetworkInterfaces() {
  RecursiveLock lock(selected_mutex_);
  return selected_interfaces_;
}

void NetworkInterface::NotifyNICIfEvent(NicEvent const& event, std::string name) {
  auto events = HoldEvents();
  {
    boost::lock_guard<boost::mutex> first(first_listener_mutex_);
    if (first_listener_ != nullptr) {
      std::string first_name = name;
      first_listener_->OnNetworkChanged(first_name, event);
    }
  }

  RecursiveLock lock(listeners_mutex_);
  if (listeners_.empty()) {
    KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "event listener vector is empty!!");
    return;
  }
  for (const boost::shared_ptr<NetChangeListener>& listener : listeners_) {
    const int id = listener->GetID();
    listener->GetStrand().post(
        [this, id, name, event]() mutable { NotifyNICEventByID(id, name, event); });
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_VERBOSE, "%u event listeners are notified!!!",
          static_cast<unsigned>(listeners_.size()));
}

void NetworkInterface::NotifyNICEventByID(int listener_id, std::string& name, NicEvent event) {
  boost::shared_ptr<NetChangeListener> listener;
  {
    RecursiveLock lock(listeners_mutex_);
    auto found = std::find_if(
        listeners_.begin(), listeners_.end(),
        [&](const boost::shared_ptr<NetChangeListener>& entry) { return entry->GetID() == listener_id; });
    if (found == listeners_.end()) return;
    listener = *found;
  }
  KEL_LOG(NETWORK_LAYER, LEVEL_DEBUG, "Notifying NIC Change %d for %s listener_id %d",
          static_cast<int>(event), name.c_str(), listener_id);
  listener->InvokeListenerCallback(name, event);
}

int NetworkInterface::ScanAndGetNetworkInterface(std::vector<NetInfo>* out) {
  return ::kel_upnp::network_layer::ScanKernelInterfaces(out);
}

void NetworkInterface::StartScanNetworkInterface() {
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    if (monitor_thread_ != nullptr) {
      KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Already monitoring network");
      return;
    }
  }
  {
    boost::lock_guard<boost::mutex> scan(scan_mutex_);
    std::vector<NetInfo> scanned;
    if (ScanAndGetNetworkInterface(&scanned)) ScanAvailable(scanned, false);
  }
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  if (monitor_thread_ != nullptr) {
    KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Already monitoring network");
    return;
  }
  monitor_running_ = true;
  monitor_thread_ = new boost::thread([this] { NetworkMonitor(); });
}

void NetworkInterface::StopScanNetworkInterface() {
  boost::thread* monitor;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    if (monitor_thread_ == nullptr) {
      KEL_LOG(NETWORK_LAYER, LEVEL_INFO, "Already stopped monitoring network");
      return;
    }
    if (monitor_thread_->get_id() == boost::this_thread::get_id()) {
      KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "The monitor cannot stop itself");
      return;
    }
    monitor = monitor_thread_;
    monitor_thread_ = nullptr;
    monitor_running_ = false;
  }
  monitor_wakeup_.notify_all();
  monitor->join();
  delete monitor;
}

void NetworkInterface::NetworkMonitor() {
  std::unique_lock<std::mutex> lock(monitor_mutex_);
  while (monitor_running_) {
    const auto next_pass = std::chrono::steady_clock::now() + monitor_interval_;
    monitor_wakeup_.wait_until(lock, next_pass, [this] { return !monitor_running_; });
    if (!monitor_running_) break;
    lock.unlock();
    {
      boost::lock_guard<boost::mutex> scan(scan_mutex_);
      Scan();
    }
    lock.lock();
  }
}

void NetworkInterface::Scan() {
  std::vector<NetInfo> scanned;
  if (!ScanAndGetNetworkInterface(&scanned)) return;
  ScanAvailable(scanned, true);
}

void NetworkInterface::ScanAvailableNetworkInterface(std::vector<NetInfo>& scanned) {
  ScanAvailable(scanned, false);
}

void NetworkInterface::ScanAvailable(std::vector<NetInfo>& scanned, bool select_known) {
  auto events = HoldEvents();
  std::chrono::milliseconds pause;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    pause = address_change_pause_;
  }

  // Interfaces gone.
  const std::vector<std::string> selected = GetSelectedNetworkInterfaces();
  std::vector<std::string> gone;
  {
    RecursiveLock lock(available_mutex_);
    for (auto entry = available_net_interfaces_.begin(); entry != available_net_interfaces_.end();) {
      if (HasName(scanned, entry->interface_name)) {
        ++entry;
        continue;
      }
      if (Contains(selected, entry->interface_name)) gone.push_back(entry->interface_name);
      entry = available_net_interfaces_.erase(entry);
    }
  }
  for (const std::string& name : gone) NotifyNICIfEvent(NIC_REMOVED, name);

  // Interfaces new or changed, each name once: its first record gives the
  // address of a new interface or the new address of a changed one.
  const bool configure_all = configure_all_;
  std::vector<std::string> seen;
  for (const NetInfo& record : scanned) {
    const std::string& name = record.interface_name;
    if (name.empty() || record.ip_address.empty() || Contains(seen, name)) continue;
    seen.push_back(name);

    bool known = false;
    bool same_address = false;
    {
      RecursiveLock lock(available_mutex_);
      auto entry = FindByName(available_net_interfaces_, name);
      if (entry == available_net_interfaces_.end()) {
        available_net_interfaces_.push_back(record);
      } else {
        known = true;
        same_address = ScannedWithAddress(scanned, name, entry->ip_address);
      }
    }
    if (!known) {
      if (configure_all) AddToSelection(name);
      if (IsSelected(name)) NotifyNICIfEvent(NIC_ADDED, name);
      continue;
    }

    const bool was_selected = IsSelected(name);
    const bool newly_selected = configure_all && select_known && AddToSelection(name);
    if (!same_address) {
      if (was_selected) NotifyNICIfEvent(NIC_REMOVED, name);
      {
        RecursiveLock lock(available_mutex_);
        auto entry = FindByName(available_net_interfaces_, name);
        if (entry != available_net_interfaces_.end()) entry->ip_address = record.ip_address;
      }
      if (was_selected) {
        boost::this_thread::sleep(boost::posix_time::milliseconds(pause.count()));
        NotifyNICIfEvent(NIC_IPCHANGED, name);
      }
    }
    if (newly_selected) NotifyNICIfEvent(NIC_ADDED, name);
  }
  scanned.clear();
}

bool checkMulticastResourceAvailability(std::string const& local_ip) {
  using boost::asio::ip::udp;
  boost::asio::io_service io;
  const boost::asio::ip::address local = boost::asio::ip::address::from_string(local_ip);
  const boost::asio::ip::address group = boost::asio::ip::address::from_string(SSDP_MULTICAST_GROUP);
  const unsigned short kProbePort = 20202;

  udp::socket probe(io);
  boost::system::error_code error;
  probe.open(udp::endpoint(group, kProbePort).protocol(), error);
  if (!error) probe.set_option(udp::socket::reuse_address(true), error);
  if (!error) probe.bind(udp::endpoint(local, kProbePort), error);
  if (!error) probe.set_option(boost::asio::ip::multicast::join_group(group), error);
  boost::system::error_code ignored;
  probe.close(ignored);
  if (error) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "checkMulticastResourceAvailability:failed error message %s",
            error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace network_layer
}  // namespace kel_upnp
