#include "filetransfer/detail/text_match.h"

#include <strings.h>

namespace filesharedevice {
namespace ftd {
namespace detail {

bool ContainsIgnoringCase(const std::string& text, const char* needle) {
  const std::size_t length = std::char_traits<char>::length(needle);
  if (length > text.size()) return false;
  for (std::size_t at = 0; at + length <= text.size(); ++at) {
    if (::strncasecmp(text.c_str() + at, needle, length) == 0) return true;
  }
  return false;
}

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice
