// Real peers hear the announcements: gssdp-discover and a GUPnP control
// point in peer namespaces joined to the device by veth links.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "discovery/discovery_request_listener.h"
#include "network/network_layer.h"
#include "tests/discovery/device_on_layer.h"
#include "tests/support/host_features.h"
#include "tests/support/net_test_bed.h"

namespace cdd = kel_upnp::cd_discovery;
namespace nl = kel_upnp::network_layer;

namespace {

constexpr const char* kFts = "urn:orlavin-com:device:FileTransferServer:1";

// Hears the interface events discovery hears, so a test knows when they
// have been delivered.
class EventWitness : public nl::NetworkEventListener {
 public:
  void OnNetworkChanged(std::string& interface_name, nl::NicEvent event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event == nl::NIC_ADDED) added_.push_back(interface_name);
    changed_.notify_all();
  }
  bool WaitForAdded(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return added_.size() >= n; });
  }

 private:
  std::mutex mutex_;  // added_
  std::condition_variable changed_;
  std::vector<std::string> added_;
};

bool WaitForHttpServer(const std::string& ip, int& port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::list<boost::shared_ptr<nl::IpInfo>> endpoints;
    nl::GetConfiguredTcpPorts(endpoints);
    for (const auto& endpoint : endpoints) {
      if (endpoint->ip_address == ip && endpoint->port != 0) {
        port = endpoint->port;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class AnnouncementPeerTest : public kel_test::DeviceOnLayerTest {
 protected:
  // Announced as 2 s and repeated every 800 ms, so a few cycles are short.
  void ShortenMaxAge() {
    std::string text = kel_test::ReadFileBytes(PathOf("DeviceDescription.xml"));
    const std::string from = "<X_MaxAge>1800</X_MaxAge>";
    text.replace(text.find(from), from.size(), "<X_MaxAge>2</X_MaxAge>");
    kel_test::WriteFileBytes(PathOf("DeviceDescription.xml"), text);
  }
};

TEST_F(AnnouncementPeerTest, GssdpDiscoverHearsTheAliveWithTheNextFreePort) {
  const kel_test::Link& link = bed().a().link();
  // Someone else holds 8387 on this interface. Connections of an earlier
  // repetition may still wait out TIME_WAIT on the port, which only a
  // listener would keep this one from taking.
  const int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_LE(0, squatter);
  const int reuse = 1;
  ASSERT_EQ(0, ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8387);
  ::inet_pton(AF_INET, link.device_ip.c_str(), &address.sin_addr);
  ASSERT_EQ(0, ::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address))
      << std::strerror(errno);
  ASSERT_EQ(0, ::listen(squatter, 1));

  ASSERT_EQ(0, nl::NotifyNICAdded(link.device_name, link.device_ip, link.netmask));
  int port = 0;
  ASSERT_TRUE(WaitForHttpServer(link.device_ip, port));
  EXPECT_EQ(8388, port);
  // Without the search listener only the announcements can tell the peer.
  cdd::Terminate();
  ShortenMaxAge();
  ASSERT_TRUE(RegisterAndStart());

  const kel_test::CommandResult run = bed().a().Command(
      {"gssdp-discover", "-i", link.peer_name, "-t", kFts, "-n", "3", "-m", "available"});
  ::close(squatter);
  EXPECT_NE(std::string::npos, run.output.find("USN:      " + device_.udn + "::" + kFts))
      << run.output;
  EXPECT_NE(std::string::npos,
            run.output.find("Location: http://" + link.device_ip + ":8388/ftd/"))
      << run.output;
}

TEST_F(AnnouncementPeerTest, ControlPointSeesNoFlapOverThreeAliveCycles) {
  EventWitness witness;
  int witness_id = -1;
  ASSERT_EQ(0, nl::RegisterNetworkEventListener(&witness, witness_id));
  for (const kel_test::Link* link : {&bed().a().link(), &bed().b().link()}) {
    ASSERT_EQ(0, nl::NotifyNICAdded(link->device_name, link->device_ip, link->netmask));
    int port = 0;
    ASSERT_TRUE(WaitForHttpServer(link->device_ip, port));
  }
  // Both additions were heard before the device exists: no byebye later.
  ASSERT_TRUE(witness.WaitForAdded(2));
  ShortenMaxAge();
  ASSERT_TRUE(RegisterAndStart());

  // Three cycles of 205 + 800 ms and a margin.
  const kel_test::CommandResult run = bed().a().Command(
      {"/usr/bin/python3", KEL_DISCOVERY_TEST_DIR "/gupnp_watch_device.py",
       bed().a().link().peer_name, kFts, "4.5"});
  nl::UnRegisterEventListener(witness_id);
  ASSERT_TRUE(run.ok()) << run.output;
  EXPECT_EQ("available " + device_.udn + " Téléphone de Zoë\n", run.output);
}

TEST_F(AnnouncementPeerTest, InitialiseToTerminateTwiceInOneProcess) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);  // the group receiver
  const kel_test::Link& link = bed().a().link();
  ASSERT_EQ(0, nl::NotifyNICAdded(link.device_name, link.device_ip, link.netmask));
  int port = 0;
  ASSERT_TRUE(WaitForHttpServer(link.device_ip, port));
  std::unique_ptr<kel_test::UdpSocket> peer =
      bed().a().OpenMulticastReceiver(nl::SSDP_MULTICAST_GROUP, nl::SSDP_PORT);
  ASSERT_TRUE(peer);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      ASSERT_EQ(0, cdd::Initialize());
    }
    ASSERT_TRUE(RegisterAndStart());
    // The peer hears the start's byebye and then the alive.
    bool alive = false;
    kel_test::Datagram datagram;
    while (!alive && peer->Receive(&datagram, std::chrono::seconds(5))) {
      alive = datagram.data.find("NTS: ssdp:alive") != std::string::npos &&
              datagram.data.find(device_.udn) != std::string::npos;
    }
    EXPECT_TRUE(alive);
    EXPECT_EQ(0, cdd::StopDevice(device_.udn));
    cdd::Terminate();
    // Whatever the stop and terminate sent; then the link is quiet.
    while (peer->Receive(&datagram, std::chrono::milliseconds(300))) {
    }
    // No registration is left: ids are handed out in order, and none below
    // a fresh one is still taken.
    int probe = -1;
    ASSERT_EQ(0, nl::RegisterUDPRequestListener({"PROBE"},
                                                cdd::DiscoveryRequestListener::GetInstance(),
                                                probe));
    for (int id = 0; id < probe; ++id) EXPECT_EQ(1, nl::UnRegisterRequestListener(id)) << id;
    EXPECT_EQ(0, nl::UnRegisterRequestListener(probe));
    cdd::DiscoveryRequestListener::Terminate();
  }
  // Past terminate an interface change reaches no listener of discovery.
  ASSERT_EQ(0, nl::NotifyNICAdded(bed().b().link().device_name, bed().b().link().device_ip,
                                  bed().b().link().netmask));
  kel_test::Datagram datagram;
  EXPECT_FALSE(peer->Receive(&datagram, std::chrono::milliseconds(800))) << datagram.data;
  ASSERT_EQ(0, cdd::Initialize());  // for the fixture's tear-down
}

}  // namespace
