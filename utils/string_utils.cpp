#include "utils/string_utils.h"

#include <boost/lexical_cast.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <strings.h>

#include "log/kel_log.h"
#include "utils/result_codes.h"

namespace kel_upnp {
namespace utils {

namespace {

using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::UTILS;

constexpr char kHttpScheme[] = "http://";
// sizeof counts the closing NUL, so 8 - 1 gives the 7 characters to compare or skip.
constexpr std::size_t kHttpSchemeLength = sizeof kHttpScheme - 1;

bool IsTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r';
}

// Copies `length` bytes into a new NUL-terminated malloc block.
char* HeapCopy(const char* text, std::size_t length) {
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Memory allocation failed");
    return nullptr;
  }
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

// Letters and digits are kept; '/', ':', '.', '-' and '_' are escaped, so a whole URI would lose
// its separators. '%' is escaped too, so a second pass turns %20 into %2520.
bool IsEscaped(unsigned char c) {
  return (c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         c > 0x7A;
}

}  // namespace

char* StringUtils::GetValue(const std::string& text) {
  if (text.empty()) return nullptr;
  return HeapCopy(text.data(), strnlen(text.data(), text.size()));
}

char* StringUtils::StrDup(const char* text) {
  if (text == nullptr || text[0] == '\0') {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid input");
    return nullptr;
  }
  return HeapCopy(text, std::strlen(text));
}

bool StringUtils::ParseDecimal(const char* begin, const char* end, std::uint64_t& value) {
  if (begin == end) return false;
  std::uint64_t result = 0;
  for (const char* p = begin; p != end; ++p) {
    // A character below '0' wraps to a large unsigned value, so one test rejects both sides of the
    // digits.
    const unsigned digit = static_cast<unsigned char>(*p) - static_cast<unsigned>('0');
    if (digit > 9) return false;
    // Tested before multiplying, as the product could wrap. With 1844674407370955161 read so far,
    // a digit 5 gives the largest 64-bit value and passes; a digit 6 lowers the bound to
    // 1844674407370955160 and fails.
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

void StringUtils::TrimStringOnLeft(std::string& text) {
  std::size_t first = 0;
  while (first < text.size() && IsTrimmed(text[first])) ++first;
  text.erase(0, first);
}

void StringUtils::TrimStringOnRight(std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && IsTrimmed(text[end - 1])) --end;
  text.erase(end);
}

void StringUtils::TrimString(std::string& text) {
  TrimStringOnLeft(text);
  TrimStringOnRight(text);
}

const char* StringUtils::StrNStr(const char* buffer, unsigned length, const char* needle) {
  if (buffer == nullptr || needle == nullptr || needle[0] == '\0') return nullptr;
  const std::size_t needleLength = std::strlen(needle);
  // Keeps the subtraction below from wrapping. For 10 bytes and a needle of 4 the last start is
  // offset 6, so the compare reads nothing past offset 9.
  if (length < needleLength) return nullptr;
  // The needles are a few bytes long: find the first byte, then compare.
  const char* const last = buffer + (length - needleLength);
  for (const char* p = buffer; p <= last;) {
    p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<std::size_t>(last - p) + 1));
    if (p == nullptr) return nullptr;
    std::size_t i = 1;
    while (i < needleLength && p[i] == needle[i]) ++i;
    if (i == needleLength) return p;
    ++p;
  }
  return nullptr;
}

int StringUtils::ParseRelayURI(const std::string& uri, std::string& host, std::string& port,
                               std::string& path) {
  if (uri.empty()) return 1;
  std::size_t start = 0;
  if (uri.compare(0, kHttpSchemeLength, kHttpScheme) == 0) start = kHttpSchemeLength;
  std::size_t slash = uri.find('/', start);
  const std::size_t authorityEnd = slash == std::string::npos ? uri.size() : slash;
  const std::size_t colon = uri.find(':', start);
  // A colon beyond the first slash is part of the path. "a:8080/x" has its colon at 1 and slash at
  // 6, giving "a", "8080" and "/x".
  if (colon != std::string::npos && colon < authorityEnd) {
    host = uri.substr(start, colon - start);
    port = uri.substr(colon + 1, authorityEnd - colon - 1);
  } else {
    host = uri.substr(start, authorityEnd - start);
    port = "80";
  }
  path = slash == std::string::npos ? std::string("/") : uri.substr(slash);
  return path.empty() ? 1 : 0;
}

int StringUtils::ParseURI(const std::string& uri, std::string& host, int& port,
                          std::string& path) {
  const std::size_t slashes = uri.find("//");
  if (slashes == std::string::npos) return 0;
  const std::size_t hostStart = slashes + 2;
  const std::size_t colon = uri.find(':', hostStart);
  if (colon == std::string::npos) return 0;
  host = uri.substr(hostStart, colon - hostStart);
  const std::size_t slash = uri.find('/', colon);
  try {
    if (slash != std::string::npos) {
      // The whole text must be a number, so "80a" or an empty port throws. Converting before path
      // is assigned leaves port and path as they were on failure, though host is already set.
      int value = boost::lexical_cast<int>(uri.substr(colon + 1, slash - colon - 1));
      path = uri.substr(slash);
      port = value;
    } else {
      port = boost::lexical_cast<int>(uri.substr(colon + 1));
      path = "/";
    }
  } catch (const boost::bad_lexical_cast&) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid String");
    return 0;
  } catch (const std::exception& e) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Exception:%s", e.what());
    return 0;
  }
  return 1;
}

int StringUtils::GetAbsoluteUri(const std::string& uri, const std::string& baseUrl,
                                const std::string& ip, const int& port, const std::string& root,
                                std::string& out) {
  if (uri.empty() || ip.empty()) {
    KEL_LOG(UTILS, LEVEL_INFO, "Invalid input");
    return UTILS_INVALID_INPUT;
  }
  if (uri[0] == '/') {
    if (baseUrl.empty()) {
      out = kHttpScheme + ip + ":" + std::to_string(port) + uri;
    } else if (baseUrl.back() != '/') {
      out = baseUrl + uri;
    } else {
      out = baseUrl + uri.substr(1);
    }
  } else if (strncasecmp(uri.c_str(), kHttpScheme, kHttpSchemeLength) == 0) {
    out = uri;
  } else if (baseUrl.empty()) {
    out = root + "/" + uri;
  } else {
    out = baseUrl + "/" + uri;
  }
  return 0;
}

void StringUtils::EscapeURI(const std::string& in, std::string& out) {
  if (in.empty()) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Empty String");
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(in.size());
  for (char ch : in) {
    // char may be signed; a byte above 0x7F would then be negative and index kHex out of range.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsEscaped(c)) {
      escaped += '%';
      escaped += kHex[c >> 4];
      escaped += kHex[c & 0x0F];
    } else {
      escaped += ch;
    }
  }
  // Built apart and swapped in last, so in and out may be the same string.
  out.swap(escaped);
}

int StringUtils::GetHashValue(const std::string& in, std::string& out) {
  std::uint32_t hash = 0;
  // Unsigned arithmetic wraps modulo 2^32. "ab" goes to 97, then 98 ^ 3201 = 3299, written as
  // "3299". An empty text stays at 0 and leaves out untouched.
  for (char ch : in) hash = static_cast<unsigned char>(ch) ^ (hash * 33u);
  if (hash == 0) return 0;
  out = std::to_string(hash);
  return 1;
}

}  // namespace utils
}  // namespace kel_upnp
