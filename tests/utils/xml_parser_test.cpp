/*
 * Drives the XML parser through its calls: parse into a context, move a cursor over the DOM, take
 * element records, destroy the context. Whole trees are compared as lists of indented lines, one
 * for each element the cursor reaches. Other tests step the cursor by hand, look up attributes, or
 * feed malformed text and look for the error number in the captured log. A record handed out
 * belongs to the caller, who frees it before reusing the pointer. A context can be parsed into
 * again after a success, a failure or a destroy.
 */
#include "utils/xml_parser.h"
#include "tests/support/device_description.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kel_upnp::utils;
using kel_test::ReadDescriptionFixture;
using kel_test::LogCapture;

namespace {

// Two spaces for each level, the name, the attributes as name=value and the value in brackets
// unless empty: depth 1, name a, attributes {x, 1} and value hi give "  a x=1 [hi]".
std::string Describe(int depth, const NodeXml& node) {
  std::string line(2 * depth, ' ');
  line += node.name;
  // Names and values alternate in one flat vector; testing i + 1 keeps the pair in range and is
  // also right for an empty vector.
  for (size_t i = 0; i + 1 < node.attributes.size(); i += 2) {
    line += " " + node.attributes[i] + "=" + node.attributes[i + 1];
  }
  if (!node.value.empty()) line += " [" + node.value + "]";
  return line;
}

// Every element the cursor reaches, depth first, using the cursor alone.
std::vector<std::string> Walk(XmlParser& parser) {
  std::vector<std::string> lines;
  int depth = 0;
  NodeXml* node = nullptr;
  auto visit = [&] {
    lines.push_back(Describe(depth, *node));
    XmlParserFreeNode(node);
  };
  if (!XmlParserGetFirstNode(parser, node)) return lines;
  visit();
  for (;;) {
    if (XmlParserGetChildNode(parser, node)) {
      ++depth;
      visit();
      continue;
    }
    // A failed child move still takes the cursor down from the element, so one step back is needed
    // before its siblings can be asked for.
    XmlParserStepBackToParentNode(parser);
    for (;;) {
      if (XmlParserGetNextNode(parser, node)) {
        visit();
        break;
      }
      // At depth 0 no parent element is left to climb to, so running out of siblings ends the
      // walk.
      if (depth == 0) return lines;
      XmlParserStepBackToParentNode(parser);
      --depth;
    }
  }
}

std::vector<std::string> ParseAndWalk(const std::string& xml) {
  XmlParser parser;
  EXPECT_EQ(1, XmlParserGetDomMA(xml, parser)) << xml;
  std::vector<std::string> lines = Walk(parser);
  EXPECT_EQ(0, XmlParserDestroy(parser));
  return lines;
}

TEST(XmlParserTest, DeviceDescriptionWalksInDocumentOrder) {
  // A name without brackets, such as the first UDN, has an empty value. The entity in the
  // manufacturer line is still encoded, since the parse does not decode entities.
  const std::vector<std::string> expected = {
      "root xmlns=urn:schemas-upnp-org:device-1-0 xmlns:dlna=urn:schemas-dlna-org:device-1-0",
      "  specVersion",
      "    major [1]",
      "    minor [0]",
      "  device",
      "    deviceType [urn:orlavin-com:device:FileTransferServer:1]",
      "    friendlyName [Téléphone de Zoë]",
      "    manufacturer [Kel &amp; Co]",
      "    modelName [File Transfer Server]",
      "    UDN",
      "    X_MaxAge [1800]",
      "    dlna:X_DLNADOC xmlns:dlna=urn:schemas-dlna-org:device-1-0 [DMS-1.50]",
      "    iconList",
      "      icon",
      "        mimetype [image/png]",
      "        width [48]",
      "        height [48]",
      "        depth [24]",
      "        url [/icons/phone.png]",
      "    serviceList",
      "      service",
      "        serviceType [urn:orlavin-com:service:FileTransport:1]",
      "        serviceId [urn:orlavin-com:serviceId:FileTransport]",
      "        SCPDURL [/FileTransport/scpd.xml]",
      "        controlURL [/FileTransport/control]",
      "        eventSubURL [/FileTransport/event]",
      "    deviceList",
      "      device",
      "        deviceType [urn:schemas-upnp-org:device:Basic:1]",
      "        UDN [uuid:embedded]",
      "    presentationURL [/ftd/index.html]",
      "    données clé=é\"t\"é sort=ü [Größe]",
  };
  EXPECT_EQ(expected, ParseAndWalk(ReadDescriptionFixture("DeviceDescription.xml")));
}

TEST(XmlParserTest, CursorMovesAsDocumented) {
  XmlParser parser;
  ASSERT_EQ(1, XmlParserGetDomMA("<root><a x=\" 1 \">hi</a><b/></root>", parser));
  NodeXml* node = nullptr;

  ASSERT_TRUE(XmlParserGetFirstNode(parser, node));
  EXPECT_EQ("root", node->name);
  // Each successful move puts a new record in node, so the old one is released first; overwriting
  // the pointer would lose it.
  XmlParserFreeNode(node);

  ASSERT_TRUE(XmlParserGetChildNode(parser, node));
  EXPECT_EQ("a", node->name);
  // The source has " 1 " with spaces; they are cut from both ends of the attribute value.
  EXPECT_EQ((std::vector<std::string>{"x", "1"}), node->attributes);
  EXPECT_EQ("hi", node->value);
  XmlParserFreeNode(node);

  // a holds only text: no child, and stepping back returns to a.
  EXPECT_FALSE(XmlParserGetChildNode(parser, node));
  EXPECT_EQ(nullptr, node);
  int count = 0, type = 0;
  // The cursor is on nothing after the failed move, so the count call reports failure until the
  // step back.
  EXPECT_EQ(0, XmlGetCurrentNodeChildCount(parser, count));
  XmlParserStepBackToParentNode(parser);
  ASSERT_EQ(1, XmlGetCurrentNodeChildCount(parser, count));
  EXPECT_EQ(1, count);
  ASSERT_EQ(1, XmlGetCurNodeFirstChildType(parser, type));
  EXPECT_EQ(kDomTextNode, type);

  ASSERT_TRUE(XmlParserGetNextNode(parser, node));
  EXPECT_EQ("b", node->name);
  EXPECT_TRUE(node->attributes.empty());
  EXPECT_EQ("", node->value);
  EXPECT_EQ(0, XmlGetCurNodeFirstChildType(parser, type));
  XmlParserFreeNode(node);

  EXPECT_FALSE(XmlParserGetNextNode(parser, node));
  EXPECT_EQ(nullptr, node);
  EXPECT_FALSE(XmlParserGetNextNode(parser, node));  // no cursor any more
  EXPECT_EQ(0, XmlParserDestroy(parser));
}

TEST(XmlParserTest, RecordsOutliveTheContext) {
  NodeXml* node = nullptr;
  {
    XmlParser parser;
    ASSERT_EQ(1, XmlParserGetDomMA("<r k='v'>text</r>", parser));
    ASSERT_TRUE(XmlParserGetFirstNode(parser, node));
    XmlParserDestroy(parser);
  }
  // The context is gone at this point, so these reads rely on the record having its own copies of
  // the strings.
  EXPECT_EQ("r", node->name);
  EXPECT_EQ("text", node->value);
  XmlParserFreeNode(node);
  XmlParserFreeNode(nullptr);
}

TEST(XmlParserTest, AttributeLookups) {
  XmlParser parser;
  ASSERT_EQ(1, XmlParserGetDomMA(
                   "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                   "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" xml=\"x\"/>",
                   parser));
  NodeXml* node = nullptr;
  ASSERT_TRUE(XmlParserGetFirstNode(parser, node));

  std::string name, value;
  // Part of a name is enough for this lookup, and the full name found is returned through the last
  // argument.
  EXPECT_TRUE(XmlGetAttributeName(node, "xmlns:", name));
  EXPECT_EQ("xmlns:s", name);
  EXPECT_FALSE(XmlGetAttributeName(node, "xmlns:u", name));

  std::string prefix = "xml";
  // xml also occurs in xmlns:s, which comes first, so this lookup returns that value; the next one
  // wants the whole name and gets x.
  EXPECT_TRUE(XmlGetAttribute(node, prefix, value));
  EXPECT_EQ("http://schemas.xmlsoap.org/soap/envelope/", value);
  EXPECT_TRUE(XmlGetAttributeChar(node, "xml", value));
  EXPECT_EQ("x", value);
  EXPECT_FALSE(XmlGetAttributeChar(node, "xmlns", value));
  // Values are not searched.
  EXPECT_FALSE(XmlGetAttributeChar(node, "x", value));

  std::vector<std::string> all;
  ASSERT_EQ(1, XmlGetAllNodeAttributes(node, all));
  EXPECT_EQ(6u, all.size());
  EXPECT_EQ(0, XmlGetAllNodeAttributes(nullptr, all));
  EXPECT_FALSE(XmlGetAttribute(nullptr, prefix, value));
  EXPECT_FALSE(XmlGetAttributeName(nullptr, "x", name));
  EXPECT_FALSE(XmlGetAttributeChar(nullptr, "x", value));
  XmlParserFreeNode(node);
  XmlParserDestroy(parser);
}

// walk holds lines in the form made by Describe; an empty list means the parse succeeds but finds
// no element.
struct AcceptedCase {
  const char* xml;
  std::vector<std::string> walk;
};

TEST(XmlParserTest, AcceptedForms) {
  // In the row with the escaped quote, the backslash itself also stays: the value of y is the five
  // characters i, t, backslash, quote, s.
  const AcceptedCase cases[] = {
      // Markup after a text does not end up in it.
      {"<a>x<!--c--></a>", {"a [x]"}},
      {"<a>x<?pi data?></a>", {"a [x]"}},
      {"<a>x<![CDATA[<b/>]]></a>", {"a [x]"}},
      {"<a>x<!--c-->y</a>", {"a [x]"}},
      // A CDATA section leaves no text.
      {"<a><![CDATA[ data ]]></a>", {"a"}},
      // White space around '=' and before the '>' of an end tag.
      {"<a x\t=\n'1' ></a \r\n>", {"a x=1"}},
      // Quotes of the other kind and backslash-escaped ones stay in the value.
      {"<a x='say \"hi\"' y=\"it\\\"s\"/>", {"a x=say \"hi\" y=it\\\"s"}},
      // A repeated attribute keeps its place and its last value.
      {"<a x='1' y='2' x='3'/>", {"a x=3 y=2"}},
      // Text after a start tag keeps its white space.
      {"<a>  two words\t</a>", {"a [  two words\t]"}},
      {"<a></a>", {"a"}},
      {"<a>   </a>", {"a"}},
      // Several top-level elements, comments and PIs between them.
      {"<?xml version='1.0'?><!-- c --><a/><?pi?><b></b>\n", {"a", "b"}},
      // Namespace prefixes are part of names; bytes above 127 are read whole.
      {"<u:é\xC3\xA9 \xE2\x82\xAC='\xF0\x9F\x98\x80'/>", {"u:éé €=😀"}},
      // Entities stay as they are.
      {"<a v='&lt;&amp;'>&#65;&gt;</a>", {"a v=&lt;&amp; [&#65;&gt;]"}},
      // An empty value.
      {"<a v=''/>", {"a v="}},
      // Nothing but white space or a comment: no element.
      {"  \n", {}},
      {"<!-- only -->", {}},
  };
  for (const AcceptedCase& c : cases) {
    EXPECT_EQ(c.walk, ParseAndWalk(c.xml)) << c.xml;
  }
}

TEST(XmlParserTest, TextAfterAnEndTagIsASecondTextChild) {
  XmlParser parser;
  ASSERT_EQ(1, XmlParserGetDomMA("<r><a/>  tail x  <b/></r>", parser));
  NodeXml* node = nullptr;
  ASSERT_TRUE(XmlParserGetFirstNode(parser, node));
  XmlParserFreeNode(node);
  int count = 0;
  ASSERT_EQ(1, XmlGetCurrentNodeChildCount(parser, count));
  EXPECT_EQ(3, count);
  ASSERT_TRUE(XmlParserGetChildNode(parser, node));
  EXPECT_EQ("a", node->name);
  XmlParserFreeNode(node);
  // Mixed content: the text sibling ends the walk of this level.
  EXPECT_FALSE(XmlParserGetNextNode(parser, node));
  EXPECT_EQ(nullptr, node);
  // The text itself begins at its first non-white byte and keeps the rest.
  DomNode* text = parser.dom_parser.document->first_child->first_child->next_sibling;
  // Leading spaces are dropped here, unlike in text directly after a start tag, which keeps them.
  EXPECT_STREQ("tail x  ", text->value);
  XmlParserDestroy(parser);
}

// error is the number written to the log; the parse call itself returns 0 for each of these.
struct RejectedCase {
  const char* xml;
  int error;
};

TEST(XmlParserTest, ErrorTable) {
  // Input that ends inside a is told apart by what follows the closed b: "x y" gives 16, "xy"
  // gives 20, and nothing or only white space gives 21. An end tag with no element open gives 14,
  // even when it is spelled #document.
  const RejectedCase cases[] = {
      {"<!--open", 1},
      {"<a>x<!-- never closed </a>", 1},
      {"<a><![CDATA[ never closed </a>", 2},
      {"<?xml version='1.0'", 3},
      {"<a>x<?pi </a>", 3},
      {"< a/>", 4},
      {"<>", 4},
      {"<a><", 4},
      {"<a 'x'/>", 6},
      {"<a x='1' =/>", 6},
      {"<a x", 6},
      {"<a x/>", 7},
      {"<a x y='1'/>", 7},
      {"<a x='1/>", 8},
      {"<a x=\"1", 8},
      {"<a x=1/>", 9},
      {"<a x=/>", 9},
      {"<a>text", 10},
      {"<a>x\\</a>", 10},
      {"<a></>", 12},
      {"<a></'a'>", 12},
      {"<a></a", 12},
      {"<a></a x>", 13},
      {"<a></a/>", 13},
      {"<a></b>", 14},
      {"<a><b></a></b>", 14},
      {"</a>", 14},
      {"</#document>", 14},
      {"<a/></#document><b/>", 14},
      {"<a></A>", 14},
      {"text<a/>", 15},
      {"<a/>text <b/>", 15},
      {"<a><b/>x y", 16},
      {"<a/>trailing", 20},
      {"<a><b/>xy", 20},
      {"<a><b/>", 21},
      {"<a><b></b>  ", 21},
      {"<!DOCTYPE a><a/>", 23},
      {"<a><!ELEMENT a ANY></a>", 23},
      {"<a/>>", 23},
      {"<a/>?>", 23},
      {"<a/>-->", 23},
      {"<a/>]]>", 23},
      {"<a/>'", 23},
      {"<a/>=", 23},
      {"<a/>/>", 23},
      {"<a><b/>'q'</a>", 23},
  };
  for (const RejectedCase& c : cases) {
    LogCapture capture;
    XmlParser parser;
    EXPECT_EQ(0, XmlParserGetDomMA(c.xml, parser)) << c.xml;
    // Three digits with leading zeros, so 4 is looked for as 004; the text takes 29 characters and
    // fits the buffer.
    char expected[40];
    snprintf(expected, sizeof expected, "Xml Parser Failure, Error %03d", c.error);
    EXPECT_TRUE(capture.Contains(expected)) << c.xml << " should log " << expected;
    EXPECT_TRUE(capture.Contains("XMLParserInit failed")) << c.xml;
    // Nothing is left, and nothing breaks on a walk or a destroy.
    NodeXml* node = nullptr;
    EXPECT_FALSE(XmlParserGetFirstNode(parser, node)) << c.xml;
    EXPECT_EQ(nullptr, node);
    EXPECT_NE(0, XmlParserDestroy(parser));
    EXPECT_NE(0, XmlParserDestroy(parser));
  }
}

TEST(XmlParserTest, EmptyTextIsNotParsed) {
  LogCapture capture;
  XmlParser parser;
  EXPECT_EQ(0, XmlParserGetDomMA("", parser));
  EXPECT_TRUE(capture.Contains("Empty string"));
  EXPECT_FALSE(capture.Contains("XMLParserInit failed"));
  // Text after a NUL byte is not part of the document.
  EXPECT_EQ(0, XmlParserGetDomMA(std::string("\0<a/>", 5), parser));
  EXPECT_TRUE(capture.Contains("Invalid inputs"));
  // The byte after the NUL is a lone opening bracket, which would be an error if it were read, so
  // success shows that the parse stops at the NUL.
  EXPECT_EQ(1, XmlParserGetDomMA(std::string("<a/>\0<", 6), parser));
  EXPECT_EQ(0, XmlParserDestroy(parser));
}

TEST(XmlParserTest, ContextCanBeReusedAndDestroyedRepeatedly) {
  XmlParser parser;
  ASSERT_EQ(1, XmlParserGetDomMA("<a><b/></a>", parser));
  // Parsing again without a destroy releases the first DOM.
  ASSERT_EQ(1, XmlParserGetDomMA("<c/>", parser));
  EXPECT_EQ(std::vector<std::string>{"c"}, Walk(parser));
  EXPECT_EQ(0, XmlParserDestroy(parser));
  EXPECT_NE(0, XmlParserDestroy(parser));
  // An unclosed element fails the parse, and the same context then takes the next document without
  // a destroy between.
  EXPECT_EQ(0, XmlParserGetDomMA("<d>", parser));
  EXPECT_EQ(1, XmlParserGetDomMA("<e/>", parser));
  EXPECT_EQ(std::vector<std::string>{"e"}, Walk(parser));
  EXPECT_EQ(0, XmlParserDestroy(parser));
}

// At this depth, code that called itself once per level would be likely to run out of stack, both
// while building the tree and while freeing it.
constexpr int kDeepNesting = 100000;

TEST(XmlParserTest, DeepNestingParsesWalksAndFrees) {
  std::string xml;
  for (int i = 0; i < kDeepNesting; ++i) xml += "<n>";
  xml += "leaf";
  for (int i = 0; i < kDeepNesting; ++i) xml += "</n>";

  XmlParser parser;
  ASSERT_EQ(1, XmlParserGetDomMA(xml, parser));
  NodeXml* node = nullptr;
  ASSERT_TRUE(XmlParserGetFirstNode(parser, node));
  int depth = 1;
  std::string value;
  for (;;) {
    // Copied before the record is freed, because the text of the innermost element is checked
    // after the loop.
    value = node->value;
    XmlParserFreeNode(node);
    if (!XmlParserGetChildNode(parser, node)) break;
    ++depth;
  }
  EXPECT_EQ(kDeepNesting, depth);
  EXPECT_EQ("leaf", value);
  EXPECT_EQ(0, XmlParserDestroy(parser));
}

TEST(XmlParserTest, DeepNestingThatFailsIsFreed) {
  LogCapture capture;
  std::string xml;
  // Each round closes m but leaves n open, so the input ends with 100000 open elements, which is
  // error 21.
  for (int i = 0; i < kDeepNesting; ++i) xml += "<n a='1'><m/>";
  XmlParser parser;
  EXPECT_EQ(0, XmlParserGetDomMA(xml, parser));
  EXPECT_TRUE(capture.Contains("Xml Parser Failure, Error 021"));
  XmlParserDestroy(parser);
}

TEST(XmlParserTest, ManyAttributesKeepOrderAndLastValue) {
  std::string xml = "<a";
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    xml += " k" + std::to_string(i) + "='" + std::to_string(i) + "'";
    expected.push_back("k" + std::to_string(i));
    expected.push_back(std::to_string(i));
  }
  // Repeats of early and late names, past the indexed threshold.
  xml += " k3='x' k150='y' k3='z'/>";
  // Name i is at index 2i and its value at 2i + 1: 3 gives 7 and 150 gives 301. k3 is repeated
  // twice and the last value, z, wins, while the vector keeps its 400 entries.
  expected[7] = "z";
  expected[301] = "y";

  XmlParser parser;
  ASSERT_EQ(1, XmlParserGetDomMA(xml, parser));
  NodeXml* node = nullptr;
  ASSERT_TRUE(XmlParserGetFirstNode(parser, node));
  EXPECT_EQ(expected, node->attributes);
  XmlParserFreeNode(node);
  XmlParserDestroy(parser);
}

}  // namespace
