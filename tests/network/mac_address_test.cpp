/*
 * Checks GetMacAddress against neighbour entries in the test bed's private network. The two
 * success tests compare the string it writes with an address known by other means: one entered by
 * hand, one learned by sending a datagram to a peer and then read inside that peer's namespace.
 * The parameterised test goes through the failures and shows that the caller's string keeps its
 * old value. Cases that depend on the kernel's ARP lookup are skipped on hosts that lack it.
 */
#include "network/mac_address.h"

#include <gmock/gmock.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/format.hpp>
#include <cstring>
#include <string>

#include "tests/support/host_features.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_bed.h"

namespace {

using kel_test::Datagram;
using kel_test::Peer;
using kel_upnp::network_layer::GetMacAddress;

class MacAddressTest : public kel_test::NetnsTest {};

TEST_F(MacAddressTest, ReadsAPermanentNeighbourEntry) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kArpRequest);
  // On the second link, so more than the first interface is asked.
  ASSERT_TRUE(bed().AddNeighbour("kel_b", "10.2.0.50", "02:ab:cd:0e:0f:10"));
  kel_test::LogCapture log;
  std::string mac = "untouched";
  EXPECT_EQ(0, GetMacAddress("10.2.0.50", mac));
  // The entry was added as 02:ab:cd:0e:0f:10; the result has upper-case digits and dashes, with
  // the leading zero of 0E and 0F kept.
  EXPECT_EQ("02-AB-CD-0E-0F-10", mac);
  EXPECT_TRUE(log.Contains("[GetMacAddressFromArpCache] Mac address found "));
}

// The hardware address of the peer's end, read inside its namespace.
std::string PeerHardwareAddress(const Peer& peer) {
  // Stays empty when the socket or the ioctl fails, which the caller must check before comparing.
  std::string text;
  peer.Run([&] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // Copies at most one byte less than the field holds, so the last zero from the memset still
    // ends a long name.
    std::strncpy(request.ifr_name, peer.link().peer_name.c_str(), sizeof request.ifr_name - 1);
    if (fd >= 0 && ioctl(fd, SIOCGIFHWADDR, &request) == 0) {
      boost::format hex("%|02X|-%|02X|-%|02X|-%|02X|-%|02X|-%|02X|");
      // sa_data holds plain char, which may be signed: without the step through unsigned char,
      // 0xAB would widen to FFFFFFAB. The outer cast makes the format print a number, not a
      // character.
      for (int i = 0; i < 6; ++i) hex % static_cast<unsigned>(static_cast<unsigned char>(request.ifr_hwaddr.sa_data[i]));
      text = hex.str();
    }
    if (fd >= 0) close(fd);
  });
  return text;
}

TEST_F(MacAddressTest, ReadsAPeerLearnedByArp) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kArpRequest);
  Peer& peer = bed().a();
  std::unique_ptr<kel_test::UdpSocket> device = kel_test::UdpSocket::Open(peer.link().device_ip, 0);
  std::unique_ptr<kel_test::UdpSocket> remote = peer.OpenUdp();
  ASSERT_TRUE(device && remote);
  // Sending makes the kernel resolve the peer's hardware address. Once the datagram has arrived,
  // the entry that GetMacAddress looks up exists.
  ASSERT_TRUE(device->SendTo(peer.ip(), remote->port(), "hello"));
  Datagram got;
  ASSERT_TRUE(remote->Receive(&got));

  const std::string expected = PeerHardwareAddress(peer);
  ASSERT_FALSE(expected.empty());
  std::string mac;
  EXPECT_EQ(0, GetMacAddress(peer.ip(), mac));
  EXPECT_EQ(expected, mac);
}

struct Failure {
  const char* name;
  const char* ip;
  int result;
  const char* log;  // nullptr: nothing logged
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class MacAddressFailureTest : public kel_test::NetnsTest,
                              public ::testing::WithParamInterface<Failure> {};

TEST_P(MacAddressFailureTest, LeavesTheAddressAlone) {
  // Entries the kernel keeps without a usable hardware address.
  ASSERT_TRUE(bed().AddNeighbour("kel_a", "10.1.0.60", "", "incomplete"));
  ASSERT_TRUE(bed().AddNeighbour("kel_a", "10.1.0.61", "02:00:00:00:00:61", "failed"));
  const Failure& failure = GetParam();
  // A case that fails in the ioctl only shows something where the ioctl exists.
  if (failure.log != nullptr && std::strstr(failure.log, "SIOCGARP") != nullptr) {
    KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kArpRequest);
  }
  kel_test::LogCapture log;
  std::string mac = "untouched";
  EXPECT_EQ(failure.result, GetMacAddress(failure.ip, mac));
  EXPECT_EQ("untouched", mac);
  if (failure.log != nullptr) {
    EXPECT_TRUE(log.Contains(failure.log));
  } else {
    EXPECT_TRUE(log.Entries().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacAddressFailureTest,
    ::testing::Values(Failure{"Empty", "", 2011, nullptr},
                      Failure{"NotAnAddress", "10.1.0.300", 2004, "inet_aton is failed"},
                      Failure{"Unknown", "10.1.0.77", 2010, "ioctl failed for SIOCGARP!"},
                      Failure{"StillResolving", "10.1.0.60", 2010, "ioctl failed for SIOCGARP!"},
                      Failure{"GivenUp", "10.1.0.61", 2010, "ioctl failed for SIOCGARP!"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return info.param.name; });

}  // namespace
