/*
 * Turns decimal text into range-checked integers by reading an unsigned 64-bit magnitude first and
 * comparing it with the target's limit before narrowing it. The output is written on success
 * alone, so a caller's earlier value survives bad text.
 */
#include "filetransfer/detail/decimal_text.h"

#include <climits>
#include <limits>

#include "utils/string_utils.h"

namespace filesharedevice {
namespace ftd {
namespace detail {

bool ParseInt32(const std::string& text, int& out) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  std::uint64_t magnitude = 0;
  if (!kel_upnp::utils::StringUtils::ParseDecimal(text.data() + at, text.data() + text.size(),
                                                   magnitude)) {
    return false;
  }
  // The negative side reaches one further: "-2147483648" passes, while "2147483648" is refused.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(INT_MAX) + 1 : static_cast<std::uint64_t>(INT_MAX);
  if (magnitude > limit) return false;
  // The sign is applied in 64 bits because 2147483648 has no positive int.
  const std::int64_t value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  out = static_cast<int>(value);
  return true;
}

bool ParseSize(const std::string& text, std::int64_t& out) {
  std::uint64_t value = 0;
  if (!kel_upnp::utils::StringUtils::ParseDecimal(text.data(), text.data() + text.size(), value)) {
    return false;
  }
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  out = static_cast<std::int64_t>(value);
  return true;
}

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice
