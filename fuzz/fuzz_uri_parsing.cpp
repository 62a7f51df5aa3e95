// URIs and addresses come from peers' descriptions, LOCATION headers and
// configuration; the functions that take them apart must stay within what they
// were given and undo what they build. Traps on a broken invariant, not only on
// a crash.
//
// Input: fields separated by '\n': the URI, a base URL, an IP address, a root,
// a port (its first four bytes, little-endian; 80 when empty), then two
// addresses and a mask for the subnet check. The whole input is also escaped,
// and its first twelve bytes, as two addresses and a mask in dotted form, are
// checked against the subnet rule worked out on numbers.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "network/network_layer.h"
#include "utils/string_utils.h"
#include "fuzz_support.h"

using kel_fuzz::Check;
using kel_upnp::network_layer::IsSameSubnet;
using kel_upnp::utils::StringUtils;

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsHexUpper(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// The bytes a URI escape leaves as they are: digits, letters, control bytes.
bool KeptAsIs(unsigned char c) {
  return c < 0x20 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void CheckEscape(const std::string& in) {
  const std::string untouched = "\x01untouched";
  std::string out = untouched;
  StringUtils::EscapeURI(in, out);
  if (in.empty()) {
    Check(out == untouched);
    return;
  }
  // Every byte is either kept or written as '%' and two upper-case digits,
  // and decoding gives the input back.
  std::string decoded;
  std::size_t i = 0;
  for (const char c : in) {
    const unsigned char byte = static_cast<unsigned char>(c);
    Check(i < out.size());
    if (KeptAsIs(byte)) {
      Check(out[i] == c);
      decoded += out[i];
      i += 1;
    } else {
      Check(i + 2 < out.size() && out[i] == '%' && IsHexUpper(out[i + 1]) &&
            IsHexUpper(out[i + 2]));
      decoded += static_cast<char>(HexValue(out[i + 1]) * 16 + HexValue(out[i + 2]));
      i += 3;
    }
  }
  Check(i == out.size() && decoded == in);
}

// Optional sign and decimal digits within the range of int.
bool StrictInt(const std::string& text, int& value) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) at = 1;
  if (at == text.size()) return false;
  std::int64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') return false;
    magnitude = magnitude * 10 + (text[at] - '0');
    if (magnitude > std::int64_t{std::numeric_limits<int>::max()} + 1) return false;
  }
  const std::int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value > std::numeric_limits<int>::max()) return false;
  value = static_cast<int>(signed_value);
  return true;
}

void CheckParseUri(const std::string& uri) {
  std::string host = "\x01";
  std::string path = "\x01";
  int port = -7;
  const int result = StringUtils::ParseURI(uri, host, port, path);
  Check(result == 0 || result == 1);

  // What it must find: "//", then a host up to the first ':', a port up to
  // the first '/' after it, the path from there.
  const std::size_t slashes = uri.find("//");
  const std::size_t colon = slashes == std::string::npos ? slashes : uri.find(':', slashes + 2);
  if (colon == std::string::npos) {
    Check(result == 0);
    return;
  }
  const std::size_t slash = uri.find('/', colon);
  const std::string port_text = uri.substr(colon + 1, slash == std::string::npos
                                                          ? std::string::npos
                                                          : slash - colon - 1);
  int expected_port = 0;
  const bool valid = StrictInt(port_text, expected_port);
  Check(result == (valid ? 1 : 0));
  if (result == 1) {
    Check(host == uri.substr(slashes + 2, colon - slashes - 2));
    Check(port == expected_port);
    Check(path == (slash == std::string::npos ? std::string("/") : uri.substr(slash)));
  } else {
    Check(port == -7);
  }
}

void CheckRelayUri(const std::string& uri) {
  std::string host, port, path;
  const int result = StringUtils::ParseRelayURI(uri, host, port, path);
  if (uri.empty()) {
    Check(result == 1);
    return;
  }
  Check(result == 0 && !path.empty() && path[0] == '/');
  if (port != "80") Check(uri.find(':') != std::string::npos);
  // The pieces are the URI's own, in order, less the scheme and the ':'.
  const std::string rest = StartsWith(uri, "http://") ? uri.substr(7) : uri;
  const std::string rebuilt = host + (rest.size() > host.size() && rest[host.size()] == ':'
                                          ? ":" + port
                                          : std::string()) +
                              (path == "/" && rest.find('/') == std::string::npos ? "" : path);
  Check(rebuilt == rest);
}

