#include <chrono>
#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "network/net_constants.h"
#include "tests/discovery/device_on_layer.h"
#include "tests/support/host_features.h"
#include "tests/support/hub_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_bed.h"

namespace cdd = kel_upnp::cd_discovery;
namespace nl = kel_upnp::network_layer;

namespace {

using kel_test::Datagram;
using kel_test::UdpSocket;

constexpr const char* kDeviceType = "urn:orlavin-com:device:FileTransferServer:1";
constexpr const char* kServiceType = "urn:orlavin-com:service:FileTransport:1";
// How long a search that must stay unanswered is given to be answered.
constexpr std::chrono::milliseconds kSilence(400);
// How long an expected reply may take on a loaded machine.
constexpr std::chrono::milliseconds kReplyDeadline(10000);

std::string Search(const std::string& st_line) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n" +
         st_line + "\r\n";
}

std::string Reply(const std::string& location, const std::string& st, const std::string& usn) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1810\r\nDATE: <date>\r\nEXT: \r\nLOCATION: " +
         location + "\r\nSERVER: PMW, UPnP/1.0, Orlavin UPnP SDK/1.0\r\nST: " + st +
         "\r\nUSN: " + usn + "\r\nContent-Length: 0\r\n\r\n";
}

// The date line, checked for its form, stands as <date>.
std::string WithoutDate(const std::string& reply) {
  static const std::regex kDate(
      "DATE: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(reply, kDate, "DATE: <date>\r\n");
}

// The `expected` datagrams, each given up to kReplyDeadline, then every
// further one that comes before a wait of kSilence passes without one.
std::vector<std::string> Received(UdpSocket& socket, std::size_t expected = 0) {
  std::vector<std::string> replies;
  Datagram datagram;
  while (socket.Receive(&datagram, replies.size() < expected ? kReplyDeadline : kSilence)) {
    replies.push_back(WithoutDate(datagram.data));
  }
  return replies;
}

// The device on lo; searchers on 127.0.1.x pass the filters.
class MSearchLoopbackTest : public kel_test::DeviceOnLayerTest {
 protected:
  bool WithLinks() const override { return false; }
  virtual std::string LoopbackMask() const { return "255.0.0.0"; }

  void SetUp() override {
    DeviceOnLayerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(0, nl::NotifyNICAdded("lo", "127.0.0.1", LoopbackMask()));
    port_ = HttpPortOn("127.0.0.1");
    ASSERT_NE(0, port_);
    ASSERT_TRUE(RegisterAndStart());
    location_ = "http://127.0.0.1:" + std::to_string(port_) + "/ftd/";
  }

  // The replies a search from `from` gets.
  std::vector<std::string> Ask(const std::string& search,
                               const std::string& from = kel_test::kLoopbackClient,
                               std::size_t expected = 0) {
    std::unique_ptr<UdpSocket> socket = UdpSocket::Open(from, 0);
    if (!socket) {
      ADD_FAILURE() << "no socket at " << from;
      return {};
    }
    EXPECT_TRUE(socket->SendTo("127.0.0.1", nl::UNICAST_UDP_PORT, search));
    return Received(*socket, expected);
  }

  int port_ = 0;
  std::string location_;
};

TEST_F(MSearchLoopbackTest, SearchTargetTable) {
  const std::string udn = device_.udn;
  struct Case {
    std::string st;
    std::vector<std::string> replies;
  };
  const std::vector<Case> cases = {
      {"ssdp:all",
       {Reply(location_, "upnp:rootdevice", udn + "::upnp:rootdevice"), Reply(location_, udn, udn),
        Reply(location_, kDeviceType, udn + "::" + kDeviceType),
        Reply(location_, kServiceType, udn + "::" + kServiceType)}},
      {"upnp:rootdevice", {Reply(location_, "upnp:rootdevice", udn + "::upnp:rootdevice")}},
      {udn, {Reply(location_, udn, udn)}},
      {kDeviceType, {Reply(location_, kDeviceType, udn + "::" + kDeviceType)}},
      {kServiceType, {Reply(location_, kServiceType, udn + "::" + kServiceType)}},
      {"URN:ORLAVIN-COM:DEVICE:FILETRANSFERSERVER:1", {}},
      {"urn:orlavin-com:device:FileTransferServer:0", {}},
      {"SSDP:ALL", {}},
      {"urn:schemas-upnp-org:device:Basic:1", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.replies, Ask(Search("ST: " + c.st + "\r\n"), kel_test::kLoopbackClient,
                             c.replies.size()))
        << c.st;
  }
}

TEST_F(MSearchLoopbackTest, SearchesThatGetNoReply) {
  kel_test::LogCapture log;
  const std::string all = Search("ST: ssdp:all\r\n");
  EXPECT_TRUE(Ask(all, "127.0.0.1").empty());   // the device itself
  EXPECT_TRUE(Ask(all, "127.0.0.9").empty());   // 127.0.0.x
  EXPECT_TRUE(Ask(Search("ST: \r\n")).empty());  // no ST value
  // Silence comes before the device has read the search on a loaded machine.
  EXPECT_TRUE(
      kel_test::WaitUntil([&] { return log.Contains("Search Target ST  creation failed"); }));

  ASSERT_EQ(0, cdd::StopDevice(device_.udn));
  EXPECT_TRUE(Ask(all).empty());
  ASSERT_EQ(0, cdd::StartDevice(device_.udn));
  EXPECT_EQ(4u, Ask(all, kel_test::kLoopbackClient, 4).size());
}

// With lo as 127.0.0.0/16, a searcher at 127.1.0.5 stands on no subnet of
// the device.
class MSearchNarrowLoopbackTest : public MSearchLoopbackTest {
 protected:
  std::string LoopbackMask() const override { return "255.255.0.0"; }
};

TEST_F(MSearchNarrowLoopbackTest, SearcherOutsideEverySubnetGetsNothing) {
  const std::string all = Search("ST: ssdp:all\r\n");
  EXPECT_TRUE(Ask(all, "127.1.0.5").empty());
  EXPECT_EQ(4u, Ask(all, "127.0.1.5", 4).size());
}

// Two interfaces: kel_a 10.1.0.1/24 with peer A, kel_b 10.2.0.1/24 with
// peer B, each searching the SSDP group on its own link.
class MSearchTwoInterfacesTest : public kel_test::DeviceOnLayerTest {};

TEST_F(MSearchTwoInterfacesTest, EachSearcherGetsItsOwnInterface) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ASSERT_EQ(0, nl::NotifyNICAdded("kel_a", bed().a().link().device_ip, "255.255.255.0"));
  ASSERT_EQ(0, nl::NotifyNICAdded("kel_b", bed().b().link().device_ip, "255.255.255.0"));
  ASSERT_TRUE(RegisterAndStart());
  for (kel_test::Peer* peer : {&bed().a(), &bed().b()}) {
    const std::string device_ip = peer->link().device_ip;
    SCOPED_TRACE(device_ip);
    const int port = HttpPortOn(device_ip);
    ASSERT_NE(0, port);
    std::unique_ptr<UdpSocket> socket = peer->OpenUdp();
    ASSERT_TRUE(socket);
    ASSERT_TRUE(socket->SendTo(nl::SSDP_MULTICAST_GROUP, nl::SSDP_PORT,
                               Search("ST: upnp:rootdevice\r\n")));
    const std::string location = "http://" + device_ip + ":" + std::to_string(port) + "/ftd/";
    EXPECT_EQ(std::vector<std::string>{Reply(location, "upnp:rootdevice",
                                             device_.udn + "::upnp:rootdevice")},
              Received(*socket, 1));
  }
}

}  // namespace
