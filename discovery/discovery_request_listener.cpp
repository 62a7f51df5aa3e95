#include "discovery/discovery_request_listener.h"

#include <list>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_types.hpp>

#include "discovery/detail/ssdp_messages.h"
#include "discovery/detail/peer_scope.h"
#include "discovery/device_info_list.h"
#include "discovery/discovery_error.h"
#include "log/kel_log.h"
#include "utils/current_date.h"

namespace kel_upnp {
namespace cd_discovery {

namespace {

using kel_utils::log::CD_DISCOVERY;
using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_PRINT;
using kel_utils::log::LEVEL_DEBUG;

// These two targets are fixed words of SSDP; other ST values are compared with the device's own
// fields.
constexpr const char* kAllTargets = "ssdp:all";
constexpr const char* kRootDevice = "upnp:rootdevice";

}  // namespace

utils::SharedInstance<DiscoveryRequestListener> DiscoveryRequestListener::instance_;

boost::shared_ptr<DiscoveryRequestListener> DiscoveryRequestListener::GetInstance() {
  return instance_.Get([] { return boost::make_shared<DiscoveryRequestListener>(); });
}

// The hold handed over dies here, outside the slot's lock.
void DiscoveryRequestListener::Terminate() { instance_.Take(); }

void DiscoveryRequestListener::OnUDPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request) {
  if (!request) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Invalid http packet");
    return;
  }
  const int result = SendMsearchResponse(request);
  if (result != CD_DISCOVERY_OK) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "SendMsearchResponse failed! %s",
            CDDiscoveryErrorName(result));
  }
}

int DiscoveryRequestListener::SendMsearchResponse(
    boost::shared_ptr<utils::HTTPInfo> const& request) {
  // Tested before any header is read and reported as OK, so that the caller logs no failure for
  // it.
  if (detail::IsFromDeviceItself(*request)) {
    KEL_LOG(CD_DISCOVERY, LEVEL_INFO, "Local Device Discovery is disabled");
    return CD_DISCOVERY_OK;
  }
  std::string client_ip;
  request->GetClientIpAddress(client_ip);
  int client_port = 0;
  request->GetClientPort(client_port);
  std::string st;
  request->GetHeaderValue("ST", st);
  // All three are needed: ST selects the replies, and the address and port are where they go. The
  // port starts at 0, so one left unset is refused here.
  if (st.empty() || client_ip.empty() || client_port < 1) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "Search Target ST  creation failed");
    KEL_LOG(CD_DISCOVERY, LEVEL_DEBUG, "target: %s, ip: %s, port: %d", st.c_str(),
            client_ip.c_str(), client_port);
    return CD_DISCOVERY_FAILURE;
  }
  // A list of this call's own, with its own mutex. No other thread sees it, so the loop below
  // needs no lock.
  DeviceInfoList snapshot;
  {
    boost::unique_lock<DeviceInfoList> lock(*DeviceInfoList::GetInstance());
    // The lock's mutex() is the registry itself, because the registry is the lockable object.
    lock.mutex()->CopyList(snapshot);
  }
  // Overwritten by each active device, so the last one decides: results 0 then 1 give
  // CD_DISCOVERY_OK, 1 then 0 give CD_DISCOVERY_BYEBYE_FAILED. It stays 0 when no device is
  // active. An active device to which the target does not apply counts as 1.
  int last_active = 0;
  auto range = snapshot.GetDeviceInfoIterator();
  for (auto it = range.first; it != range.second; ++it) {
    const DeviceInfo& device = **it;
    if (!device.active) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "description cannot be sent for %s!",
              device.friendly_name.c_str());
      continue;
    }
    last_active = __MSearchResponse(client_ip, client_port, st, device);
    KEL_LOG(CD_DISCOVERY, LEVEL_INFO, "__MSearchResponse send for %s!", device.udn.c_str());
    if (last_active == 0) {
      KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "__MSearchResponse failed for %s!",
              device.friendly_name.c_str());
    }
  }
  return last_active == 1 ? CD_DISCOVERY_OK : CD_DISCOVERY_BYEBYE_FAILED;
}

