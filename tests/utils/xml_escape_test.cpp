/*
 * Checks escaping, unescaping and the separate pass over numeric references with tables of input
 * and expected text, then runs generated strings through both directions to see that the second
 * undoes the first. The table rows pass through two wrappers that also expect a zero status, so a
 * row can fail on its status as well as on its text. Empty input has a test of its own, because it
 * is answered with 3002 and leaves the output string as it was.
 */
#include "utils/xml_escape.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using kel_upnp::utils::ConvertSpecialNumbers;
using kel_upnp::utils::XmlEscapeValue;
using kel_upnp::utils::XmlUnescapeValue;

namespace {

std::string Escape(const std::string& in) {
  std::string out;
  EXPECT_EQ(0, XmlEscapeValue(in, out));
  return out;
}

std::string Unescape(const std::string& in) {
  std::string out;
  EXPECT_EQ(0, XmlUnescapeValue(in, out));
  return out;
}

TEST(XmlEscapeTest, ReplacesMarkupAndControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a<b & c", "a&lt;b &amp; c"},
      {"\"'>", "&quot;&apos;&gt;"},
      {"\t", "&#9;"},
      {std::string("\x01\x1f x", 4), "&#1;&#31; x"},
      // NUL, DEL and the bytes of multi-byte characters are copied unchanged.
      {std::string("a\0b\x7f\xc5\x81", 6), std::string("a\0b\x7f\xc5\x81", 6)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Escape(c.in)) << c.in;
}

TEST(XmlEscapeTest, DecodesEntitiesAndReferencesOnce) {
  struct Case {
    const char* in;
    const char* out;
  };
  // One pass only: &amp;amp; becomes &amp; and is not read again, and &#38;amp; ends the same way
  // although its ampersand came from a number.
  const Case cases[] = {
      {"&#65;&#x42;", "AB"},
      {"&amp;amp;", "&amp;"},
      {"&#38;amp;", "&amp;"},
      {"&amp;lt;", "&lt;"},
      {"&lt;a&gt; &apos;&quot;&nbsp;x", "<a> '\" x"},
      {"&#321;", "\xc5\x81"},  // L with stroke
      {"&#256;", "\xc4\x80"},
      {"&#xE9;&#x20AC;&#x1F600;", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"&#x10FFFF;", "\xf4\x8f\xbf\xbf"},
      // Not references to a scalar value: left as they are.
      {"&#0;", "&#0;"},
      {"&#x0;", "&#x0;"},
      {"&#X41;", "&#X41;"},
      {"&#xD800;", "&#xD800;"},
      {"&#55296;", "&#55296;"},
      {"&#x110000;", "&#x110000;"},
      {"&#99999999999999999999;", "&#99999999999999999999;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#65", "&#65"},
      {"&#65 and more text;", "&#65 and more text;"},
      {"&#-65;", "&#-65;"},
      {"&LT; &unknown; & &", "&LT; &unknown; & &"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, Unescape(c.in)) << c.in;
}

TEST(XmlEscapeTest, ConvertSpecialNumbersLeavesNamedEntities) {
  // The first &# opens no reference and stays, yet the scan must still find &#65; right behind it;
  // the second semicolon after &#x42 is plain text.
  std::string text = "&#&#65;&amp;&#x42;;&#0;&#321;";
  ConvertSpecialNumbers(text);
  EXPECT_EQ("&#A&amp;B;&#0;\xc5\x81", text);
}

TEST(XmlEscapeTest, EmptyInputIsRefusedAndLogged) {
  kel_test::LogCapture capture;
  std::string out = "kept";
  EXPECT_EQ(3002, XmlEscapeValue("", out));
  EXPECT_EQ("kept", out);
  EXPECT_TRUE(capture.Contains("Empty String"));
  EXPECT_EQ(3002, XmlUnescapeValue("", out));
  EXPECT_EQ("kept", out);
  EXPECT_TRUE(capture.Contains("Empty string"));
  for (const auto& entry : capture.Entries()) EXPECT_EQ(0, entry.text.rfind("[UTILS] ", 0));
}

TEST(XmlEscapeTest, UnescapeUndoesEscapeForRandomText) {
  std::mt19937 rng(12345);
  // Mostly markup and reference characters, so that entities collide often.
  const std::string alphabet = "&#;<>\"'ampltgquosnbx0123456789AFXZ \t\n\x01\x1f\x7f\xc5\x81\xff";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> anyByte(1, 255);
  // Length starts at 1, since an empty string would be refused and fail the wrappers.
  std::uniform_int_distribution<size_t> length(1, 40);
  for (int i = 0; i < 20000; ++i) {
    std::string s(length(rng), ' ');
    // Odd rounds draw from the alphabet, even ones take bytes from 1 to 255.
    for (char& c : s) c = (i % 2) ? alphabet[pick(rng)] : static_cast<char>(anyByte(rng));
    ASSERT_EQ(s, Unescape(Escape(s))) << "iteration " << i;
  }
}

}  // namespace
