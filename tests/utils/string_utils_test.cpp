/*
 * Runs the StringUtils helpers over tables of inputs and expected outputs, with the input in the
 * failure message. Outputs are often filled beforehand with a marker such as "kept", 7 or "-", so
 * that an output left alone can be told from one that was written. Result codes differ between
 * helpers: ParseRelayURI and GetAbsoluteUri return 0 for success, while ParseURI and GetHashValue
 * return 1.
 */
#include "utils/string_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/log_capture.h"

using kel_upnp::utils::StringUtils;

namespace {

// A buffer of exactly the given bytes, without a terminator, so that reading
// past its end is an error under ASan.
std::unique_ptr<char[]> ExactBuffer(const std::string& bytes) {
  std::unique_ptr<char[]> buffer(new char[bytes.size()]);
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  return buffer;
}

// The returned copies are released with free, which the default deleter of unique_ptr would not
// do.
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

TEST(StringUtilsTest, GetValueCopiesUpToTheFirstNul) {
  EXPECT_EQ(nullptr, StringUtils::GetValue(""));
  HeapText a(StringUtils::GetValue("a"));
  ASSERT_NE(nullptr, a);
  // Comparing two bytes includes the terminator.
  EXPECT_EQ(0, std::memcmp(a.get(), "a", 2));
  // The explicit length keeps the NUL and the 'c' in the input; built from the plain literal, the
  // string would already end at "ab".
  HeapText cut(StringUtils::GetValue(std::string("ab\0c", 4)));
  ASSERT_NE(nullptr, cut);
  EXPECT_STREQ("ab", cut.get());
}

TEST(StringUtilsTest, StrDupRefusesNullAndEmpty) {
  kel_test::LogCapture capture;
  EXPECT_EQ(nullptr, StringUtils::StrDup(nullptr));
  EXPECT_EQ(nullptr, StringUtils::StrDup(""));
  auto entries = capture.Entries();
  ASSERT_EQ(2u, entries.size());
  EXPECT_NE(std::string::npos, entries[0].text.find("Invalid input"));
  EXPECT_NE(std::string::npos, entries[1].text.find("Invalid input"));
  HeapText copy(StringUtils::StrDup("xyz"));
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("xyz", copy.get());
}

TEST(StringUtilsTest, Trimming) {
  struct Case {
    const char* in;
    const char* left;
    const char* right;
    const char* both;
  };
  const Case cases[] = {
      {" \t\f\v\r\n", "", "", ""},
      {"", "", "", ""},
      {"  a b \r\n", "a b \r\n", "  a b", "a b"},
      {"x", "x", "x", "x"},
      {"\nx\t", "x\t", "\nx", "x"},
  };
  for (const Case& c : cases) {
    // Trimming works in place, so each function gets its own copy.
    std::string left = c.in, right = c.in, both = c.in;
    StringUtils::TrimStringOnLeft(left);
    StringUtils::TrimStringOnRight(right);
    StringUtils::TrimString(both);
    EXPECT_EQ(c.left, left) << '"' << c.in << '"';
    EXPECT_EQ(c.right, right) << '"' << c.in << '"';
    EXPECT_EQ(c.both, both) << '"' << c.in << '"';
  }
}

TEST(StringUtilsTest, StrNStrStaysWithinTheLength) {
  struct Case {
    std::string buffer;
    unsigned length;
    const char* needle;
    int at;  // -1: not found
  };
  // In the first row the match that begins at index 0 fails on its second byte, and the search
  // must resume at index 1, not after the bytes already compared. An empty needle counts as not
  // found, and a NUL inside the buffer does not stop the search.
  const Case cases[] = {
      {"\r\r\n", 3, "\r\n", 1},
      {"\r\r\n", 2, "\r\n", -1},
      {"abc", 3, "abc", 0},
      {"abc", 3, "abcd", -1},
      {"xxab", 4, "ab", 2},
      {"xxab", 3, "ab", -1},
      {"abc", 3, "", -1},
      {std::string("ab\0cd", 5), 5, "cd", 3},
  };
  for (const Case& c : cases) {
    // Cut to the searched length, so the allocation ends exactly where the search must stop.
    auto buffer = ExactBuffer(c.buffer.substr(0, c.length));
    const char* found = StringUtils::StrNStr(buffer.get(), c.length, c.needle);
    if (c.at < 0) {
      EXPECT_EQ(nullptr, found) << c.needle;
    } else {
      EXPECT_EQ(buffer.get() + c.at, found) << c.needle;
    }
  }
  EXPECT_EQ(nullptr, StringUtils::StrNStr(nullptr, 3, "a"));
  EXPECT_EQ(nullptr, StringUtils::StrNStr("abc", 3, nullptr));
}

TEST(StringUtilsTest, ParseDecimalTakesDigitsWithinSixtyFourBits) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  // The third row is the largest 64-bit value and the fourth is one more, so overflow is refused,
  // not wrapped. Signs, blanks and prefixes are refused because the whole range must be digits.
  const Case cases[] = {
      {"0", true, 0},
      {"0042", true, 42},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"99999999999999999999", false, 0},
      {"", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
      {"5 ", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t value = 7;
    const char* end = c.text + std::strlen(c.text);
    EXPECT_EQ(c.ok, StringUtils::ParseDecimal(c.text, end, value)) << c.text;
    // A refused text leaves the earlier 7 in place.
    EXPECT_EQ(c.ok ? c.value : 7u, value) << c.text;
  }
}

TEST(StringUtilsTest, ParseRelayURI) {
  struct Case {
    const char* uri;
    const char* host;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"http://10.0.0.1:8080/a/b", "10.0.0.1", "8080", "/a/b"},
      {"10.0.0.1", "10.0.0.1", "80", "/"},
      {"http://host/x:y", "host", "80", "/x:y"},
      {"HTTP://h:1/", "HTTP", "", "//h:1/"},
      {"h:", "h", "", "/"},
  };
  for (const Case& c : cases) {
    std::string host, port, path;
    EXPECT_EQ(0, StringUtils::ParseRelayURI(c.uri, host, port, path)) << c.uri;
    EXPECT_EQ(c.host, host) << c.uri;
    EXPECT_EQ(c.port, port) << c.uri;
    EXPECT_EQ(c.path, path) << c.uri;
  }
  std::string host = "h", port = "p", path = "q";
  EXPECT_EQ(1, StringUtils::ParseRelayURI("", host, port, path));
  EXPECT_EQ("h", host);
  EXPECT_EQ("p", port);
  EXPECT_EQ("q", path);
}

