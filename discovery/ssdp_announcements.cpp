/*
 * Multicasts the presence of a device: alive and byebye announcements, each in two passes, and the
 * timer that repeats the alive. A pass sends one notification for each type the device has,
 * through __SendAlivePacket or __SendByeByePacket. AliveTimerCallback copies the record, announces
 * it and arms the next timer, so each firing leads to the next until the device is stopped or
 * removed. The registry's lock is taken only for short lookups here and is released before
 * anything is sent or the Timer is called.
 */
#include "discovery/ssdp_announcements.h"

#include <chrono>
#include <cstdint>
#include <list>
#include <thread>
#include <vector>

#include <boost/thread/lock_types.hpp>

#include "discovery/detail/announce_layer.h"
#include "discovery/detail/ssdp_messages.h"
#include "discovery/device_info_list.h"
#include "log/kel_log.h"
#include "network/net_constants.h"
#include "utils/current_date.h"
#include "utils/timer.h"

namespace kel_upnp {
namespace cd_discovery {

int g_first_alive_delay_ms = 200;
// Microseconds, unlike the milliseconds above: 205000 is a pause of 205 ms between the two alive
// passes.
int g_alive_pass_interval_us = 205000;

namespace {

using kel_utils::log::CD_DISCOVERY;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_PRINT;
using network_layer::ALT_MULTICAST_GROUP;
using network_layer::SSDP_MULTICAST_GROUP;
using network_layer::SSDP_PORT;

typedef boost::unique_lock<DeviceInfoList> RegistryLock;

constexpr const char* kRootDevice = "upnp:rootdevice";
// Where the network layer sends from every active selected interface.
constexpr const char* kEveryInterface = "0.0.0.0";

// What a pass logs when the notification type at that position is refused.
struct PassFailureLines {
  const char* root;
  const char* udn;
  const char* device_type;
  const char* service_type;
};
// Filled by position, so the strings must keep the order of the fields: root, UDN, device type,
// service type.
const PassFailureLines kAliveFailed = {
    "__SSDPAlivePacket Failed . May be Interface is down",
    " __SSDPAlivePacket Failed udn. May be Interface is down ",
    "__SSDPAlivePacket Failed device_type. May be Interface is down ",
    " __SSDPAlivePacket Failed service_type. May be Interface is down "};
const PassFailureLines kByeByeFailed = {
    "__SSDPByeByePacket Failed . May be Interface is down ",
    " __SSDPByeByePacket Failed udn. May be Interface is down ",
    "__SSDPByeByePacket Failed device_type. May be Interface is down ",
    " __SSDPByeByePacket Failed service_type. May be Interface is down "};

// Always holds at least the SSDP group. The comparison covers the start of the type only, so
// anything may follow the URN; a type shorter than the URN, even an empty one, simply does not
// match.
std::vector<const char*> TargetGroups(std::string const& device_type) {
  std::vector<const char*> groups = {SSDP_MULTICAST_GROUP};
  const std::string urn = FILE_TRANSFER_SERVER_URN;
  if (device_type.compare(0, urn.size(), urn) == 0) groups.push_back(ALT_MULTICAST_GROUP);
  return groups;
}

// Every notification type in order, each through send; stops at the first
// refused.
template <typename Send>
int Pass(DeviceInfo const& device, const PassFailureLines& failed, Send send) {
  auto one = [&](std::string const& nt, const char* line) {
    if (send(nt) == 1) return true;
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "%s", line);
    return false;
  };
  // The packet functions refuse nothing but an empty type. A device with an empty UDN therefore
  // gets its root notification out and then fails the pass, without device type or services.
  if (!one(kRootDevice, failed.root) || !one(device.udn, failed.udn) ||
      !one(device.device_type, failed.device_type)) {
    return 0;
  }
  for (std::string const& service_type : device.service_types) {
    if (!one(service_type, failed.service_type)) return 0;
  }
  return 1;
}

// An error is logged and not passed on, so one failing interface or group does not keep the
// message from the others.
void Send(std::string const& group, std::string const& from, std::string const& message) {
  const int result = detail::CurrentAnnounceLayer().SendMulticastPacket(group, from, message);
  if (result != 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "SendMulticastPacket failed with error %d", result);
  }
}

// Whether the record is still registered and started. A terminated
// discovery has no records; a registry is never created here.
bool IsStarted(int handler_id) {
  DeviceInfoList* registry = DeviceInfoList::Find();
  if (registry == nullptr) return false;
  RegistryLock lock(*registry);
  // Looked up afresh by id, because callers hold a copy whose active flag may be out of date.
  boost::shared_ptr<DeviceInfo> record = registry->GetDeviceInfoByHandlerID(handler_id);
  return record && record->active;
}

std::string CurrentDate() {
  std::string date;
  utils::Generate_CurrentDate(date);
  return date;
}

}  // namespace

