// The address questions of the network layer and the refusals after its
// terminate.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "network/detail/client_manager.h"
#include "network/detail/network_interface.h"
#include "network/detail/server_manager.h"
#include "network/net_constants.h"
#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "tests/support/log_capture.h"

namespace {

namespace nl = kel_upnp::network_layer;
using kel_upnp::network_layer::HTTP_SERVER_PORT;
using kel_upnp::network_layer::LOOPBACK_ADDRESS;
using kel_upnp::network_layer::SSDP_MULTICAST_GROUP;

// Every test gets a layer that has been initialised but not started, with no interface reported
// yet. TearDown runs even when a test ends early, so a test that terminates the layer itself must
// initialise it again if it wants the closing calls to meet an open layer.
class NetworkAddressTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, nl::InitializeNetworkLayer()); }
  void TearDown() override {
    nl::StopNetworkLayer();
    nl::TerminateNetworkLayer();
  }
};

TEST_F(NetworkAddressTest, SameSubnetUnderAGivenMask) {
  // A null logged means that the log is not checked for that row, not that it must stay empty.
  struct Case {
    const char* ip1;
    const char* ip2;
    const char* mask;
    bool same;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"192.168.1.10", "192.168.1.20", "255.255.255.0", true, nullptr},
      {"192.168.1.10", "192.168.2.20", "255.255.255.0", false, nullptr},
      {"192.168.1.10", "192.168.2.20", "255.255.0.0", true, nullptr},
      {LOOPBACK_ADDRESS, "10.0.0.1", "255.255.255.255", true, nullptr},
      {"10.0.0.1", "127.1.2.3", "garbage", true, nullptr},
      {"", "10.0.0.1", "255.0.0.0", false, nullptr},
      {"10.0.0.1", "", "255.0.0.0", false, nullptr},
      {"192.168.1", "192.168.1.20", "255.255.255.0", false, "IP address is invalid : wrong value!"},
      {"192.168.1.10", "192.168.1.20", "255.255", false, "Subnet mask is invalid : wrong value!"},
      // Blanks split like dots, empty pieces are dropped, a fifth number is ignored.
      {"192 168 1 10", "192..168.1.20.99", "255.255.255.0", true, nullptr},
      // Numbers beyond int are clamped, not undefined.
      {"99999999999999.0.0.1", "2147483647.0.0.2", "255.255.255.0", true, nullptr},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.ip1) + " / " + test.ip2 + " / " + test.mask);
    // A new capture for each row, so that a message logged by one row cannot satisfy the next.
    kel_test::LogCapture log;
    std::string mask = test.mask;
    EXPECT_EQ(test.same, nl::IsSameSubnet(test.ip1, test.ip2, mask));
    // The mask is an in and out argument. One that was given must come back as it was, also when
    // the call fails.
    EXPECT_EQ(test.mask, mask);
    if (test.logged != nullptr) {
      EXPECT_TRUE(log.Contains(test.logged));
    }
  }
}

TEST_F(NetworkAddressTest, EmptyMaskTriesEachInterfaceInTurn) {
  ASSERT_EQ(0, nl::NotifyNICAdded("eth0", "10.1.0.1", "255.255.255.0"));
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.2", "255.255.0.0"));
  std::string mask;
  EXPECT_TRUE(nl::IsSameSubnet("192.168.7.7", "192.168.200.1", mask));
  EXPECT_EQ("255.255.0.0", mask);
  mask.clear();
  EXPECT_TRUE(nl::IsSameSubnet("10.1.0.7", "10.1.0.200", mask));
  EXPECT_EQ("255.255.255.0", mask);
  mask.clear();
  EXPECT_FALSE(nl::IsSameSubnet("10.1.0.7", "172.16.0.1", mask));
  // When nothing matches, the caller is left with the last mask tried, so a filled mask is no sign
  // of success.
  EXPECT_EQ("255.255.0.0", mask);

  // A broken mask ends the search, even before an interface that matches.
  ASSERT_EQ(0, nl::NotifyNICRemoved("eth0"));
  // Both interfaces go, although only eth0 changes. The list keeps the order of the reports, and
  // eth0 with its broken mask has to stand before wlan0, whose mask would match.
  ASSERT_EQ(0, nl::NotifyNICRemoved("wlan0"));
  ASSERT_EQ(0, nl::NotifyNICAdded("eth0", "10.1.0.1", "255.0"));
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.2", "255.255.0.0"));
  kel_test::LogCapture log;
  mask.clear();
  EXPECT_FALSE(nl::IsSameSubnet("192.168.7.7", "192.168.200.1", mask));
  EXPECT_TRUE(log.Contains("Subnet mask is invalid : wrong value!"));
}

