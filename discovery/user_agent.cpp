/*
 * Puts the friendly name, exactly as given, into a fixed format; either result contains
 * USER_AGENT_MARK.
 */
#include "discovery/user_agent.h"

#include <boost/format.hpp>

namespace kel_upnp {
namespace cd_discovery {

std::string MakeUserAgent(std::string const& friendly_name) {
  if (friendly_name.empty()) return DEFAULT_USER_AGENT;
  return (boost::format(USER_AGENT_FORMAT) % friendly_name).str();
}

}  // namespace cd_discovery
}  // namespace kel_upnp
