// Parses fuzzer-chosen bytes as one HTTP request, as the TCP session does, and
// reads its SUBSCRIBE headers: CALLBACK, TIMEOUT, and the URI of its start
// line. Traps when an accepted CALLBACK is not an IPv4 literal with a port
// and a path, or a TIMEOUT falls outside what may be granted.
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "control/detail/subscribe_request.h"
#include "control/subscribe_handler.h"
#include "utils/http_info.h"
#include "fuzz_support.h"
#include "parsed_request.h"

namespace detail = kel_upnp::cd_control::detail;
using kel_upnp::cd_control::SubscribeHandler;
using kel_upnp::utils::HTTPInfo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const boost::shared_ptr<HTTPInfo> request = kel_fuzz::ParseRequest(data, size);
  if (!request || request->GetStatus() != kel_upnp::utils::HEAD_COMPLETE) return 0;

  std::string ip;
  int port = 0;
  std::string path;
  if (detail::ExtractSubscribeInfo(*request, ip, port, path)) {
    in_addr address{};
    kel_fuzz::Check(inet_pton(AF_INET, ip.c_str(), &address) == 1);
    kel_fuzz::Check(port >= 1 && port <= 65535 && !path.empty() && path[0] == '/');
    kel_fuzz::Check(path.find('>') == std::string::npos);
    detail::InSubnet(ip, "10.1.0.1", "255.255.255.0");
  }
  int timeout = -1;
  detail::ExtractTimeoutInfo(*request, timeout);
  kel_fuzz::Check(timeout >= 0 && timeout <= detail::kMaxSubscriptionSeconds);

  std::string start_line;
  std::string uri;
  if (request->GetStartLine(start_line) == 0 &&
      SubscribeHandler::GetServiceUrlFromHttp(start_line, uri)) {
    kel_fuzz::Check(!uri.empty());
  }
  return 0;
}