TEST_F(NetworkAddressTest, OutgoingAddressIsTheInterfaceOnTheRemoteSubnet) {
  // A marker value, to show that a failed call leaves the output string alone.
  std::string local = "unchanged";
  EXPECT_EQ(2008, nl::GetOutgoingIPaddress("10.2.0.2", local));
  EXPECT_EQ("unchanged", local);
  ASSERT_EQ(0, nl::NotifyNICAdded("kel_a", "10.1.0.1", "255.255.255.0"));
  ASSERT_EQ(0, nl::NotifyNICAdded("kel_b", "10.2.0.1", "255.255.255.0"));
  EXPECT_EQ(0, nl::GetOutgoingIPaddress("10.2.0.2", local));
  EXPECT_EQ("10.2.0.1", local);
  EXPECT_EQ(0, nl::GetOutgoingIPaddress("10.1.0.77", local));
  EXPECT_EQ("10.1.0.1", local);
  // Unselected: up but not taking part.
  std::string name = "kel_b";
  ASSERT_TRUE(nl::ConfigureNetworkInterface(name, false));
  local = "unchanged";
  EXPECT_EQ(2008, nl::GetOutgoingIPaddress("10.2.0.2", local));
  EXPECT_EQ("unchanged", local);
}

TEST_F(NetworkAddressTest, LocalMachineIsLoopbackOrAnInterfaceAddress) {
  ASSERT_EQ(0, nl::NotifyNICAdded("kel_a", "10.1.0.1", "255.255.255.0"));
  EXPECT_TRUE(nl::IsLocalMachine(LOOPBACK_ADDRESS));
  EXPECT_TRUE(nl::IsLocalMachine("10.1.0.1"));
  // Being on the subnet of an interface is not enough: the address itself must be the interface's.
  EXPECT_FALSE(nl::IsLocalMachine("10.1.0.2"));
  EXPECT_FALSE(nl::IsLocalMachine(""));
}

// The instances are compared by address, so a second initialise that destroyed and rebuilt one of
// them would normally show up here, and with it the loss of its state.
TEST_F(NetworkAddressTest, SecondInitialiseFindsEverythingInPlace) {
  nl::ServerManager* servers = nl::ServerManager::FindInstance();
  nl::ClientManager* clients = nl::ClientManager::FindInstance();
  nl::NetworkInterface* interfaces = nl::NetworkInterface::FindInstance();
  ASSERT_TRUE(servers != nullptr && clients != nullptr && interfaces != nullptr);
  EXPECT_EQ(0, nl::InitializeNetworkLayer());
  EXPECT_EQ(servers, nl::ServerManager::FindInstance());
  EXPECT_EQ(clients, nl::ClientManager::FindInstance());
  EXPECT_EQ(interfaces, nl::NetworkInterface::FindInstance());
}

// The calls are made first and the instances looked up afterwards, so an entry point that quietly
// creates a manager again is caught even if it returns the right code.
TEST_F(NetworkAddressTest, AfterTerminateEveryCallIsRefusedAndNothingIsRebuilt) {
  ASSERT_EQ(0, nl::TerminateNetworkLayer());
  kel_test::LogCapture log;
  int id = 0;
  std::string local;
  std::string name = "kel_a";
  boost::shared_ptr<kel_upnp::utils::HTTPInfo> response;
  EXPECT_EQ(1, nl::StartNetworkLayer());
  EXPECT_TRUE(log.Contains("Error: CallBackHandler is NULL!"));
  EXPECT_EQ(1, nl::NotifyNICAdded("kel_a", "10.1.0.1", "255.255.255.0"));
  EXPECT_EQ(1, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  EXPECT_EQ(1, nl::ConfigureMulticastSupport(false));
  EXPECT_EQ(1, nl::RegisterTCPRequestListener(
                   {"GET"}, boost::make_shared<kel_test::NamedTCPListener>("t"), id));
  // On an open layer a null listener gives 2007. The 1 here shows that the closed layer is noticed
  // before the arguments are judged.
  EXPECT_EQ(1, nl::RegisterNetworkEventListener(nullptr, id));
  EXPECT_EQ(1, nl::SendUDPPacket("10.1.0.2", 4000, "x", 0));
  EXPECT_EQ(1, nl::SendTCPHTTPPacket("10.1.0.2", 80, "GET / HTTP/1.1\r\n\r\n", 0, nullptr, id));
  EXPECT_EQ(1, nl::SendSyncTCPPacket("10.1.0.2", 80, "GET / HTTP/1.1\r\n\r\n", 0, response));
  EXPECT_EQ(1, nl::SendMulticastPacket(SSDP_MULTICAST_GROUP, "0.0.0.0", "x", 0));
  // Again 1 and not 2008, the code for an open layer without a fitting interface.
  EXPECT_EQ(1, nl::GetOutgoingIPaddress("10.1.0.2", local));
  EXPECT_FALSE(nl::ConfigureNetworkInterface(name, true));
  // Stop is the exception among these calls: with nothing left to stop it reports success.
  EXPECT_EQ(0, nl::StopNetworkLayer());
  EXPECT_EQ(nullptr, nl::ServerManager::FindInstance());
  EXPECT_EQ(nullptr, nl::ClientManager::FindInstance());
  EXPECT_EQ(nullptr, nl::NetworkInterface::FindInstance());
  // Initialising again opens the layer.
  ASSERT_EQ(0, nl::InitializeNetworkLayer());
  // The same report that was refused with 1 above.
  EXPECT_EQ(0, nl::NotifyNICAdded("kel_a", "10.1.0.1", "255.255.255.0"));
}

}  // namespace
