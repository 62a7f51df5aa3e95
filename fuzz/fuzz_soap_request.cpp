// Parses fuzzer-chosen bytes as one HTTP request, as the TCP session does, and
// reads it as a SOAP action: the SOAPACTION header and the envelope. Traps
// when an accepted request yields an empty service type, action name or
// argument name, or an argument without a value.

#include <cstdint>
#include <string>

#include "control/detail/soap_request.h"
#include "utils/http_info.h"
#include "fuzz_support.h"
#include "parsed_request.h"

namespace detail = kel_upnp::cd_control::detail;
using kel_upnp::utils::HTTPInfo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const boost::shared_ptr<HTTPInfo> request = kel_fuzz::ParseRequest(data, size);
  if (!request || request->GetState() != kel_upnp::utils::MESSAGE_COMPLETE) return 0;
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
