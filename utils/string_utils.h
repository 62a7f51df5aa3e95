// Stateless string helpers: heap copies for plain records, trimming, a bounded
// substring search, and URI splitting, resolving, escaping and hashing.
#ifndef KEL_UTILS_STRING_UTILS_H
#define KEL_UTILS_STRING_UTILS_H

#include <cstdint>
#include <string>

namespace kel_upnp {
namespace utils {

class StringUtils {
 public:
  StringUtils() = delete;

  // malloc'ed NUL-terminated copy up to the first NUL; null for an empty text.
  static char* GetValue(const std::string& text);
  // malloc'ed copy of a non-empty NUL-terminated string; null otherwise.
  static char* StrDup(const char* text);

  // Decimal digits only, no sign, no white space, as wire sizes are read;
  // false for an empty text or a value beyond 64 bits.
  static bool ParseDecimal(const char* begin, const char* end, std::uint64_t& value);

  // Trim blank, tab, form feed, vertical tab, LF and CR, in place.
  static void TrimStringOnLeft(std::string& text);
  static void TrimStringOnRight(std::string& text);
  static void TrimString(std::string& text);

  // First occurrence of the NUL-terminated needle lying wholly within the first
  // `length` bytes of `buffer` (which need not be NUL-terminated), or null.
  static const char* StrNStr(const char* buffer, unsigned length, const char* needle);

  // Host, port text ("80" by default) and path ("/" by default); 0 on success.
  static int ParseRelayURI(const std::string& uri, std::string& host, std::string& port,
                           std::string& path);
  // Needs an explicit port; 1 on success, 0 on failure.
  static int ParseURI(const std::string& uri, std::string& host, int& port, std::string& path);
  // Resolves a relative URI against the base URL or http://ip:port; 0 or 3001.
  static int GetAbsoluteUri(const std::string& uri, const std::string& baseUrl,
                            const std::string& ip, const int& port, const std::string& root,
                            std::string& out);
  static void EscapeURI(const std::string& in, std::string& out);
  // 1 when a non-zero hash was written to `out`, 0 otherwise.
  static int GetHashValue(const std::string& in, std::string& out);
};

}  // namespace utils
}  // namespace kel_upnp

#endif