TEST(StringUtilsTest, ParseURI) {
  struct Case {
    const char* uri;
    int result;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"http://10.0.0.1/a", 0, "", -1, "-"},
      {"http://10.0.0.1:80", 1, "10.0.0.1", 80, "/"},
      {"http://10.0.0.1:8387/d/e.xml", 1, "10.0.0.1", 8387, "/d/e.xml"},
      {"10.0.0.1:80/a", 0, "", -1, "-"},
      {"http://h:x/a", 0, "h", -1, "-"},
      {"http://h:/a", 0, "h", -1, "-"},
      {"http://h:99999999999", 0, "h", -1, "-"},
  };
  for (const Case& c : cases) {
    std::string host, path = "-";
    int port = -1;
    EXPECT_EQ(c.result, StringUtils::ParseURI(c.uri, host, port, path)) << c.uri;
    EXPECT_EQ(c.host, host) << c.uri;
    EXPECT_EQ(c.port, port) << c.uri;
    EXPECT_EQ(c.path, path) << c.uri;
  }
  kel_test::LogCapture capture;
  std::string host, path;
  int port = 0;
  EXPECT_EQ(0, StringUtils::ParseURI("http://h:x", host, port, path));
  EXPECT_TRUE(capture.Contains("Invalid String"));
}

TEST(StringUtilsTest, GetAbsoluteUri) {
  struct Case {
    const char* uri;
    const char* base;
    const char* out;
  };
  // A rooted path goes after the base, without doubling the slash, or after the given host and
  // port when the base is empty. A URI with its own scheme, in either case of letters, is copied
  // as it is. A relative name with no base is joined to the root path alone and gets no host.
  const Case cases[] = {
      {"/desc.xml", "", "http://10.0.0.2:8387/desc.xml"},
      {"/desc.xml", "http://10.0.0.3/", "http://10.0.0.3/desc.xml"},
      {"/desc.xml", "http://10.0.0.3", "http://10.0.0.3/desc.xml"},
      {"HtTp://x/y", "http://b", "HtTp://x/y"},
      {"ctl", "", "/root/ctl"},
      {"ctl", "http://b/dev", "http://b/dev/ctl"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(0, StringUtils::GetAbsoluteUri(c.uri, c.base, "10.0.0.2", 8387, "/root", out))
        << c.uri;
    EXPECT_EQ(c.out, out) << c.uri;
  }
  std::string out = "kept";
  EXPECT_EQ(3001, StringUtils::GetAbsoluteUri("", "", "10.0.0.2", 1, "", out));
  EXPECT_EQ(3001, StringUtils::GetAbsoluteUri("/a", "", "", 1, "", out));
  EXPECT_EQ("kept", out);
}

TEST(StringUtilsTest, EscapeURI) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The third row holds the neighbours of the digit and letter ranges, such as '/' before '0' and
  // '[' after 'Z', to catch a range check that is off by one. Control bytes pass through
  // unescaped, and a multi-byte character is escaped byte by byte.
  const Case cases[] = {
      {"a b", "a%20b"},
      {"a.b", "a%2Eb"},
      {"-_~/:@[`{", "%2D%5F%7E%2F%3A%40%5B%60%7B"},
      {"Az09", "Az09"},
      {std::string("\x01\x1f", 2), std::string("\x01\x1f", 2)},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    std::string out;
    StringUtils::EscapeURI(c.in, out);
    EXPECT_EQ(c.out, out) << c.in;
  }
  kel_test::LogCapture capture;
  std::string out = "kept";
  StringUtils::EscapeURI("", out);
  EXPECT_EQ("kept", out);
  EXPECT_TRUE(capture.Contains("Empty String"));
}

TEST(StringUtilsTest, GetHashValue) {
  std::string out = "kept";
  EXPECT_EQ(0, StringUtils::GetHashValue("", out));
  // A hash of 0 counts as failure, so a lone NUL byte is refused just like an empty string.
  EXPECT_EQ(0, StringUtils::GetHashValue(std::string(1, '\0'), out));
  EXPECT_EQ("kept", out);
  EXPECT_EQ(1, StringUtils::GetHashValue("a", out));
  EXPECT_EQ("97", out);
  EXPECT_EQ(1, StringUtils::GetHashValue("ab", out));
  EXPECT_EQ("3299", out);  // 98 ^ (97 * 33)
  // Bytes above 0x7F count unsigned and the product wraps at 32 bits.
  EXPECT_EQ(1, StringUtils::GetHashValue(std::string(8, '\xff'), out));
  // Recomputed in 32-bit unsigned arithmetic, so it wraps as the expected result does.
  std::uint32_t h = 0;
  for (int i = 0; i < 8; ++i) h = 0xFFu ^ (h * 33u);
  EXPECT_EQ(std::to_string(h), out);
}

}  // namespace
