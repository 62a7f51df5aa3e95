#include "utils/xml_escape.h"

#include "log/kel_log.h"
#include "utils/result_codes.h"

#include <cstdint>

namespace kel_upnp {
namespace utils {

namespace {

using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::UTILS;

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Gives -1 for a character outside the base, which is how the caller finds the end of the digits.
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The caller has ruled out surrogates and values above 0x10FFFF, so the last branch needs no upper
// check. For example, U+20AC takes the three-byte form: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2
// 82 AC.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes the numeric reference that starts with "&#" at `pos`: appends its
// UTF-8 bytes to `out` and returns its length, or returns 0 when the text
// there is no reference to a scalar value. Only digits may stand between
// "&#" (or "&#x") and ';', so a stray "&#" never swallows the text after it.
size_t DecodeNumericReference(const std::string& text, size_t pos, std::string& out) {
  size_t i = pos + 2;
  int base = 10;
  // Hex needs a lowercase x: "&#X41;" stops at the X with no digits read and stays text.
  if (i < text.size() && text[i] == 'x') {
    base = 16;
    ++i;
  }
  const size_t digitsStart = i;
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) break;
    value = value * base + static_cast<uint32_t>(digit);
    if (value > kMaxCodePoint) return 0;  // also stops any overflow
  }
  if (i == digitsStart || i >= text.size() || text[i] != ';') return 0;
  if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  AppendUtf8(value, out);
  // For "&#65;" at position 0 the loop stops on the ';' at index 4, so the length is 5, with the
  // ';' included.
  return i + 1 - pos;
}

struct NamedEntity {
  const char* text;
  size_t length;
  char value;
};

// No entry is a prefix of another, so their order does not affect the result. Note that nbsp
// becomes an ordinary space, not U+00A0.
constexpr NamedEntity kNamedEntities[] = {
    {"&lt;", 4, '<'},   {"&gt;", 4, '>'},     {"&apos;", 6, '\''},
    {"&nbsp;", 6, ' '}, {"&quot;", 6, '"'},   {"&amp;", 5, '&'},
};

}  // namespace

int XmlEscapeValue(const std::string& in, std::string& out) {
  if (in.empty()) {
    KEL_LOG(UTILS, LEVEL_VERBOSE, "Empty String");
    return UTILS_EMPTY_INPUT;
  }
  std::string result;
  result.reserve(in.size() + in.size() / 8);
  for (const char c : in) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': result += "&quot;"; break;
      case '&': result += "&amp;"; break;
      case '\'': result += "&apos;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      default:
        if (byte >= 1 && byte <= 31) {
          result += "&#";
          if (byte >= 10) result += static_cast<char>('0' + byte / 10);
          result += static_cast<char>('0' + byte % 10);
          result += ';';
        } else {
          result += c;
        }
    }
  }
  out.swap(result);
  return 0;
}

int XmlUnescapeValue(const std::string& in, std::string& out) {
  if (in.empty()) {
    KEL_LOG(UTILS, LEVEL_VERBOSE, "Empty string");
    return UTILS_EMPTY_INPUT;
  }
  std::string result;
  result.reserve(in.size());
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t amp = in.find('&', pos);
    if (amp == std::string::npos) {
      result.append(in, pos, std::string::npos);
      break;
    }
    result.append(in, pos, amp - pos);
    pos = amp;
    size_t consumed = 0;
    if (in.compare(amp, 2, "&#") == 0) {
      consumed = DecodeNumericReference(in, amp, result);
    } else {
      for (const NamedEntity& entity : kNamedEntities) {
        if (in.compare(amp, entity.length, entity.text) == 0) {
          result += entity.value;
          consumed = entity.length;
          break;
        }
      }
    }
    if (consumed == 0) {
      result += '&';
      consumed = 1;
    }
    pos += consumed;
  }
  out.swap(result);
  return 0;
}

void ConvertSpecialNumbers(std::string& text) {
  size_t pos = text.find("&#");
  if (pos == std::string::npos) return;
  std::string result(text, 0, pos);
  // The search runs over the untouched source, not the result: "&#38;#65;" becomes "&#65;" and
  // stays so. A rejected "&#" is copied and skipped as two bytes, so a reference right behind it
  // is still found.
  while (pos != std::string::npos) {
    const size_t consumed = DecodeNumericReference(text, pos, result);
    const size_t resume = consumed != 0 ? pos + consumed : pos + 2;
    if (consumed == 0) result.append(text, pos, 2);
    pos = text.find("&#", resume);
    result.append(text, resume, pos == std::string::npos ? std::string::npos : pos - resume);
  }
  text.swap(result);
}

}  // namespace utils
}  // namespace kel_upnp
