/*
 * Feeds XML texts to the device description parser and checks the DeviceInfo it fills. Most tests
 * wrap a fragment with Description, run it through Parse, which also checks the return code, and
 * then look at the fields. Together they fix the rules for nested devices, max-age conversion,
 * trimming, leading slashes and the pairing of services with their SCPD URLs. No registry or
 * network is involved.
 */
#include "discovery/device_description_parser.h"

#include <list>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "tests/support/device_description.h"
#include "tests/support/log_capture.h"

using kel_upnp::cd_discovery::DeviceDescriptionParser;
using kel_upnp::cd_discovery::DeviceInfo;

namespace {

// A description whose root device holds `inside`.
std::string Description(const std::string& inside) {
  return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
         "<specVersion><major>1</major><minor>0</minor></specVersion>\n<device>\n" +
         inside + "\n</device>\n</root>\n";
}

// The result is checked with EXPECT, not ASSERT, so the record is returned even after a mismatch
// and the caller's own checks still run. Callers that expect a refusal pass -1. The text is
// printed on failure because many callers loop over cases.
boost::shared_ptr<DeviceInfo> Parse(const std::string& xml, int expected_result = 1) {
  auto device = boost::make_shared<DeviceInfo>();
  EXPECT_EQ(expected_result, DeviceDescriptionParser::XMLParseDeviceDescription(xml, device))
      << xml;
  return device;
}

TEST(DeviceDescriptionParserTest, ReadsTheShippedDescription) {
  auto device = Parse(kel_test::ReadDescriptionFixture("DeviceDescription.xml"));
  EXPECT_EQ("urn:orlavin-com:device:FileTransferServer:1", device->device_type);
  EXPECT_EQ("Téléphone de Zoë", device->friendly_name);
  // The embedded device's UDN and type do not reach the root's.
  EXPECT_EQ("", device->udn);
  // The record holds milliseconds: 1800 seconds become 1800000.
  EXPECT_EQ(1800000, device->max_age_ms);
  EXPECT_EQ(std::list<std::string>{"urn:orlavin-com:service:FileTransport:1"},
            device->service_types);
  EXPECT_EQ(std::list<std::string>{"FileTransport/scpd.xml"}, device->scpd_urls);
  ASSERT_EQ(1u, device->icons.size());
  const auto& icon = *device->icons.front();
  EXPECT_EQ("image/png", icon.mimetype);
  EXPECT_EQ("48", icon.width);
  EXPECT_EQ("48", icon.height);
  EXPECT_EQ("24", icon.depth);
  EXPECT_EQ("icons/phone.png", icon.url);
  // Parsing fills the description's fields only.
  EXPECT_EQ("", device->description_url);
  EXPECT_EQ(0, device->handler_id);
  EXPECT_TRUE(device->active);
}

// The embedded device stands before the root's own fields, so a parser that took the first
// deviceType or UDN anywhere in the document would return the inner ones. The root has no services
// of its own, so both lists must stay empty.
TEST(DeviceDescriptionParserTest, EmbeddedDevicesAreIgnored) {
  auto device = Parse(Description(
      "<deviceList><device><deviceType>urn:x:device:Inner:1</deviceType><UDN>uuid:inner</UDN>"
      "<serviceList><service><serviceType>urn:x:service:Inner:1</serviceType>"
      "<SCPDURL>/inner.xml</SCPDURL></service></serviceList></device></deviceList>"
      "<deviceType>urn:x:device:Outer:1</deviceType><UDN>uuid:outer</UDN>"));
  EXPECT_EQ("urn:x:device:Outer:1", device->device_type);
  EXPECT_EQ("uuid:outer", device->udn);
  EXPECT_TRUE(device->service_types.empty());
  EXPECT_TRUE(device->scpd_urls.empty());
}

TEST(DeviceDescriptionParserTest, MaxAgeTable) {
  struct Case {
    std::string text;
    int max_age_ms;  // 0: left for registration's default
    bool logged;
  };
  // Seconds are turned into milliseconds and capped at one day: 86401 gives 86400000, without a
  // log line. 2147483647 must meet the cap as well, although multiplying it by 1000 would overflow
  // a 32-bit int. Zero, negative numbers, trailing characters, fractions, empty text and numbers
  // too large for an int leave 0 and are logged. A plus sign and surrounding whitespace are
  // accepted.
  const std::vector<Case> cases = {
      {"1800", 1800000, false},  {"2", 2000, false},          {"+7", 7000, false},
      {" 30\n ", 30000, false},  {"86400", 86400000, false},  {"86401", 86400000, false},
      {"2147483647", 86400000, false},
      {"0", 0, true},            {"-5", 0, true},             {"10s", 0, true},
      {"abc", 0, true},          {"", 0, true},               {"99999999999", 0, true},
      {"1.5", 0, true},
  };
  for (const Case& c : cases) {
    kel_test::LogCapture log;
    auto device = Parse(Description("<deviceType>t</deviceType><X_MaxAge>" + c.text +
                                     "</X_MaxAge>"));
    EXPECT_EQ(c.max_age_ms, device->max_age_ms) << "[" << c.text << "]";
    EXPECT_EQ(c.logged, log.Contains("Error in Getting the max-age value")) << "[" << c.text << "]";
  }
  // Without the element the field stays 0, the same value an unusable text leaves.
  EXPECT_EQ(0, Parse(Description("<deviceType>t</deviceType>"))->max_age_ms);
}

TEST(DeviceDescriptionParserTest, UrlsLoseOneLeadingSlash) {
  // One slash goes, not all of them, so "//a" keeps its second. Whitespace is trimmed on both
  // sides of that step: "/ c.xml " loses its outer blank, then the slash, then the blank the slash
  // was hiding, which leaves "c.xml".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a", "a"}, {"//a", "/a"}, {"a", "a"}, {"\n    /a/b.xml\n  ", "a/b.xml"}, {"/", ""},
      {"/ c.xml ", "c.xml"},
  };
  for (const auto& c : cases) {
    // The same text goes in as SCPD URL and as icon URL, since both must follow the same rule.
    auto device = Parse(Description(
        "<deviceType>t</deviceType><serviceList><service><serviceType>urn:x:service:S:1"
        "</serviceType><SCPDURL>" + c.first + "</SCPDURL></service></serviceList>"
        "<iconList><icon><url>" + c.first + "</url></icon></iconList>"));
    EXPECT_EQ(std::list<std::string>{c.second}, device->scpd_urls) << c.first;
    ASSERT_EQ(1u, device->icons.size());
    EXPECT_EQ(c.second, device->icons.front()->url) << c.first;
  }
}

