/*
 * Turns the text of a SUBSCRIBE request's headers into checked values: a callback address, a
 * duration in seconds and a subnet test. The two extractors read one header each and lean on the
 * small strict parsers above them, so that text of the wrong form is refused instead of half read.
 * Callback outputs are written only after each check has passed, while the timeout reader gives a
 * usable number for whatever it finds. Nothing is kept between calls.
 */
#include "control/detail/subscribe_request.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>

#include "log/kel_log.h"

namespace kel_upnp {
namespace cd_control {
namespace detail {

using kel_utils::log::CD_CONTROL;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_DEBUG;

namespace {

// Gives the address in host byte order; `out` is left alone when inet_pton does not accept the
// text as a dotted IPv4 address.
bool ParseIPv4(const std::string& text, std::uint32_t& out) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  out = ntohl(address.s_addr);
  return true;
}

// Decimal digits only, at most `limit`; false for anything else.
bool ParseBounded(const std::string& text, std::uint64_t limit, std::uint64_t& out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit also rules out overflow: with a limit of 65535, "65536" reaches
    // 6553, then 65536, and fails there, however many digits follow.
    if (value > limit) return false;
  }
  out = value;
  return true;
}

}  // namespace

bool InSubnet(const std::string& ip, const std::string& local_ip, const std::string& netmask) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t mask = 0;
  if (!ParseIPv4(ip, a) || !ParseIPv4(local_ip, b) || !ParseIPv4(netmask, mask)) return false;
  return (a & mask) == (b & mask);
}

bool ExtractSubscribeInfo(const utils::HTTPInfo& request, std::string& ip, int& port,
                          std::string& callback_path) {
  std::string value;
  if (request.GetHeaderValue("CALLBACK", value) != 0) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "CALLBACK header not found!");
    return false;
  }
  // substr(8) throws on a shorter string. Exactly 8 characters leave an empty rest, which the
  // searches below refuse.
  if (value.size() <= 7) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, " Callback Error ");
    return false;
  }
  // "<http://" in a well-formed value; not examined.
  const std::string rest = value.substr(8);
  const std::size_t colon = rest.find(':');
  const std::size_t slash = rest.find('/');
  const std::size_t close = rest.find('>');
  if (value.find(':') == std::string::npos || colon == std::string::npos ||
      slash == std::string::npos || close == std::string::npos || colon > slash ||
      slash > close) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, " Invalid URL.");
    return false;
  }
  const std::string host = rest.substr(0, colon);
  std::uint64_t number = 0;
  const bool port_read = ParseBounded(rest.substr(colon + 1, slash - colon - 1), 65535, number);
  const std::string path = rest.substr(slash, close - slash);
  KEL_LOG(CD_CONTROL, LEVEL_DEBUG, "Got Subscription request from ip_address [%s]:[%d] callback [%s]",
          host.c_str(), port_read ? static_cast<int>(number) : 0, path.c_str());
  std::uint32_t literal = 0;
  // Only an address literal: a host name would have to be looked up when an
  // event is sent, on the timer thread among others.
  if (host.empty() || !ParseIPv4(host, literal) || !port_read || number < 1 || path.empty()) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, " ip port or callback Error ");
    return false;
  }
  ip = host;
  port = static_cast<int>(number);
  callback_path = path;
  return true;
}

bool ExtractTimeoutInfo(const utils::HTTPInfo& request, int& timeout) {
  std::string value;
  if (request.GetHeaderValue("TIMEOUT", value) != 0 || value.empty()) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, " Timeout Error ");
    timeout = kDefaultSubscriptionSeconds;
    return true;
  }
  if (value == "Second-infinite") {
    timeout = 0;
    return true;
  }
  // "Second-300" and a bare "300" both leave "300"; "Second--5" leaves "-5", which has no leading
  // digit and so gets the default.
  const std::size_t dash = value.find('-');
  const std::string number = dash == std::string::npos ? value : value.substr(dash + 1);
  // Large values are read only as far as the clamp needs.
  std::uint64_t seconds = 0;
  std::size_t digits = 0;
  while (digits < number.size() && std::isdigit(static_cast<unsigned char>(number[digits]))) {
    // The value stops growing once past 86400, so it never exceeds 864009. The digits are still
    // counted, so that a letter after a long number is noticed.
    if (seconds <= kMaxSubscriptionSeconds) {
      seconds = seconds * 10 + static_cast<std::uint64_t>(number[digits] - '0');
    }
    ++digits;
  }
  if (digits == 0 || digits != number.size() || seconds == 0) {
    timeout = kDefaultSubscriptionSeconds;
  } else {
    timeout = seconds > kMaxSubscriptionSeconds ? kMaxSubscriptionSeconds : static_cast<int>(seconds);
  }
  return true;
}

}  // namespace detail
}  // namespace cd_control
}  // namespace kel_upnp
