// Values that discovery writes into SSDP and HTTP header lines.
#ifndef KEL_DISCOVERY_DETAIL_HEADER_VALUE_H
#define KEL_DISCOVERY_DETAIL_HEADER_VALUE_H

#include <string>

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

// Whether value stays one line of text in a header: no control byte, which
// would end the line or start another.
inline bool IsHeaderSafe(std::string const& value) {
  for (char c : value) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
