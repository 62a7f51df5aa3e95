/*
 * Checks that Generate_CurrentDate returns 0 and writes the current time as a 29-character GMT
 * date. The shape is tested first, character by character, and then the value against the clock
 * read on both sides of the call.
 */
#include "utils/current_date.h"

#include <gtest/gtest.h>

#include <ctime>
#include <cctype>
#include <cstring>

using kel_upnp::utils::Generate_CurrentDate;

namespace {

std::string Rfc1123(time_t t) {
  struct tm utc;
  gmtime_r(&t, &utc);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);  // C locale here
  return text;
}

TEST(CurrentDateTest, GivesTheCurrentTimeInRfc1123Form) {
  const time_t before = time(nullptr);
  // Starting from a non-empty string shows that the call replaces the content rather than
  // appending to it.
  std::string date = "old";
  ASSERT_EQ(0, Generate_CurrentDate(date));
  const time_t after = time(nullptr);

  EXPECT_EQ(29u, date.size());
  // '9' stands for a digit; the rest must match as it is.
  const std::string form = "Ddd, 99 Mmm 9999 99:99:99 GMT";
  ASSERT_EQ(form.size(), date.size());
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '9') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[i]))) << date;
    } else if (form[i] != 'D' && form[i] != 'd' && form[i] != 'M' && form[i] != 'm') {
      EXPECT_EQ(form[i], date[i]) << date;
    }
  }
  EXPECT_NE(nullptr, std::strstr("Mon Tue Wed Thu Fri Sat Sun", date.substr(0, 3).c_str()));
  EXPECT_NE(nullptr, std::strstr("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec",
                                 date.substr(8, 3).c_str()));
  bool matched = false;
  // The clock may tick during the call, so with before 100 and after 101 the date of either second
  // passes.
  for (time_t t = before; t <= after; ++t) matched = matched || date == Rfc1123(t);
  EXPECT_TRUE(matched) << date;
}

}  // namespace
