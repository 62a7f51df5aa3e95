// Device discovery's public face: answer searches, register a local root
// device from its description folder, start and stop announcing and
// answering for it, rename it, and unregister it. Each call runs on the caller's thread and forwards to the
// discovery manager (cd_discovery_manager.h, which documents the results).
#ifndef KEL_DISCOVERY_CD_DISCOVERY_H
#define KEL_DISCOVERY_CD_DISCOVERY_H

#include <string>

#include "discovery/device_info.h"
#include "discovery/discovery_error.h"

namespace kel_upnp {
namespace cd_discovery {

// Registers the search and network-state listeners with the network layer:
// 0, or 1.
int Initialize();
// Sends byebye for every registered device, then releases every
// registration and the manager; registering starts afresh.
void Terminate();
int RegisterDevice(std::string const& description_dir, std::string const& description_url,
                   RegisteredDeviceInfo& out);
int UnRegisterDevice(int const& handler_id);
int StartDevice(std::string const& udn);
int StopDevice(std::string const& udn);
// One alive burst of a started device, on the caller's thread.
int SendAlive(int const& handler_id);
int SetFriendlyName(int const& handler_id, std::string const& friendly_name,
                    std::string const& description_dir);
int GetFriendlyName(int const& handler_id, std::string& out);

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
