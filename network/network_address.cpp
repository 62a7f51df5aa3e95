// Questions about local and remote IPv4 addresses.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/tokenizer.hpp>

#include "log/kel_log.h"
#include "network/detail/layer_call.h"
#include "network/detail/network_interface.h"
#include "network/net_constants.h"
#include "network/network_layer.h"
#include "network/result_codes.h"

namespace kel_upnp {
namespace network_layer {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::NETWORK_LAYER;

namespace {


// Four numbers in text order. ParseQuad does not hold them to 0..255, so "300" stays 300.
typedef int Quad[4];

// atoi without its undefined overflow: leading blanks, a sign and digits,
// clamped to the range of int; anything else ends the number.
int ToNumber(const std::string& field) {
  std::size_t at = field.find_first_not_of(" \t\n\v\f\r");
  if (at == std::string::npos) return 0;
  const bool negative = field[at] == '-';
  if (field[at] == '-' || field[at] == '+') ++at;
  std::int64_t value = 0;
  for (; at < field.size() && field[at] >= '0' && field[at] <= '9'; ++at) {
    // Capping at INT_MAX + 1 on each digit keeps value * 10 far inside 64 bits however long the
    // field is. The extra one lets "-2147483648" come out as INT_MIN; without a sign, the last
    // line brings it back to INT_MAX.
    value = std::min<std::int64_t>(value * 10 + (field[at] - '0'), std::int64_t{INT_MAX} + 1);
  }
  if (negative) value = -value;
  return static_cast<int>(std::max<std::int64_t>(INT_MIN, std::min<std::int64_t>(INT_MAX, value)));
}

// The first four numbers of the text split at dots and blanks; false when it
// has fewer.
bool ParseQuad(const std::string& text, Quad& out) {
  // The tokenizer drops empty fields, so "10..0.1.5" gives 10, 0, 1, 5.
  typedef boost::tokenizer<boost::char_separator<char>> Tokens;
  const boost::char_separator<char> separators(". ");
  int count = 0;
  for (const std::string& field : Tokens(text, separators)) {
    out[count++] = ToNumber(field);
    // Whatever follows the fourth number is ignored: "10.0.0.1.9" reads as 10.0.0.1.
    if (count == 4) return true;
  }
  return false;
}

// kInvalid is kept apart from kDifferent because IsSameSubnet goes on to the next mask after the
// one and gives up after the other.
enum class MaskMatch { kSame, kDifferent, kInvalid };

MaskMatch UnderMask(const Quad& a, const Quad& b, const std::string& mask_text) {
  Quad mask;
  if (!ParseQuad(mask_text, mask)) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "Subnet mask is invalid : wrong value!");
    return MaskMatch::kInvalid;
  }
  for (int i = 0; i < 4; ++i) {
    if ((mask[i] & a[i]) != (mask[i] & b[i])) return MaskMatch::kDifferent;
  }
  return MaskMatch::kSame;
}

bool IsLoopback(const std::string& ip) { return ip.compare(0, 4, "127.") == 0; }

}  // namespace

// Addresses are compared as text, so ip has to be in the same dotted form as the interface list.
bool IsLocalMachine(std::string const& ip) {
  if (ip == LOOPBACK_ADDRESS) return true;
  std::vector<NetInfo> interfaces;
  GetNetworkInterfaces(&interfaces);
  return std::any_of(interfaces.begin(), interfaces.end(),
                     [&ip](const NetInfo& info) { return info.ip_address == ip; });
}

// mask is input and output. A non-empty one is used as given; an empty one is replaced by each
// interface's mask in turn, so after a match it holds the mask that matched. The loopback shortcut
// leaves it alone.
bool IsSameSubnet(std::string const& ip1, std::string const& ip2, std::string& mask) {
  if (ip1.empty() || ip2.empty()) return false;
  if (IsLoopback(ip1) || IsLoopback(ip2)) return true;
  Quad a;
  Quad b;
  if (!ParseQuad(ip1, a) || !ParseQuad(ip2, b)) {
    KEL_LOG(NETWORK_LAYER, LEVEL_ERROR, "IP address is invalid : wrong value!");
    return false;
  }
  if (!mask.empty()) return UnderMask(a, b, mask) == MaskMatch::kSame;
  std::vector<NetInfo> interfaces;
  GetNetworkInterfaces(&interfaces);
  for (const NetInfo& info : interfaces) {
    mask = info.subnet_mask;
    if (mask.empty()) continue;
    const MaskMatch match = UnderMask(a, b, mask);
    if (match != MaskMatch::kDifferent) return match == MaskMatch::kSame;
  }
  return false;
}

// Returns 1 when the layer is closed; local_ip is written only on success.
int GetOutgoingIPaddress(std::string const& remote_ip, std::string& local_ip) {
  const LayerCall call;
  NetworkInterface* interfaces = call.Interfaces();
  if (interfaces == nullptr) return 1;
  std::vector<NetInfo> active;
  interfaces->GetActiveSelectedNetworkInterfaces(&active);
  for (const NetInfo& info : active) {
    // A copy, because IsSameSubnet may write to its mask argument.
    std::string mask = info.subnet_mask;
    if (IsSameSubnet(info.ip_address, remote_ip, mask)) {
      local_ip = info.ip_address;
      return 0;
    }
  }
  return NET_NO_MATCHING_INTERFACE;
}

}  // namespace network_layer
}  // namespace kel_upnp
