// A real control point: GUPnP 1.6 from Python, in peer A's namespace, finds
// the device over SSDP, makes service proxies from its description and calls
// an action on each. Discovery and description serving are not this
// component's, so the test answers the search and serves the description
// itself; the actions go through the library.
#include <gmock/gmock.h>

#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "control/cd_control.h"
#include "network/network_layer.h"
#include "tests/control/control_test_support.h"

namespace {

using kel_test::ActionCall;
using kel_test::ServiceRecorder;
namespace cc = kel_upnp::cd_control;
namespace nl = kel_upnp::network_layer;

constexpr const char* kDeviceType = "urn:orlavin-com:device:FileTransferServer:1";
// Without "service:" a SOAPACTION naming it is refused with fault 402.
constexpr const char* kBrokenType = "urn:orlavin-com:Broken:1";
constexpr const char* kBrokenControlUrl = "/Broken/control";
constexpr const char* kDeviceIp = "10.1.0.1";

std::string Description() {
  auto service = [](const std::string& type, const std::string& name) {
    return "<service><serviceType>" + type + "</serviceType><serviceId>urn:orlavin-com:serviceId:" +
           name + "</serviceId><SCPDURL>/" + name + "/scpd.xml</SCPDURL><controlURL>/" + name +
           "/control</controlURL><eventSubURL>/" + name + "/event</eventSubURL></service>";
  };
  return std::string("<?xml version=\"1.0\"?>"
                     "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
                     "<minor>0</minor></specVersion><device><deviceType>") +
         kDeviceType +
         "</deviceType><friendlyName>Control test</friendlyName><manufacturer>Test</manufacturer>"
         "<modelName>Test</modelName><UDN>" + kel_test::kUdn + "</UDN><serviceList>" +
         service(kel_test::kServiceType, "FileTransport") + service(kBrokenType, "Broken") +
         "</serviceList></device></root>";
}

// Test-only: serves the description document on GET.
class DescriptionServer : public nl::TCPRequestListener {
 public:
  void OnTCPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo> request,
                            void* session_context) override {
    std::string uri;
    request->GetURI(uri);
    const std::string body = uri == "/description.xml" ? Description() : "";
    std::string* reply = new std::string(
        (body.empty() ? "HTTP/1.1 404 Not Found\r\n" : "HTTP/1.1 200 OK\r\n") +
        std::string("CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONNECTION: close\r\n"
                    "CONTENT-LENGTH: ") +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    if (nl::SendResponsePacket(reply, static_cast<int>(reply->size()), session_context) != 0) {
      delete reply;
    }
  }
};

// Test-only: answers a search for the device type with its location.
class SearchResponder : public nl::UDPRequestListener {
 public:
  explicit SearchResponder(int http_port) : http_port_(http_port) {}
  void OnUDPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo> search) override {
    std::string st;
    if (search->GetHeaderValue("ST", st) != 0) return;
    if (st != kDeviceType && st != "ssdp:all") return;
    std::string ip;
    int port = 0;
    search->GetClientIpAddress(ip);
    search->GetClientPort(port);
    const std::string reply = std::string("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                                          "LOCATION: http://") +
                              kDeviceIp + ":" + std::to_string(http_port_) +
                              "/description.xml\r\nSERVER: Linux/5.0 UPnP/1.0 Test/1.0\r\nST: " +
                              kDeviceType + "\r\nUSN: " + kel_test::kUdn + "::" + kDeviceType +
                              "\r\n\r\n";
    nl::SendUDPPacket(ip, port, reply, 0);
  }

 private:
  const int http_port_;
};

void AnswerEcho(const ActionCall& call) {
  std::string text;
  for (const auto& argument : call.arguments) {
    if (argument.first == "Text") text = argument.second;
  }
  cc::SendActionResponse(200, "", "<u:EchoResponse xmlns:u=\"" + call.service_type +
                                      "\"><Reply>echo:" + text + "</Reply></u:EchoResponse>",
                         call.action_id);
}

class GupnpProxyTest : public kel_test::ControlTest {
 protected:
  bool WithLinks() const override { return true; }
  void ConfigureServers() override {
    ASSERT_EQ(0, nl::ConfigureTCPServer(8387, true));
    ASSERT_EQ(0, nl::ConfigureUPnPMulticastServer(1900, true));
  }
  void AddInterfaces() override {
    ASSERT_EQ(0, nl::NotifyNICAdded("kel_a", kDeviceIp, "255.255.255.0"));
  }
};

TEST_F(GupnpProxyTest, ServiceProxyCallsAnActionAndReadsItsOutArgument) {
  const kel_test::CommandResult probe = kel_test::RunCommand(
      {"/usr/bin/python3", "-c", "import gi; gi.require_version('GUPnP', '1.6')"});
  if (!probe.ok()) GTEST_SKIP() << "no GUPnP 1.6 for /usr/bin/python3: " << probe.output;

  ASSERT_TRUE(cc::AddActionRequestHandler(kel_test::kUdn, kBrokenControlUrl, kBrokenType,
                                          &ServiceRecorder::Second));
  ServiceRecorder::Get().Reset(&AnswerEcho);
  int id = 0;
  ASSERT_EQ(0, nl::RegisterTCPRequestListener({"GET"}, boost::make_shared<DescriptionServer>(), id));
  ASSERT_EQ(0, nl::RegisterUDPRequestListener({"M-SEARCH"},
                                              boost::make_shared<SearchResponder>(port_), id));

  const auto saved = kel_test::g_net_command_timeout;
  kel_test::g_net_command_timeout = std::chrono::seconds(40);
  const kel_test::CommandResult run =
      bed().a().Command({"/usr/bin/python3", KEL_GUPNP_SCRIPT, "eth0", "hello", "30"});
  kel_test::g_net_command_timeout = saved;
  ASSERT_TRUE(run.ok()) << run.output;

  std::vector<std::string> lines;
  std::istringstream output(run.output);
  for (std::string line; std::getline(output, line);) {
    if (line.rfind("urn:orlavin-com:", 0) == 0) lines.push_back(line);
  }
  EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
                         std::string(kel_test::kServiceType) + " REPLY echo:hello",
                         // Kept: fault 402 travels under HTTP 400, which GUPnP reads
                         // as a failed exchange (GUPNP_SERVER_ERROR_OTHER with the
                         // reason phrase), not as a UPnP fault.
                         std::string(kBrokenType) + " ERROR gupnp-server-error 5 Bad Request"))
      << run.output;

  // Only the well-formed call reached a service, from the peer's address.
  const std::vector<ActionCall> calls = ServiceRecorder::Get().Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("Echo", calls[0].action);
  EXPECT_EQ(kel_test::kServiceType, calls[0].service_type);
  EXPECT_EQ("10.1.0.2", calls[0].client_ip);
  EXPECT_EQ(kDeviceIp, calls[0].interface_ip);
  EXPECT_THAT(calls[0].user_agent, ::testing::HasSubstr("GUPnP"));
}

}  // namespace
