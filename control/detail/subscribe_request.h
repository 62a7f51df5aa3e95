// Reading the headers of a SUBSCRIBE: where its events go and for how long.
// Every input here comes from the network.
#ifndef KEL_CONTROL_DETAIL_SUBSCRIBE_REQUEST_H
#define KEL_CONTROL_DETAIL_SUBSCRIBE_REQUEST_H

#include <string>

#include "utils/http_info.h"

namespace kel_upnp {
namespace cd_control {
namespace detail {

// Subscription time when the request names none usable, and the most granted.
constexpr int kDefaultSubscriptionSeconds = 1800;
constexpr int kMaxSubscriptionSeconds = 86400;

// The first URL of CALLBACK, "<http://a.b.c.d:port/path>": its IPv4 literal
// host, port (1 to 65535) and path up to the '>'. The first 8 characters are
// skipped unexamined. False when any part is missing or malformed.
bool ExtractSubscribeInfo(const utils::HTTPInfo& request, std::string& ip, int& port,
                          std::string& callback_path);

// TIMEOUT in seconds: 0 for "Second-infinite"; the number after the first
// '-' clamped to kMaxSubscriptionSeconds; kDefaultSubscriptionSeconds when
// absent, empty, unreadable, zero or negative. Always true.
bool ExtractTimeoutInfo(const utils::HTTPInfo& request, int& timeout);

// Whether ip, a dotted IPv4 literal, lies in the subnet of local_ip under
// netmask.
bool InSubnet(const std::string& ip, const std::string& local_ip, const std::string& netmask);

}  // namespace detail
}  // namespace cd_control
}  // namespace kel_upnp

#endif
