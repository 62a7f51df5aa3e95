// Parses any input as a device description and checks what the record holds
// whatever the input: paired service lists without an empty service type, a
// max-age within its bounds, and no white space around nor control byte in
// the values that go into header lines. Of a description that parses, the
// element a rewrite of the UDN or the friendly name changes is the one the
// parser reads: after the rewrite it reads the new text.
#include "discovery/device_description_parser.h"
#include "discovery/detail/description_file.h"
#include "discovery/detail/header_value.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "fuzz_support.h"

using kel_upnp::cd_discovery::DeviceDescriptionParser;
using kel_upnp::cd_discovery::DeviceInfo;
using kel_upnp::cd_discovery::kMaxMaxAgeSeconds;
namespace detail = kel_upnp::cd_discovery::detail;

namespace {

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

void CheckTrimmed(const std::string& value) {
  kel_fuzz::Check(value.empty() || (!IsSpace(value.front()) && !IsSpace(value.back())));
}

// A value that went into the record of a description that parsed.
void CheckHeaderValue(int result, const std::string& value) {
  CheckTrimmed(value);
  if (result == 1) kel_fuzz::Check(detail::IsHeaderSafe(value));
}

void CheckRewrite(const std::string& xml, const std::string& element,
                  std::string DeviceInfo::*field) {
  detail::ElementText found;
  if (!detail::FindRootDeviceElement(xml, element, found)) return;
  kel_fuzz::Check(found.begin <= found.end && found.end <= xml.size());
  const std::string text = "uuid:fuzz-rewritten";
  std::string rewritten = xml;
  rewritten.replace(found.begin, found.end - found.begin, text);
  auto device = boost::make_shared<DeviceInfo>();
  kel_fuzz::Check(DeviceDescriptionParser::XMLParseDeviceDescription(rewritten, device) == 1);
  kel_fuzz::Check((*device).*field == text);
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
  CheckHeaderValue(result, device->device_type);
  CheckHeaderValue(result, device->friendly_name);
  CheckHeaderValue(result, device->udn);
  for (const std::string& type : device->service_types) {
    kel_fuzz::Check(!type.empty());
    CheckHeaderValue(result, type);
  }
  for (const std::string& url : device->scpd_urls) CheckHeaderValue(result, url);
  for (const auto& icon : device->icons) {
    kel_fuzz::Check(icon != nullptr);
    CheckHeaderValue(result, icon->url);
    CheckHeaderValue(result, icon->mimetype);
  }
  if (result == 1) {
    CheckRewrite(xml, "UDN", &DeviceInfo::udn);
    CheckRewrite(xml, "friendlyName", &DeviceInfo::friendly_name);
  }
  return 0;
}
