// A real control point: GUPnP 1.6 from Python, in peer A's namespace, finds
// the device over SSDP, makes service proxies from its description and calls
// an action on each. Discovery and description serving are not this
// component's, so the test answers the search and serves the description
// itself; the actions go through the library.
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "control/cd_control.h"
#include "network/network_layer.h"
#include "tests/support/control_test_support.h"
#include "tests/support/host_features.h"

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

// The FileTransport service as the event dumper introspects it.
const char kScpd[] =
    "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion>"
    "<major>1</major><minor>0</minor></specVersion><actionList><action><name>Echo</name>"
    "<argumentList><argument><name>Text</name><direction>in</direction>"
    "<relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument><argument>"
    "<name>Reply</name><direction>out</direction>"
    "<relatedStateVariable>A_ARG_TYPE_Text</relatedStateVariable></argument></argumentList>"
    "</action></actionList><serviceStateTable><stateVariable sendEvents=\"yes\">"
    "<name>TransportStatus</name><dataType>string</dataType></stateVariable>"
    "<stateVariable sendEvents=\"no\"><name>A_ARG_TYPE_Text</name><dataType>string</dataType>"
    "</stateVariable></serviceStateTable></scpd>";

// Test-only: serves the description and the SCPD on GET.
class DescriptionServer : public nl::TCPRequestListener {
 public:
  void OnTCPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo> request,
                            void* session_context) override {
    std::string uri;
    request->GetURI(uri);
    const std::string body = uri == "/description.xml"          ? Description()
                             : uri == "/FileTransport/scpd.xml" ? std::string(kScpd)
                                                                : std::string();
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

// Test-only: answers a search for the device type or root devices with its
// location.
class SearchResponder : public nl::UDPRequestListener {
 public:
  explicit SearchResponder(int http_port) : http_port_(http_port) {}
  void OnUDPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo> search) override {
    std::string st;
    if (search->GetHeaderValue("ST", st) != 0) return;
    const bool root = st == "upnp:rootdevice";
    if (!root && st != kDeviceType && st != "ssdp:all") return;
    const std::string target = root ? st : std::string(kDeviceType);
    std::string ip;
    int port = 0;
    search->GetClientIpAddress(ip);
    search->GetClientPort(port);
    const std::string reply = std::string("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n"
                                          "LOCATION: http://") +
                              kDeviceIp + ":" + std::to_string(http_port_) +
                              "/description.xml\r\nSERVER: Linux/5.0 UPnP/1.0 Test/1.0\r\nST: " +
                              target + "\r\nUSN: " + kel_test::kUdn + "::" + target + "\r\n\r\n";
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
  // Skips without the peer; serves the description and answers searches.
  void ServeDiscovery() {
    const kel_test::CommandResult probe = kel_test::RunCommand(
        {"/usr/bin/python3", "-c", "import gi; gi.require_version('GUPnP', '1.6')"});
    if (!probe.ok()) GTEST_SKIP() << "no GUPnP 1.6 for /usr/bin/python3: " << probe.output;
    int id = 0;
    ASSERT_EQ(0, nl::RegisterTCPRequestListener({"GET"}, boost::make_shared<DescriptionServer>(),
                                                id));
    ASSERT_EQ(0, nl::RegisterUDPRequestListener({"M-SEARCH"},
                                                boost::make_shared<SearchResponder>(port_), id));
    saved_timeout_ = kel_test::g_net_command_timeout;
    kel_test::g_net_command_timeout = std::chrono::seconds(40);
  }
  void TearDown() override {
    kel_test::g_net_command_timeout = saved_timeout_;
    kel_test::ControlTest::TearDown();
  }

  bool WithLinks() const override { return true; }
  void ConfigureServers() override {
    ASSERT_EQ(0, nl::ConfigureTCPServer(8387, true));
    ASSERT_EQ(0, nl::ConfigureUPnPMulticastServer(1900, true));
  }
  void AddInterfaces() override {
    ASSERT_EQ(0, nl::NotifyNICAdded("kel_a", kDeviceIp, "255.255.255.0"));
  }

 private:
  std::chrono::milliseconds saved_timeout_ = kel_test::g_net_command_timeout;
};

TEST_F(GupnpProxyTest, ServiceProxyCallsAnActionAndReadsItsOutArgument) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);  // found by SSDP
  ServeDiscovery();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(cc::AddActionRequestHandler(kel_test::kUdn, kBrokenControlUrl, kBrokenType,
                                          &ServiceRecorder::Second));
  ServiceRecorder::Get().Reset(&AnswerEcho);
  const kel_test::CommandResult run =
      bed().a().Command({"/usr/bin/python3", KEL_GUPNP_SCRIPT, "call", "eth0", "hello"});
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

