// Hostile SOAP values go through unescaping; escaping must always undo.
#include "utils/xml_escape.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string decoded;
  kel_upnp::utils::XmlUnescapeValue(in, decoded);
  std::string converted = in;
  kel_upnp::utils::ConvertSpecialNumbers(converted);

  std::string escaped, back;
  // Only this round trip is compared: a&b must come back as a&b. The decoding and conversion of
  // the raw input above only have to finish without crashing.
  if (kel_upnp::utils::XmlEscapeValue(in, escaped) == 0) {
    if (kel_upnp::utils::XmlUnescapeValue(escaped, back) != 0 || back != in) std::abort();
  }
  return 0;
}
