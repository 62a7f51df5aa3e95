// Parses fuzzer-chosen bytes as one HTTP request, as the TCP session does, and
// reads its SUBSCRIBE headers: CALLBACK, TIMEOUT, and the URI of its start
// line. Traps when an accepted CALLBACK is not an IPv4 literal with a port
// and a path, or a TIMEOUT falls outside what may be granted.
#include <arpa/inet.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "control/detail/subscribe_request.h"
#include "control/subscribe_handler.h"
#include "utils/http_info.h"
#include "utils/http_parser.h"
#include "fuzz_support.h"
#include "split_input.h"

namespace detail = kel_upnp::cd_control::detail;
using kel_upnp::cd_control::SubscribeHandler;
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
  if (request->GetStatus() != kel_upnp::utils::HEAD_COMPLETE) return 0;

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
