// The records of device discovery: one registered root device, its icons, and
// what registration hands back.
#ifndef KEL_DISCOVERY_DEVICE_INFO_H
#define KEL_DISCOVERY_DEVICE_INFO_H

#include <list>
#include <string>

#include <boost/shared_ptr.hpp>

namespace kel_upnp {
namespace cd_discovery {

// A listener id that names no registration (the network layer's ids start
// at 0).
constexpr int kNoListenerId = -1;

// Max-age of a description without a usable X_MaxAge.
constexpr int kDefaultMaxAgeSeconds = 1800;
constexpr int kDefaultMaxAgeMs = kDefaultMaxAgeSeconds * 1000;
// Larger X_MaxAge values are cut down to this: a day between announcements
// is already more than a control point waits.
constexpr int kMaxMaxAgeSeconds = 86400;

// One icon entry of the description. Never changed once parsed, so copies of
// a record may share it.
struct CDDeviceIcon {
  std::string mimetype;
  std::string width;
  std::string height;
  std::string depth;
  std::string url;  // without a leading "/"
};

// One registered root device. Inside the registry a record is read and
// written only under the registry's mutex; everyone else works on copies.
struct DeviceInfo {
  std::string udn;
  std::string description_url;  // as registered, no leading "/"
  std::string device_type;
  std::string friendly_name;
  std::string user_agent;  // carried by description replies
  int alive_timer_id = 0;  // 0: no alive timer armed
  int handler_id = 0;      // 0 until the registry adds the record
  int tcp_listener_id = kNoListenerId;  // description-serving registration
  int max_age_ms = 0;      // 0: the description named none
  std::string description_dir;  // holds the description, SCPD and icon files
  // Parallel lists, one entry per service: the SCPD URL at position i belongs
  // to the service type at position i. A service without SCPDURL has an
  // empty entry, which no lookup matches.
  std::list<std::string> service_types;
  std::list<std::string> scpd_urls;  // without a leading "/"
  std::list<boost::shared_ptr<CDDeviceIcon>> icons;
  bool active = true;  // only an active device answers searches and is served
};

// What registration hands back: handler id 0 when nothing was registered.
struct RegisteredDeviceInfo {
  int handler_id = 0;
  std::string udn;
};

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