TEST(DeviceDescriptionParserTest, ServicesStayPairedWithTheirScpdUrls) {
  // The two lists are paired by position. B has no SCPDURL and D an empty one, so each adds an
  // empty string; leaving B's out would move "c.xml" into B's place. The service without a type is
  // dropped together with its URL, C shows that the order of the child elements does not matter,
  // and an element with another name is ignored.
  auto device = Parse(Description(
      "<deviceType>t</deviceType><serviceList>"
      "<service><serviceType>urn:x:service:A:1</serviceType><SCPDURL>/a.xml</SCPDURL></service>"
      "<service><serviceType>urn:x:service:B:1</serviceType><controlURL>/b</controlURL></service>"
      "<service><SCPDURL>/typeless.xml</SCPDURL></service>"
      "<service><SCPDURL>/c.xml</SCPDURL><serviceType>urn:x:service:C:1</serviceType></service>"
      "<service><serviceType>urn:x:service:D:1</serviceType><SCPDURL></SCPDURL></service>"
      "<notAService><serviceType>urn:x:service:E:1</serviceType></notAService>"
      "</serviceList>"));
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ((std::list<std::string>{"urn:x:service:A:1", "urn:x:service:B:1", "urn:x:service:C:1",
                                    "urn:x:service:D:1"}),
            device->service_types);
  EXPECT_EQ((std::list<std::string>{"a.xml", "", "c.xml", ""}), device->scpd_urls);
}

TEST(DeviceDescriptionParserTest, ValuesAreTrimmed) {
  // Descriptions are often indented, so blanks, tabs and line ends around a value must go. Those
  // inside stay, as in "My phone". For the URLs the trimming has to come before the slash is
  // removed, or "\n /s.xml" would keep it.
  auto device = Parse(Description(
      "<deviceType>\n    urn:x:device:T:1\n  </deviceType>\n"
      "<friendlyName>\t My phone \r\n</friendlyName>\n"
      "<UDN>\n uuid:1234 \n</UDN>\n"
      "<serviceList><service><serviceType>\n urn:x:service:S:1 \n</serviceType>"
      "<SCPDURL>\n /s.xml \n</SCPDURL></service></serviceList>\n"
      "<iconList><icon><mimetype> image/png </mimetype><url> /i.png </url></icon></iconList>"));
  EXPECT_EQ("urn:x:device:T:1", device->device_type);
  EXPECT_EQ("My phone", device->friendly_name);
  EXPECT_EQ("uuid:1234", device->udn);
  EXPECT_EQ(std::list<std::string>{"urn:x:service:S:1"}, device->service_types);
  EXPECT_EQ(std::list<std::string>{"s.xml"}, device->scpd_urls);
  ASSERT_EQ(1u, device->icons.size());
  EXPECT_EQ("image/png", device->icons.front()->mimetype);
  EXPECT_EQ("i.png", device->icons.front()->url);
}

TEST(DeviceDescriptionParserTest, AnyDocumentElementWithChildren) {
  // The name of the document element is not checked, and an element in front of the device is
  // passed over.
  auto device = Parse("<anything><URLBase>http://x/</URLBase><device><deviceType>t</deviceType>"
                      "</device></anything>");
  EXPECT_EQ("t", device->device_type);
}

TEST(DeviceDescriptionParserTest, TextsThatAreNotDescriptionsFail) {
  // The cases fail for different reasons. Some are no XML at all, "<root/>" and its neighbours are
  // well formed but have no child element, and the last two have tags that are unclosed or closed
  // in the wrong order.
  const std::vector<std::string> cases = {
      "",
      "not xml at all",
      "<root/>",
      "<root></root>",
      "<root>text only</root>",
      "<root><device><deviceType>t</deviceType></device>",
      "<root><device><deviceType>t</device></root>",
  };
  for (const std::string& xml : cases) {
    kel_test::LogCapture log;
    Parse(xml, -1);
  }
}

}  // namespace
