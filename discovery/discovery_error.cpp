/*
 * Maps a result code to its enumerator's name for log lines; the strings are literals, so the
 * caller frees nothing.
 */
#include "discovery/discovery_error.h"

namespace kel_upnp {
namespace cd_discovery {

const char* CDDiscoveryErrorName(int code) {
  switch (code) {
    case CD_DISCOVERY_OK:
      return "CD_DISCOVERY_OK";
    case CD_DISCOVERY_FAILURE:
      return "CD_DISCOVERY_FAILURE";
    case CD_DISCOVERY_FILE_ERROR:
      return "CD_DISCOVERY_FILE_ERROR";
    case CD_DISCOVERY_BYEBYE_FAILED:
      return "CD_DISCOVERY_BYEBYE_FAILED";
    case CD_DISCOVERY_INVALID_ARGUMENT:
      return "CD_DISCOVERY_INVALID_ARGUMENT";
  }
  // Reached by values outside the enumeration, since the switch takes a plain int.
  return "CD_DISCOVERY_UNKNOWN";
}

}  // namespace cd_discovery
}  // namespace kel_upnp
