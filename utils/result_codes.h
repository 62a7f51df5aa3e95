// The results of the utilities beyond 0 (success) and 1 (generic failure).
// Their functions return them as int.
#ifndef KEL_UTILS_RESULT_CODES_H
#define KEL_UTILS_RESULT_CODES_H

namespace kel_upnp {
namespace utils {

enum UtilsResult : int {
  // A buffer could not be allocated.
  UTILS_ALLOCATION_FAILED = 3000,
  // An argument was refused: a null node, an empty URI or address.
  UTILS_INVALID_INPUT = 3001,
  // There was nothing to work on: an empty text, a message without a URI.
  UTILS_EMPTY_INPUT = 3002,
  // The current date could not be read or formatted.
  UTILS_DATE_FAILED = 3003,
};

// The enumerator's name without its prefix ("EMPTY_INPUT"), for log lines;
// "OK" for 0, "FAILED" for 1, "" for any other value.
const char* UtilsResultName(int code);

}  // namespace utils
}  // namespace kel_upnp

#endif
