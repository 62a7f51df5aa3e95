// Result codes of device discovery. The public functions return them as
// plain ints; every log line that reports one names it.
#ifndef KEL_DISCOVERY_DISCOVERY_ERROR_H
#define KEL_DISCOVERY_DISCOVERY_ERROR_H

namespace kel_upnp {
namespace cd_discovery {

enum CDDiscoveryError {
  // Done.
  CD_DISCOVERY_OK = 0,
  // Unknown UDN, failed listener registration, failed friendly-name rewrite,
  // empty friendly name, a device already registered, an unknown
  // description-serving registration.
  CD_DISCOVERY_FAILURE = 1,
  // The description file path is empty or the file cannot be written.
  CD_DISCOVERY_FILE_ERROR = 6000,
  // The byebye of a stop failed; no search reply could be sent.
  CD_DISCOVERY_BYEBYE_FAILED = 6001,
  // Empty argument, unknown handler id, or a description that cannot be
  // registered.
  CD_DISCOVERY_INVALID_ARGUMENT = 6002,
};

// The enumerator's name, or "CD_DISCOVERY_UNKNOWN" for any other value.
const char* CDDiscoveryErrorName(int code);

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
