/*
 * Checks UtilsResultName against a table: six known codes give their names, while 2 and 3004, each
 * just past a listed run, give an empty string.
 */
#include "utils/result_codes.h"

#include <gtest/gtest.h>

using kel_upnp::utils::UtilsResultName;

namespace {

TEST(UtilsResultTest, EveryResultHasItsName) {
  const struct {
    int code;
    const char* name;
  } rows[] = {
      {0, "OK"},
      {1, "FAILED"},
      {3000, "ALLOCATION_FAILED"},
      {3001, "INVALID_INPUT"},
      {3002, "EMPTY_INPUT"},
      {3003, "DATE_FAILED"},
      {2, ""},
      {3004, ""},
  };
  for (const auto& row : rows) EXPECT_STREQ(row.name, UtilsResultName(row.code)) << row.code;
}

}  // namespace
