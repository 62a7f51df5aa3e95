#include "utils/result_codes.h"

namespace kel_upnp {
namespace utils {

const char* UtilsResultName(int code) {
  switch (code) {
    case 0: return "OK";
    case 1: return "FAILED";
    case UTILS_ALLOCATION_FAILED: return "ALLOCATION_FAILED";
    case UTILS_INVALID_INPUT: return "INVALID_INPUT";
    case UTILS_EMPTY_INPUT: return "EMPTY_INPUT";
    case UTILS_DATE_FAILED: return "DATE_FAILED";
    default: return "";
  }
}

}  // namespace utils
}  // namespace kel_upnp