// The number travels in the pointer's own bits, so nothing is allocated or freed. The result must
// never be dereferenced; AliveTimerCallback turns it back with the reverse casts.
void* AliveTimerArgument(int max_age_ms) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(max_age_ms));
}

int __SendAlivePacket(std::string const& nt, std::string const& description_url,
                      std::string const& udn, int const& max_age_ms,
                      std::string const& device_type) {
  if (nt.empty()) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Description Url is  Invalid");
    return 0;
  }
  // Whole seconds, rounded down: 1800000 becomes 1800 and 1999 becomes 1.
  const int max_age_seconds = max_age_ms / 1000;
  const std::string date = CurrentDate();
  const std::vector<const char*> groups = TargetGroups(device_type);
  detail::AnnounceLayer& layer = detail::CurrentAnnounceLayer();
  std::list<boost::shared_ptr<network_layer::IpInfo>> endpoints;
  layer.GetConfiguredTcpPorts(endpoints);
  // A server whose interface went down or was unselected still shows until
  // the server manager drops it: no alive from there.
  std::vector<network_layer::NetInfo> interfaces;
  layer.GetActiveSelectedNetworkInterfaces(&interfaces);
  // The address and the group are both part of the message, so each pair gets its own: two active
  // endpoints and two groups make four packets.
  for (boost::shared_ptr<network_layer::IpInfo> const& endpoint : endpoints) {
    bool active = false;
    for (network_layer::NetInfo const& info : interfaces) {
      if (info.ip_address == endpoint->ip_address) active = true;
    }
    if (!active) continue;
    for (const char* group : groups) {
      const std::string message =
          detail::BuildAliveNotify(group, SSDP_PORT, max_age_seconds, date, endpoint->ip_address,
                                   endpoint->port, description_url, nt, udn);
      KEL_LOG(CD_DISCOVERY, LEVEL_PRINT, "alive packet: %s", message.c_str());
      Send(group, endpoint->ip_address, message);
    }
  }
  // Also 1 when no endpoint was active and nothing went out; only an empty type is a failure.
  return 1;
}

int __SendByeByePacket(std::string const& nt, std::string const& udn,
                       std::string const& device_type) {
  if (nt.empty()) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Description Url is  Invalid");
    return 0;
  }
  const std::string date = CurrentDate();
  for (const char* group : TargetGroups(device_type)) {
    // A byebye names no server address, so one message for each group serves all interfaces.
    const std::string message = detail::BuildByeByeNotify(group, SSDP_PORT, date, nt, udn);
    KEL_LOG(CD_DISCOVERY, LEVEL_PRINT, "byebye packet: %s", message.c_str());
    Send(group, kEveryInterface, message);
  }
  return 1;
}

int __MultiCastAlivePacket(DeviceInfo const& device, int const& max_age_ms) {
  return Pass(device, kAliveFailed, [&](std::string const& nt) {
    return __SendAlivePacket(nt, device.description_url, device.udn, max_age_ms,
                             device.device_type);
  });
}

int __MulticastByeByepacket(DeviceInfo const& device) {
  return Pass(device, kByeByeFailed, [&](std::string const& nt) {
    return __SendByeByePacket(nt, device.udn, device.device_type);
  });
}

