// Parses fuzzer-chosen bytes as one HTTP request, as the TCP session does, and
// reads it as a SOAP action: the SOAPACTION header and the envelope. Traps
// when an accepted request yields an empty service type, action name or
// argument name, or an argument without a value.
#include <android/log_capture.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/detail/soap_request.h"
#include "utils/http_info.h"
#include "utils/http_parser.h"

namespace detail = kel_upnp::cd_control::detail;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HTTPParser;

namespace {

void Discard(int, const char*, const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_standin::SetLogSink(&Discard, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  // Exactly the input's size, so that a read past its end is caught.
  std::unique_ptr<char[]> packet(new char[size]);
  std::memcpy(packet.get(), data, size);
  auto request = boost::make_shared<HTTPInfo>();
  HTTPParser::Parse(packet.get(), static_cast<unsigned>(size), request);
  if (request->GetState() != 1) return 0;
  std::string action;
  std::string service_type;
  detail::Arguments arguments;
  if (!detail::ExtractVariables(request, action, service_type, arguments)) return 0;
  if (action.empty() || service_type.empty()) std::abort();
  for (const auto& argument : arguments) {
    if (!argument || argument->name.empty() || argument->value.empty()) std::abort();
  }
  return 0;
}
