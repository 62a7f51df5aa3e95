// The User-Agent text that description replies carry, built from the
// device's friendly name.
#ifndef KEL_DISCOVERY_USER_AGENT_H
#define KEL_DISCOVERY_USER_AGENT_H

#include <string>

namespace kel_upnp {
namespace cd_discovery {

constexpr const char* USER_AGENT_FORMAT = "DLNADOC/1.50 TVO_QRD_%s/1.0 UPnP/1.0";
constexpr const char* DEFAULT_USER_AGENT = "DLNADOC/1.50 TVO_QRD_Orlavin Mobile/1.0 UPnP/1.0";
// Present in every user agent built here; a user agent without it was set by
// the application and is kept across renames.
constexpr const char* USER_AGENT_MARK = "TVO_QRD";

// USER_AGENT_FORMAT with the name, or DEFAULT_USER_AGENT for an empty name.
std::string MakeUserAgent(std::string const& friendly_name);

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