// The result is reversed against the passes: 0 is success, and 1 means that both passes failed.
// Finding the device stopped, before or between the passes, also gives 0.
int SendAlive(DeviceInfo const& device, int const& max_age_ms) {
  // A stop that came meanwhile has sent, or is about to send, its byebye:
  // nothing may follow it.
  if (!IsStarted(device.handler_id)) return 0;
  const int first = __MultiCastAlivePacket(device, max_age_ms);
  // Blocks the calling thread, so no caller may hold the registry's lock here; IsStarted takes it
  // again right after.
  std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                std::chrono::microseconds(g_alive_pass_interval_us));
  // The device may have been stopped during the pause, and an alive after its byebye would make
  // control points list it again.
  if (!IsStarted(device.handler_id)) return 0;
  const int second = __MultiCastAlivePacket(device, max_age_ms);
  return first == 0 && second == 0 ? 1 : 0;
}

// Unlike SendAlive, this neither pauses nor asks whether the device is started, since a byebye
// belongs to a device being stopped. One complete pass is enough for the result 0.
int SendByeBye(DeviceInfo const& device) {
  const int first = __MulticastByeByepacket(device);
  if (first == 0) KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "SendByeBye is failed %d", 1);
  const int second = __MulticastByeByepacket(device);
  if (second == 0) KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "SendByeBye is failed %d", 2);
  return first == 0 && second == 0 ? 1 : 0;
}

void CancelAliveTimer(int timer_id) {
  // The argument is the max-age as a value: nothing to hand back.
  if (timer_id != 0) utils::Timer::Cancel(timer_id, nullptr);
}

// Starts the new timer first and then offers it to the record. The result tells only whether the
// record exists: a stopped device gives true although its new timer is cancelled again.
bool ArmAliveTimer(int handler_id, int delay_ms, int max_age_ms) {
  const int armed =
      utils::Timer::Start(delay_ms, AliveTimerCallback, AliveTimerArgument(max_age_ms));
  bool registered = false;
  bool kept = false;
  // Names the timer to give up, at first the new one. If an active record held timer 7 and 9 was
  // just armed, 9 is stored and 7 cancelled; if the device is stopped or gone, 9 is cancelled.
  int cancel = armed;
  DeviceInfoList* registry = DeviceInfoList::Find();
  if (registry != nullptr) {
    RegistryLock lock(*registry);
    boost::shared_ptr<DeviceInfo> record = registry->GetDeviceInfoByHandlerID(handler_id);
    registered = static_cast<bool>(record);
    if (record && record->active) {
      kept = true;
      // Should the old id equal the new one, the test after the lock keeps the timer just armed
      // from being cancelled.
      cancel = record->alive_timer_id;
      record->alive_timer_id = armed;
    }
  }
  // Outside the registry's lock: a firing callback holds the Timer's lock
  // and waits for the registry's.
  if (!(kept && cancel == armed)) CancelAliveTimer(cancel);
  return registered;
}

void AliveTimerCallback(int timer_id, void* argument) {
  const int max_age_ms = static_cast<int>(reinterpret_cast<intptr_t>(argument));
  DeviceInfo device;
  {
    DeviceInfoList* registry = DeviceInfoList::Find();
    if (registry == nullptr) return;
    RegistryLock lock(*registry);
    // A timer that has been replaced matches no record, so a late firing ends here and starts no
    // second chain of repeats.
    boost::shared_ptr<DeviceInfo> record = registry->GetDeviceInfoByTimerId(timer_id);
    if (!record) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "device_info is null");
      return;
    }
    // Leaving without arming again ends the repeats of a stopped device.
    if (!record->active) return;
    // Copied so that the lock can go before SendAlive, which sleeps and locks the registry itself;
    // the lock is not recursive, so holding it would deadlock.
    device = *record;
  }
  SendAlive(device, max_age_ms);
  // Counted from the end of SendAlive, so the real period is longer by the time the two passes and
  // their pause took. The fraction of a millisecond is dropped.
  const int repeat_ms = static_cast<int>(static_cast<double>(max_age_ms) * kAliveRepeatShare);
  // False here means that the device was removed while its announcement was being sent.
  if (!ArmAliveTimer(device.handler_id, repeat_ms, max_age_ms)) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "device_info_pointer is null");
  }
}

}  // namespace cd_discovery
}  // namespace kel_upnp
