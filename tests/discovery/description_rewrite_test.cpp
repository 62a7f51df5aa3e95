// The rewrites of the description file (the created UDN, a new friendly
// name) over the real stack: they change the text of the root device's own
// element, whatever comments, CDATA sections, processing instructions or
// embedded devices name the same tags before it, and every other byte stays.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "tests/discovery/device_on_layer.h"

namespace cdd = kel_upnp::cd_discovery;

namespace {

const std::regex kUdnForm("uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
constexpr const char* kName = "<friendlyName>Téléphone de Zoë</friendlyName>";

// text with `what` inserted before the first `before`.
std::string Inserted(std::string text, const std::string& before, const std::string& what) {
  const size_t at = text.find(before);
  EXPECT_NE(std::string::npos, at) << before;
  if (at != std::string::npos) text.insert(at, what);
  return text;
}

// text with its last `from` replaced.
std::string ReplacedLast(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.rfind(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class DescriptionRewriteTest : public kel_test::LoopbackLayerTest {
 protected:
  // The served description's head and body.
  std::pair<std::string, std::string> Served() const {
    const std::string reply = FetchDescription();
    const size_t end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return {reply, ""};
    return {reply.substr(0, end + 2), reply.substr(end + 4)};
  }
};

TEST_F(DescriptionRewriteTest, OnlyTheRootDevicesOwnElementIsRewritten) {
  const std::string fixture = DescriptionFile();
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"comment naming the UDN",
       Inserted(fixture, "<device>", "<!-- the device fills <UDN></UDN> below -->\n  ")},
      {"comment naming the device list",
       Inserted(fixture, "<device>", "<!-- embedded devices go in <deviceList> -->\n  ")},
      {"comment naming the friendly name",
       Inserted(fixture, "<device>",
                "<!-- rename with <friendlyName>Kitchen</friendlyName> -->\n  ")},
      {"byte-order mark and a comment",
       "\xEF\xBB\xBF" + Inserted(fixture, "<device>", "<!-- <UDN></UDN> <deviceList> -->")},
      {"CDATA and a processing instruction in the device",
       Inserted(fixture, "<deviceType>",
                "<![CDATA[<UDN></UDN><friendlyName>x</friendlyName></device>]]>"
                "<?note <UDN></UDN> <deviceList> ?>\n    ")},
      {"embedded device first",
       Inserted(fixture, "<deviceType>",
                "<deviceList><device><UDN></UDN><friendlyName>Inner</friendlyName>"
                "</device></deviceList>\n    ")},
      {"comment closing a device list that never opened",
       Inserted(fixture, "<UDN>", "<!-- </deviceList> </friendlyName> -->")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteDescriptionFile(c.text);
    ASSERT_EQ(0, cdd::RegisterDevice(dir(), kel_test::kDescriptionUrl, device_));
    EXPECT_TRUE(std::regex_match(device_.udn, kUdnForm)) << device_.udn;
    const std::string stored = ReplacedLast(c.text, "<UDN></UDN>", "<UDN>" + device_.udn + "</UDN>");
    EXPECT_EQ(stored, DescriptionFile());

    // The next start reads the same UDN and writes nothing.
    ASSERT_EQ(0, cdd::UnRegisterDevice(device_.handler_id));
    const std::string udn = device_.udn;
    ASSERT_EQ(0, cdd::RegisterDevice(dir(), kel_test::kDescriptionUrl, device_));
    EXPECT_EQ(udn, device_.udn);
    EXPECT_EQ(stored, DescriptionFile());

    ASSERT_EQ(0, cdd::StartDevice(device_.udn));
    ASSERT_EQ(0, cdd::SetFriendlyName(device_.handler_id, "Kitchen", dir()));
    const std::string renamed = ReplacedLast(stored, kName, "<friendlyName>Kitchen</friendlyName>");
    EXPECT_EQ(renamed, DescriptionFile());
    std::string name;
    EXPECT_EQ(0, cdd::GetFriendlyName(device_.handler_id, name));
    EXPECT_EQ("Kitchen", name);
    const auto served = Served();
    EXPECT_NE(std::string::npos,
              served.first.find("\r\nUser-Agent: DLNADOC/1.50 TVO_QRD_Kitchen/1.0 UPnP/1.0\r\n"))
        << served.first;
    const std::string mark = c.text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? "\xEF\xBB\xBF" : "";
    EXPECT_EQ(renamed, mark + served.second);

    ASSERT_EQ(0, cdd::StopDevice(device_.udn));
    ASSERT_EQ(0, cdd::UnRegisterDevice(device_.handler_id));
  }
}

}  // namespace