std::string StatusEvent(const std::string& status) {
  return "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><TransportStatus>" +
         status + "</TransportStatus></e:property></e:propertyset>";
}

std::atomic<int> initial_events{0};

// Each new subscriber gets the current status as its initial event. Sent
// synchronously, so that it has arrived before the test sends the next
// event: a later key arriving first makes a control point resubscribe.
void SendInitialStatus(const std::string& ip, const int& port, const std::string& sid,
                       const std::string& path, const std::string&) {
  EXPECT_EQ(0, cc::SendSyncSingleEvent(ip, port, sid, StatusEvent("READY_FOR_TRANSPORT"), path,
                                       "/FileTransport/event"));
  ++initial_events;
}

TEST_F(GupnpProxyTest, ServiceProxySubscribesAndHearsLaterEvents) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);  // found by SSDP
  ServeDiscovery();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(cc::RegisterServiceForSubscribe(kel_test::kUdn, "/FileTransport/event",
                                              kel_test::kServiceType, &SendInitialStatus));
  ServiceRecorder::Get().Reset(&AnswerEcho);
  initial_events = 0;

  // The dumper introspects the service and subscribes to what it events. It
  // runs until it has printed the last event (or 30 s), not for a fixed time:
  // on a loaded machine the proxy may take most of that to start.
  std::future<kel_test::CommandResult> dumper = std::async(std::launch::async, [this] {
    return bed().a().Command(
        {"sh", "-c",
         "out=$(mktemp); stdbuf -oL gupnp-event-dumper >\"$out\" 2>&1 & pid=$!; i=0; "
         "while ! grep -q FINISHED \"$out\" && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; "
         "kill -INT $pid; wait $pid; cat \"$out\"; rm -f \"$out\""});
  });
  std::future<kel_test::CommandResult> proxy = std::async(std::launch::async, [this] {
    return bed().a().Command({"/usr/bin/python3", KEL_GUPNP_SCRIPT, "subscribe", "eth0", "3"});
  });
  // The proxy calls Echo("ready") once its initial event has come; then
  // two events follow, one after the other.
  ASSERT_TRUE(ServiceRecorder::Get().WaitCalls(1));
  ASSERT_EQ("ready", ServiceRecorder::Get().Calls()[0].arguments.at(0).second);
  // And the dumper, started at the same time, had its initial event too.
  ASSERT_TRUE(kel_test::WaitUntil([] { return initial_events.load() >= 2; }));
  EXPECT_EQ(0, cc::SendSyncMulticastEvent("", StatusEvent("TRANSPORTING"), "/FileTransport/event"));
  EXPECT_EQ(0, cc::SendSyncMulticastEvent("", StatusEvent("FINISHED"), "/FileTransport/event"));

  const kel_test::CommandResult proxied = proxy.get();
  EXPECT_TRUE(proxied.ok()) << proxied.output;
  std::vector<std::string> events;
  std::istringstream output(proxied.output);
  for (std::string line; std::getline(output, line);) {
    if (line.rfind("EVENT ", 0) == 0) events.push_back(line.substr(6));
  }
  EXPECT_THAT(events, ::testing::ElementsAre("READY_FOR_TRANSPORT", "TRANSPORTING", "FINISHED"))
      << proxied.output;
  // One subscription each, never renewed in between.
  const kel_test::CommandResult dumped = dumper.get();
  EXPECT_THAT(dumped.output, ::testing::HasSubstr("READY_FOR_TRANSPORT")) << dumped.output;
  EXPECT_THAT(dumped.output, ::testing::HasSubstr("TRANSPORTING")) << dumped.output;
  EXPECT_THAT(dumped.output, ::testing::HasSubstr("FINISHED")) << dumped.output;
}

}  // namespace
