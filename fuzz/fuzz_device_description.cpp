// Parses any input as a device description and checks what the record holds
// whatever the input: paired service lists without an empty service type, a
// max-age within its bounds, and no white space around the values that go
// into header lines.
#include "discovery/device_description_parser.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "fuzz_support.h"

using kel_upnp::cd_discovery::DeviceDescriptionParser;
using kel_upnp::cd_discovery::DeviceInfo;
using kel_upnp::cd_discovery::kMaxMaxAgeSeconds;

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void CheckTrimmed(const std::string& value) {
  kel_fuzz::Check(value.empty() || (!IsSpace(value.front()) && !IsSpace(value.back())));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  auto device = boost::make_shared<DeviceInfo>();
  const int result = DeviceDescriptionParser::XMLParseDeviceDescription(xml, device);
  kel_fuzz::Check(result == 1 || result == -1);
  kel_fuzz::Check(device->service_types.size() == device->scpd_urls.size());
  kel_fuzz::Check(device->max_age_ms >= 0 && device->max_age_ms <= kMaxMaxAgeSeconds * 1000);
  CheckTrimmed(device->device_type);
  CheckTrimmed(device->friendly_name);
  CheckTrimmed(device->udn);
  for (const std::string& type : device->service_types) {
    kel_fuzz::Check(!type.empty());
    CheckTrimmed(type);
  }
  for (const std::string& url : device->scpd_urls) CheckTrimmed(url);
  for (const auto& icon : device->icons) {
    kel_fuzz::Check(icon != nullptr);
    CheckTrimmed(icon->url);
  }
  return 0;
}
