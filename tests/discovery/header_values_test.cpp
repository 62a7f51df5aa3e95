// Values that go into SSDP and HTTP header lines never carry a control byte
// there: a description holding one is refused at registration, a rename to
// one is refused and changes nothing. Over the real stack: the search
// replies and the description reply a client gets.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "discovery/cd_discovery_manager.h"
#include "discovery/ssdp_announcements.h"
#include "network/net_constants.h"
#include "tests/discovery/device_on_layer.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_bed.h"

namespace cdd = kel_upnp::cd_discovery;
namespace nl = kel_upnp::network_layer;

namespace {

using kel_test::kLoopbackClient;

constexpr const char* kInjected = "X-Injected: 1";
// How long a search that must stay unanswered is given to be answered.
constexpr std::chrono::milliseconds kSilence(400);
// How long an expected reply may take on a loaded machine.
constexpr std::chrono::milliseconds kReplyDeadline(10000);

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class HeaderValuesTest : public kel_test::LoopbackLayerTest {
 protected:
  // The replies an ssdp:all search gets: `expected` of them, each given up
  // to kReplyDeadline, then any that come before kSilence passes.
  std::vector<std::string> SearchAll(size_t expected) {
    std::unique_ptr<kel_test::UdpSocket> socket = kel_test::UdpSocket::Open(kLoopbackClient, 0);
    if (!socket) {
      ADD_FAILURE() << "no socket";
      return {};
    }
    EXPECT_TRUE(socket->SendTo("127.0.0.1", nl::UNICAST_UDP_PORT,
                               "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                               "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n"));
    std::vector<std::string> replies;
    kel_test::Datagram datagram;
    while (socket->Receive(&datagram, replies.size() < expected ? kReplyDeadline : kSilence)) {
      replies.push_back(datagram.data);
    }
    return replies;
  }

};

TEST_F(HeaderValuesTest, DescriptionWithAControlByteInAHeaderValueIsRefused) {
  const std::string fixture = DescriptionFile();
  const std::string crlf = std::string("\r\n") + kInjected;
  struct Case {
    const char* field;  // as the log names it
    std::string text;
  };
  const std::vector<Case> cases = {
      {"UDN", Replaced(fixture, "<UDN></UDN>", "<UDN>uuid:probe" + crlf + "</UDN>")},
      {"UDN", Replaced(fixture, "<UDN></UDN>", "<UDN>uuid:pro\x7f" "be</UDN>")},
      {"friendlyName", Replaced(fixture, "Téléphone de Zoë", "Zoë" + crlf)},
      {"friendlyName", Replaced(fixture, "Téléphone de Zoë", "Zoë\tbis")},
      {"X_MaxAge", Replaced(fixture, ">1800<", ">18\r\n00<")},
      {"deviceType", Replaced(fixture, "FileTransferServer:1<", "FileTransferServer:1" + crlf + "<")},
      {"serviceType", Replaced(fixture, "service:FileTransport:1", "service:FileTransport:1" + crlf)},
      {"SCPDURL", Replaced(fixture, "/FileTransport/scpd.xml", "/FileTransport/scpd.xml" + crlf)},
      {"mimetype", Replaced(fixture, "image/png", "image/png" + crlf)},
      {"url", Replaced(fixture, "/icons/phone.png", "/icons/phone.png" + crlf)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(c.text.find("<device>"), 600));
    WriteDescriptionFile(c.text);
    kel_test::LogCapture log;
    cdd::RegisteredDeviceInfo out;
    const int registered = cdd::RegisterDevice(dir(), kel_test::kDescriptionUrl, out);
    EXPECT_EQ(cdd::CD_DISCOVERY_INVALID_ARGUMENT, registered);
    EXPECT_TRUE(log.Contains(std::string("Description value ") + c.field +
                             " carries a control byte"));
    EXPECT_EQ(c.text, DescriptionFile());
    if (registered == 0) cdd::StartDevice(out.udn);
    for (const std::string& reply : SearchAll(0)) {
      ADD_FAILURE() << "answered: " << reply;
    }
    if (registered == 0) {
      cdd::StopDevice(out.udn);
      cdd::UnRegisterDevice(out.handler_id);
    }
  }
  {
    kel_test::LogCapture log;
    cdd::RegisteredDeviceInfo out;
    WriteDescriptionFile(fixture);
    EXPECT_EQ(cdd::CD_DISCOVERY_INVALID_ARGUMENT,
              cdd::RegisterDevice(dir(), std::string(kel_test::kDescriptionUrl) + crlf, out));
    EXPECT_TRUE(log.Contains("description URL refused: it carries a control byte"));
  }

  // Line breaks around a value are trimmed away first.
  kel_test::WriteFileBytes(PathOf("DeviceDescription.xml"),
                           Replaced(fixture, "<UDN></UDN>", "<UDN>\r\n  uuid:probe\r\n  </UDN>"));
  ASSERT_TRUE(RegisterAndStart());
  EXPECT_EQ("uuid:probe", device_.udn);
  const std::vector<std::string> replies = SearchAll(4);
  EXPECT_EQ(4u, replies.size());
  for (const std::string& reply : replies) {
    EXPECT_NE(std::string::npos, reply.find("\r\nUSN: uuid:probe")) << reply;
  }
}

TEST_F(HeaderValuesTest, RenameToANameWithAControlByteIsRefusedAndChangesNothing) {
  // The start's alive timer stays armed through the test, so a rename that
  // re-announces shows in a new timer.
  struct FirstAliveDelay {
    int saved = cdd::g_first_alive_delay_ms;
    FirstAliveDelay() { cdd::g_first_alive_delay_ms = 600000; }
    ~FirstAliveDelay() { cdd::g_first_alive_delay_ms = saved; }
  } late_first_alive;
  ASSERT_TRUE(RegisterAndStart());
  const std::string file = DescriptionFile();
  const std::string served = FetchDescription();
  ASSERT_EQ(0u, served.find("HTTP/1.1 200 OK\r\n"));
  cdd::DeviceInfo before;
  ASSERT_TRUE(kel_test::RegisteredRecord(device_.handler_id, before));

  for (const std::string& name : {std::string("Kitchen\r\n") + kInjected, std::string("Kit\nchen"),
                                  std::string("Kitchen\x7f")}) {
    // Read at each call: the interface's own announcement may re-arm the
    // alive timer once after the start, on a loaded machine late.
    cdd::DeviceInfo armed;
    ASSERT_TRUE(kel_test::RegisteredRecord(device_.handler_id, armed));
    kel_test::LogCapture log;
    EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE, cdd::SetFriendlyName(device_.handler_id, name, dir()));
    EXPECT_TRUE(log.Contains("friendly name refused: it carries a control byte"));
    EXPECT_EQ(file, DescriptionFile());
    EXPECT_EQ(served, FetchDescription());
    cdd::DeviceInfo after;
    ASSERT_TRUE(kel_test::RegisteredRecord(device_.handler_id, after));
    EXPECT_EQ(before.friendly_name, after.friendly_name);
    EXPECT_EQ(before.user_agent, after.user_agent);
    // Nothing was announced either.
    EXPECT_EQ(armed.alive_timer_id, after.alive_timer_id);
    EXPECT_FALSE(log.Contains("byebye packet"));
    EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE,
              cdd::CDDiscoveryManager::GetInstance()->ModifyDescriptionByFriendName(name, dir()));
    EXPECT_EQ(file, DescriptionFile());
  }
  EXPECT_EQ(cdd::CD_DISCOVERY_INVALID_ARGUMENT,
            cdd::CDDiscoveryManager::GetInstance()->SetUserAgent(device_.handler_id,
                                                                 std::string("Mine\r\n") + kInjected));
  EXPECT_EQ(served, FetchDescription());
}

}  // namespace
