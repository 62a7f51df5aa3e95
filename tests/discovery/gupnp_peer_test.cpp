// A real control point (GUPnP 1.6) on peer A's link finds the device by
// M-SEARCH, reads its description and introspects its FileTransport service
// from the device's HTTP server.
#include <string>

#include <gtest/gtest.h>

#include "tests/discovery/device_on_layer.h"
#include "tests/support/host_features.h"
#include "tests/support/net_test_bed.h"

namespace nl = kel_upnp::network_layer;

namespace {

// The fixture adds nothing of its own. It gives the discovery tests' device on the layer a suite
// name for this external control point.
class GupnpPeerTest : public kel_test::DeviceOnLayerTest {};

TEST_F(GupnpPeerTest, ControlPointFindsAndReadsTheDevice) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ASSERT_EQ(0, nl::NotifyNICAdded("kel_a", bed().a().link().device_ip, "255.255.255.0"));
  ASSERT_TRUE(RegisterAndStart());
  // The URL is built from the port reported for peer A's device address, so the test assumes no
  // fixed port number.
  const std::string location = "http://" + bed().a().link().device_ip + ":" +
                               std::to_string(HttpPortOn(bed().a().link().device_ip)) + "/ftd/";
  const kel_test::CommandResult run = bed().a().Command(
      {"/usr/bin/python3", KEL_DISCOVERY_TEST_DIR "/gupnp_find_device.py",
       bed().a().link().peer_name, "urn:orlavin-com:device:FileTransferServer:1", "6"});
  ASSERT_TRUE(run.ok()) << run.output;
  // The lines are matched as one unbroken run, so their order counts, while other output before or
  // after is allowed. The UDN comes from device_ because it is not a fixed text.
  const std::string expected =
      "actions=CancelSession,CloseSession,CreateSession,TransportItem,TransportItems\n"
      "evented=True\n"
      "location=" + location + "\n"
      "name=Téléphone de Zoë\n"
      "service=urn:orlavin-com:service:FileTransport:1\n"
      "type=urn:orlavin-com:device:FileTransferServer:1\n"
      "udn=" + device_.udn + "\n";
  EXPECT_NE(std::string::npos, run.output.find(expected)) << run.output;
}

}  // namespace
