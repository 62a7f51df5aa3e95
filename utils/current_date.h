// The current time as an HTTP DATE value.
#ifndef KEL_UTILS_CURRENT_DATE_H
#define KEL_UTILS_CURRENT_DATE_H

#include <string>

namespace kel_upnp {
namespace utils {

// `out` = the current UTC time in the RFC 1123 form, for example
// "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters). 0, or 3003.
int Generate_CurrentDate(std::string& out);

}  // namespace utils
}  // namespace kel_upnp

#endif
