// The discovery manager: registers local root devices from their description
// files (creating and storing a UDN where the file has none), starts and
// stops their announcements (ssdp_announcements.h), unregisters them, and
// renames them in the file, in the registry and on the network. A
// process-wide singleton behind the free functions of cd_discovery.h; every
// operation runs on its caller's thread.
//
// Results are CDDiscoveryError values. Every lookup and change of a record
// holds the registry's lock (DeviceInfoList), never while it calls the
// network layer, reads or writes a file, or arms or cancels a timer.
#ifndef KEL_DISCOVERY_CD_DISCOVERY_MANAGER_H
#define KEL_DISCOVERY_CD_DISCOVERY_MANAGER_H

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "discovery/device_info.h"
#include "utils/instance_slot.h"

namespace kel_upnp {
namespace cd_discovery {

class CDDiscoveryManager {
 public:
  // The manager, created on first use.
  static CDDiscoveryManager* GetInstance();
  // Terminates the search, description-serving and network-state listeners
  // and destroys the manager.
  static void Terminate();

  CDDiscoveryManager(const CDDiscoveryManager&) = delete;
  CDDiscoveryManager& operator=(const CDDiscoveryManager&) = delete;

  // Registers the search listener and the network-state listener with the
  // network layer. Both are tried; 0, or 1 when either failed.
  int Initialize();
  int RegisterUDPListener();
  int RegisterNetworkStateListener();

  // Registers the device described by description_dir/DeviceDescription.xml,
  // served under description_url, stopped until StartDevice. out.handler_id
  // is always written: the new id, else 0. 0; 6002 for an empty argument or
  // a description that cannot be registered (unreadable, not parsable, no
  // deviceType, no UDN element to create a UDN in); 1 when a device with
  // that UDN is already registered (out.udn names it).
  int RegisterDevice(std::string const& description_dir, std::string const& description_url,
                     RegisteredDeviceInfo& out);
  // Removes the device and its description-serving registration. 0; 6002 for
  // an unknown handler id; 1 when the network layer did not know the
  // registration.
  int UnRegisterDevice(int const& handler_id);
  // Start: the device answers searches and is served; byebye burst now,
  // alive burst after 200 ms and then every 0.4 x max-age. 0; 1 for an
  // unknown UDN or when both byebye passes failed.
  int StartDevice(std::string const& udn);
  // Stop: the alive cycle ends and a byebye burst goes out. 0; 1 for an
  // unknown UDN; 6001 when both byebye passes failed.
  int StopDevice(std::string const& udn);
  // One alive burst of a started device, on the caller's thread (which it
  // blocks for the pause between the passes). 0, or 6002 for an unknown
  // handler id.
  int AliveAll(int const& handler_id);
  // Writes the name into the description file, then into the record (and
  // into a user agent built here), and re-announces the device: byebye, then
  // for a started device an alive burst on the caller's thread and a new
  // alive cycle. 0; 6002 for an unknown handler id; 1 when the file has no
  // friendlyName element or cannot be rewritten (record and file then
  // unchanged, the device still re-announced).
  int SetFriendlyName(int const& handler_id, std::string const& friendly_name,
                      std::string const& description_dir);
  // 0 with the name; 1 when it is empty; 6002 for an unknown handler id.
  int GetFriendlyName(int const& handler_id, std::string& out);
  // 0, or 6002 for an unknown handler id.
  int SetUserAgent(int const& handler_id, std::string const& user_agent);

  // The steps of registration, public for the tests of each.
  // A new record from the description, its UDN created when empty and its
  // pages registered for serving; 0, or 6002 with an empty record.
  int ParseDescription(std::string const& description_dir, std::string const& description_url,
                       boost::shared_ptr<DeviceInfo>& device);
  // Makes "uuid:" and a random version-4 UUID and writes it into the
  // description's UDN element. 0 with the UDN; 6000 for an empty folder, or
  // when the file cannot be rewritten (the file is then unchanged and the
  // UDN still handed out, for this run only); 1 when the file cannot be read
  // or has no UDN element.
  int ModifyDescriptionByCreatingUDN(std::string const& description_dir, std::string& udn);
  // Writes friendly_name (already XML-escaped) into the friendlyName element.
  // 0; 6000 for an empty folder or when the file cannot be rewritten (it is
  // then unchanged); 1 when the file cannot be read or has no friendlyName
  // element.
  int ModifyDescriptionByFriendName(std::string const& friendly_name,
                                    std::string const& description_dir);
  // Registers the device's GET patterns with the description-serving
  // listener: 0 with id, or 1 with id -1.
  int RegisterTCPListener(std::string const& description_url,
                          std::list<std::string> const& scpd_urls,
                          std::list<boost::shared_ptr<CDDeviceIcon>> const& icons, int& id);
  // For every registered device: unregisters its description serving,
  // cancels its alive timer and sends a byebye burst. Every device is
  // processed; 0, or 6001 when a byebye burst failed.
  int ByeByeAll();
  // After an interface change, for every registered device: byebye now,
  // and for a started one a new alive cycle whose first burst comes after
  // 200 ms. Always 0.
  static int ByeByeALiveAll();
  // ByeByeAll, withdraws the search and network-state registrations and
  // destroys the registry. 0, or ByeByeAll's failure.
  int DestroyDiscoveryManager();

 private:
  CDDiscoveryManager();
  ~CDDiscoveryManager() = default;

  // The registrations with the network layer.
  boost::mutex listener_mutex_;
  int udp_listener_id_;  // kNoListenerId when there is none; guarded by listener_mutex_
  int net_listener_id_;  // kNoListenerId when there is none; guarded by listener_mutex_

  static utils::InstanceSlot<CDDiscoveryManager> instance_;
};

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