void CheckAbsoluteUri(const std::string& uri, const std::string& base, const std::string& ip,
                      int port, const std::string& root) {
  const std::string untouched = "\x01untouched";
  std::string out = untouched;
  const int result = StringUtils::GetAbsoluteUri(uri, base, ip, port, root, out);
  if (uri.empty() || ip.empty()) {
    Check(result == 3001 && out == untouched);
    return;
  }
  Check(result == 0);
  if (uri[0] == '/') {
    if (base.empty()) {
      Check(out == "http://" + ip + ":" + std::to_string(port) + uri);
      // What it built, taken apart again, gives back the pieces.
      if (ip.find(':') == std::string::npos) {
        std::string host, path;
        int parsed_port = 0;
        Check(StringUtils::ParseURI(out, host, parsed_port, path) == 1);
        Check(host == ip && parsed_port == port && path == uri);
      }
    } else {
      Check(StartsWith(out, base) && EndsWith(out, uri.substr(1)));
      // One slash at the join, never two of them and never none.
      Check(out.size() == base.size() + uri.size() - (base.back() == '/' ? 1 : 0));
      Check(out[base.size() - (base.back() == '/' ? 1 : 0)] == '/');
    }
  } else if (uri.size() >= 7 && strncasecmp(uri.c_str(), "http://", 7) == 0) {
    Check(out == uri);
  } else {
    Check(out == (base.empty() ? root : base) + "/" + uri);
  }
}

// Fewer than four pieces between dots and blanks: not an address.
bool HasFourNumbers(const std::string& text) {
  int pieces = 0;
  bool in_piece = false;
  for (const char c : text) {
    const bool separator = c == '.' || c == ' ';
    if (!separator && !in_piece) ++pieces;
    in_piece = !separator;
  }
  return pieces >= 4;
}

void CheckSubnetTexts(const std::string& ip1, const std::string& ip2, const std::string& mask) {
  if (mask.empty()) return;  // would ask the interfaces
  std::string mask_a = mask;
  std::string mask_b = mask;
  const bool forward = IsSameSubnet(ip1, ip2, mask_a);
  const bool backward = IsSameSubnet(ip2, ip1, mask_b);
  Check(forward == backward && mask_a == mask && mask_b == mask);
  std::string mask_c = mask;
  const bool self = IsSameSubnet(ip1, ip1, mask_c);
  if (StartsWith(ip1, "127.")) {
    Check(self && forward == !ip2.empty());
  } else if (!ip1.empty() && HasFourNumbers(ip1)) {
    Check(self == HasFourNumbers(mask));
  } else {
    Check(!self);
  }
}

std::string Dotted(const std::uint8_t* quad) {
  return std::to_string(quad[0]) + "." + std::to_string(quad[1]) + "." + std::to_string(quad[2]) +
         "." + std::to_string(quad[3]);
}

void CheckSubnetNumbers(const std::uint8_t* bytes) {
  const std::string a = Dotted(bytes);
  const std::string b = Dotted(bytes + 4);
  std::string mask = Dotted(bytes + 8);
  bool expected = a.compare(0, 4, "127.") == 0 || b.compare(0, 4, "127.") == 0;
  if (!expected) {
    expected = true;
    for (int i = 0; i < 4; ++i) expected = expected && (bytes[i] & bytes[8 + i]) == (bytes[4 + i] & bytes[8 + i]);
  }
  Check(IsSameSubnet(a, b, mask) == expected);
}

std::vector<std::string> Fields(const std::string& in) {
  std::vector<std::string> fields;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = in.find('\n', begin);
    fields.push_back(in.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  fields.resize(std::max<std::size_t>(fields.size(), 8));
  return fields;
}

int PortOf(const std::string& field) {
  if (field.empty()) return 80;
  std::uint32_t value = 0;
  std::memcpy(&value, field.data(), std::min<std::size_t>(field.size(), sizeof value));
  return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  CheckEscape(in);
  const std::vector<std::string> f = Fields(in);
  CheckParseUri(f[0]);
  CheckRelayUri(f[0]);
  CheckAbsoluteUri(f[0], f[1], f[2], PortOf(f[4]), f[3]);
  CheckSubnetTexts(f[5], f[6], f[7]);
  if (size >= 12) CheckSubnetNumbers(data);
  return 0;
}
