// Parses any input as a device description and checks what the record holds
// whatever the input: paired service lists without an empty service type, a
// max-age within its bounds, and no white space around the values that go
// into header lines.
#include "discovery/device_description_parser.h"

#include <android/log_capture.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/make_shared.hpp>

using kel_upnp::cd_discovery::DeviceDescriptionParser;
using kel_upnp::cd_discovery::DeviceInfo;
using kel_upnp::cd_discovery::kMaxMaxAgeSeconds;

namespace {

void DropLog(int, const char*, const char*, void*) {}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void CheckTrimmed(const std::string& value) {
  if (!value.empty() && (IsSpace(value.front()) || IsSpace(value.back()))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_standin::SetLogSink(&DropLog, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  auto device = boost::make_shared<DeviceInfo>();
  const int result = DeviceDescriptionParser::XMLParseDeviceDescription(xml, device);
  if (result != 1 && result != -1) std::abort();
  if (device->service_types.size() != device->scpd_urls.size()) std::abort();
  if (device->max_age_ms < 0 || device->max_age_ms > kMaxMaxAgeSeconds * 1000) std::abort();
  CheckTrimmed(device->device_type);
  CheckTrimmed(device->friendly_name);
  CheckTrimmed(device->udn);
  for (const std::string& type : device->service_types) {
    if (type.empty()) std::abort();
    CheckTrimmed(type);
  }
  for (const std::string& url : device->scpd_urls) CheckTrimmed(url);
  for (const auto& icon : device->icons) {
    if (!icon) std::abort();
    CheckTrimmed(icon->url);
  }
  return 0;
}
