// Conversion between plain text and XML character data.
#ifndef KEL_UTILS_XML_ESCAPE_H
#define KEL_UTILS_XML_ESCAPE_H

#include <string>

namespace kel_upnp {
namespace utils {

// Writes `in` as XML character data into `out`: the five markup characters
// become entities and bytes 1 to 31 numeric references. 0, or 3002 for an
// empty input (`out` untouched).
int XmlEscapeValue(const std::string& in, std::string& out);

// Decodes the entities lt, gt, apos, nbsp, quot and amp and the numeric
// references of `in` into `out`, each exactly once (the decoded text is not
// scanned again). 0, or 3002 for an empty input (`out` untouched).
int XmlUnescapeValue(const std::string& in, std::string& out);

// Replaces, in place, every reference "&#N;" or "&#xH;" to a Unicode scalar
// value (1 to 0x10FFFF, no surrogate) by its UTF-8 bytes. Any other
// reference is left as it is.
void ConvertSpecialNumbers(std::string& text);

}  // namespace utils
}  // namespace kel_upnp

#endif
