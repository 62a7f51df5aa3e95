/*
 * Formats the current UTC time as a fixed-width HTTP date. The clock value is split by gmtime_r,
 * checked, and printed through the two name tables. Any failure is logged and returns
 * UTILS_DATE_FAILED with `out` untouched, since the text is assigned last.
 */
#include "utils/current_date.h"

#include "log/kel_log.h"
#include "utils/result_codes.h"

#include <cstdio>
#include <ctime>

namespace kel_upnp {
namespace utils {

namespace {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::UTILS;

constexpr size_t kDateLength = 29;
constexpr size_t kDateBufferSize = 128;
constexpr size_t kDateLimit = 80;

// The names are fixed by the protocol, whatever locale the process runs in.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

int Generate_CurrentDate(std::string& out) {
  const time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Error in getting the time");
    return UTILS_DATE_FAILED;
  }
  struct tm utc;
  if (gmtime_r(&now, &utc) == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Error in getting the local time");
    return UTILS_DATE_FAILED;
  }
  char text[kDateBufferSize];
  int length = -1;
  // Both fields index the name tables, so a value out of range leaves length at -1 and fails
  // below.
  if (utc.tm_wday >= 0 && utc.tm_wday < 7 && utc.tm_mon >= 0 && utc.tm_mon < 12) {
    length = snprintf(text, kDateLimit, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                      utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour,
                      utc.tm_min, utc.tm_sec);
  }
  // Anything but 29 characters is refused: year 10000 would make 30.
  if (length < 0 || static_cast<size_t>(length) != kDateLength) {
    KEL_LOG(UTILS, LEVEL_ERROR, "strftime failed!");
    return UTILS_DATE_FAILED;
  }
  out.assign(text, kDateLength);
  return 0;
}

}  // namespace utils
}  // namespace kel_upnp
