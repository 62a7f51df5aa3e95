// Parses fuzzer-chosen bytes as one HTTP request, as the TCP session does, and
// reads it as a SOAP action: the SOAPACTION header and the envelope. Traps
// when an accepted request yields an empty service type, action name or
// argument name, or an argument without a value.

#include <boost/make_shared.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "control/detail/soap_request.h"
#include "utils/http_info.h"
#include "utils/http_parser.h"
#include "fuzz_support.h"
#include "split_input.h"

namespace detail = kel_upnp::cd_control::detail;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HTTPParser;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 20) return 0;
  std::unique_ptr<char[]> packet = kel_fuzz::CopyPacket(data, size);
  auto request = boost::make_shared<HTTPInfo>();
  HTTPParser::Parse(packet.get(), static_cast<unsigned>(size), request);
  if (request->GetState() != kel_upnp::utils::MESSAGE_COMPLETE) return 0;
  std::string action;
  std::string service_type;
  detail::Arguments arguments;
  if (!detail::ExtractVariables(request, action, service_type, arguments)) return 0;
  kel_fuzz::Check(!action.empty() && !service_type.empty());
  for (const auto& argument : arguments) {
    kel_fuzz::Check(argument && !argument->name.empty() && !argument->value.empty());
  }
  return 0;
}
