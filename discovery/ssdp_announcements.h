// SSDP announcements of the registered devices: NOTIFY ssdp:alive when a
// device starts and then periodically, ssdp:byebye when it stops, before
// each start, on a rename and after an interface change.
//
// One pass sends every notification type of a device in order:
// "upnp:rootdevice", the UDN, the device type, then each service type. Each
// goes to SSDP_MULTICAST_GROUP and, for a FileTransferServer device, right
// after it to ALT_MULTICAST_GROUP. Alive leaves from the HTTP server of each
// active selected interface and names it in LOCATION; byebye leaves from
// every active selected interface. A burst is two passes: alive ones
// 205 ms apart (the caller's thread sleeps), byebye ones back to back.
//
// Alive goes out only for a device that is registered and started: a burst
// looks the record up again before each pass. The alive cycle runs on the
// Timer's thread (AliveTimerCallback) and ends when its record is stopped or
// gone, or discovery is terminated.
#ifndef KEL_DISCOVERY_SSDP_ANNOUNCEMENTS_H
#define KEL_DISCOVERY_SSDP_ANNOUNCEMENTS_H

#include <string>

#include "discovery/device_info.h"

namespace kel_upnp {
namespace cd_discovery {

// Devices whose type begins with this are also announced to the second
// group.
constexpr const char* FILE_TRANSFER_SERVER_URN = "urn:orlavin-com:device:FileTransferServer";

// The first alive after a start, a rename or an interface change, and the
// pause between the two passes of an alive burst. Tests may lower them.
extern int g_first_alive_delay_ms;      // 200
extern int g_alive_pass_interval_us;    // 205000
// The alive cycle repeats after this share of the max-age.
constexpr double kAliveRepeatShare = 0.4;

// One burst; 1 only when both passes failed, else 0 (also when the device is
// not started and no alive went out).
int SendAlive(DeviceInfo const& device, int const& max_age_ms);
int SendByeBye(DeviceInfo const& device);

// One pass over every notification type: 1 sent, 0 when one was refused
// (the pass stops there).
int __MultiCastAlivePacket(DeviceInfo const& device, int const& max_age_ms);
int __MulticastByeByepacket(DeviceInfo const& device);

// One notification type to every target: 1 done (failed sends are logged and
// skipped), 0 for an empty type.
int __SendAlivePacket(std::string const& nt, std::string const& description_url,
                      std::string const& udn, int const& max_age_ms,
                      std::string const& device_type);
int __SendByeByePacket(std::string const& nt, std::string const& udn,
                       std::string const& device_type);

// The Timer callback of the alive cycle; argument carries the max-age in
// milliseconds as a value (see AliveTimerArgument).
void AliveTimerCallback(int timer_id, void* argument);
void* AliveTimerArgument(int max_age_ms);

// Arms the alive cycle of the registered device: its first burst after
// delay_ms. The new timer is kept only while the record is registered and
// started (the timer it replaces is cancelled), else cancelled at once.
// True when the record was still registered. Never call it holding the
// registry's lock.
bool ArmAliveTimer(int handler_id, int delay_ms, int max_age_ms);
// Cancels an alive timer; 0 is none.
void CancelAliveTimer(int timer_id);

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