int DiscoveryRequestListener::__MSearchResponse(std::string const& client_ip,
                                              int const& client_port, std::string const& st,
                                              DeviceInfo const& device) {
  // Binds the searcher and the device, so that the cases below vary only in the target and in the
  // line logged on failure.
  auto reply = [&](const std::string& target, const char* failure) {
    if (__SendMSearchResponsePacket(client_ip, client_port, target, device.udn,
                                  device.description_url) == 1) {
      return true;
    }
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "%s", failure);
    return false;
  };
  static const char* const kRootFailed =
      "[__MultiCastAlivePacket] upnp:rootdevice __SSDPAlivePacket Failed service_type. May be "
      "Interface is down ";
  static const char* const kUdnFailed =
      "[__MultiCastAlivePacket] udn __SSDPAlivePacket Failed service_type. May be Interface is "
      "down ";
  static const char* const kAllUdnFailed =
      "[__MultiCastAlivePacket] udn __SSDPAlivePacket Failed service_type. May be Interface is "
      "down";
  static const char* const kTypeFailed =
      "[__MultiCastAlivePacket] device_type __SSDPAlivePacket Failed service_type. May be "
      "Interface is down ";
  static const char* const kServiceFailed =
      "[__MultiCastAlivePacket] service_type __SSDPAlivePacket Failed service_type. May be "
      "Interface is down ";

  // A device with two services sends five replies: root device, UDN, device type and one for each
  // service. The first failure ends the series, and the remaining targets are not sent.
  if (st == kAllTargets) {
    // Each reply names its own target.
    if (!reply(kRootDevice, kRootFailed) || !reply(device.udn, kAllUdnFailed) ||
        !reply(device.device_type, kTypeFailed)) {
      return 0;
    }
    for (const std::string& service_type : device.service_types) {
      if (!reply(service_type, kServiceFailed)) return 0;
    }
    return 1;
  }
  // From here the target is matched as a whole string, case included, and at most one of these
  // three tests applies before the function returns.
  if (st == kRootDevice) return reply(st, kRootFailed) ? 1 : 0;
  if (st == device.udn) return reply(st, kUdnFailed) ? 1 : 0;
  if (st == device.device_type) return reply(st, kTypeFailed) ? 1 : 0;
  // The loop goes on after a match, so a service type listed twice is answered twice.
  for (const std::string& service_type : device.service_types) {
    if (service_type == st && !reply(st, kServiceFailed)) return 0;
  }
  return 1;
}

int DiscoveryRequestListener::__SendMSearchResponsePacket(std::string const& client_ip,
                                                        int const& client_port,
                                                        std::string const& st,
                                                        std::string const& udn,
                                                        std::string const& description_url) {
  std::list<boost::shared_ptr<network_layer::IpInfo>> endpoints;
  // Asked again for every reply, so a server that stops between two replies is noticed at the next
  // one.
  if (network_layer::GetConfiguredTcpPorts(endpoints) != 0) return 0;
  std::string ip;
  int port = 0;
  if (!detail::FindSearcherEndpoint(client_ip, endpoints, ip, port)) {
    // Answering a searcher on no subnet of ours would reflect traffic.
    KEL_LOG(CD_DISCOVERY, LEVEL_INFO, "searcher %s is on no subnet of the device",
            client_ip.c_str());
    // Counted as done, because a 0 would make the caller log an interface failure and break off
    // the series.
    return 1;
  }
  std::string date;
  utils::Generate_CurrentDate(date);
  const std::string reply = detail::BuildMSearchReply(date, ip, port, description_url, st, udn);
  KEL_LOG(CD_DISCOVERY, LEVEL_PRINT, "msearch response packet: %s", reply.c_str());
  const int result = network_layer::SendUDPPacket(client_ip, client_port, reply, 0);
  if (result != 0) {
    KEL_LOG(CD_DISCOVERY, LEVEL_ERROR, "SendUDPPacket failed with code [%d]!!!", result);
  }
  // A failed send is logged but still gives 1, so the device's remaining replies are tried.
  return 1;
}

}  // namespace cd_discovery
}  // namespace kel_upnp
