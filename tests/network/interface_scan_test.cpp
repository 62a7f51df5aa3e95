#include "network/detail/interface_scan.h"

#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/host_features.h"
#include "tests/support/net_test_bed.h"

namespace {

using kel_test::NetTestBed;
using kel_upnp::network_layer::NetInfo;
using kel_upnp::network_layer::ScanKernelInterfaces;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// "name address netmask", so a mismatch reads plainly.
std::vector<std::string> Scan(std::size_t max_records = kel_upnp::network_layer::kScanMaxInterfaceRecords) {
  std::vector<NetInfo> found;
  // An ASSERT cannot be used in a function that returns a value, so after a failed scan the rows
  // found are still returned and compared. A result of 1 is expected even when loopback is all
  // there is.
  EXPECT_EQ(1, ScanKernelInterfaces(&found, max_records));
  std::vector<std::string> rows;
  for (const NetInfo& info : found) {
    rows.push_back(info.interface_name + " " + info.ip_address + " " + info.subnet_mask);
  }
  return rows;
}

class InterfaceScanTest : public kel_test::NetnsTest {};
class InterfaceScanWithoutLinksTest : public kel_test::NetnsNoLinksTest {};

TEST_F(InterfaceScanWithoutLinksTest, WithOnlyLoopbackGivesTheLocalhostEntry) {
  // This entry has an empty netmask, hence the space at the end.
  EXPECT_THAT(Scan(), ElementsAre("localhost 127.0.0.1 "));
}

TEST_F(InterfaceScanTest, ListsEveryRunningInterfaceWithItsNetmaskButNotLoopback) {
  EXPECT_THAT(Scan(), ElementsAre("kel_a 10.1.0.1 255.255.255.0", "kel_b 10.2.0.1 255.255.255.0"));
}

TEST_F(InterfaceScanTest, GivesOneRecordPerAddressOfAnInterface) {
  // Another subnet without a label, and a secondary of the first under its own label.
  ASSERT_TRUE(bed().AddAddress("kel_a", "10.9.0.1/16"));
  ASSERT_TRUE(bed().AddAddress("kel_a", "10.1.0.7/24", "kel_a:1"));
  // The order of the addresses is left open. An address without a label is listed under the
  // interface name, a labelled one under its label.
  EXPECT_THAT(Scan(), UnorderedElementsAre("kel_a 10.1.0.1 255.255.255.0", "kel_a 10.9.0.1 255.255.0.0",
                                           "kel_a:1 10.1.0.7 255.255.255.0",
                                           "kel_b 10.2.0.1 255.255.255.0"));
}

// A change to link A, its undoing, and the record of kel_a while it holds
// (empty: no record).
struct LinkChange {
  const char* name;
  std::function<::testing::AssertionResult(NetTestBed&)> apply;
  std::function<::testing::AssertionResult(NetTestBed&)> undo;
  std::string row_while_applied;
  // The bed reads the carrier to see the link settle without it.
  bool takes_carrier_away = false;
};

// Without this, the test framework would print a parameter as raw bytes.
void PrintTo(const LinkChange& change, std::ostream* out) { *out << change.name; }

class InterfaceScanChangeTest : public kel_test::NetnsTest,
                                public ::testing::WithParamInterface<LinkChange> {};

TEST_P(InterfaceScanChangeTest, ListsTheInterfaceOnlyWhileUpAndRunning) {
  const LinkChange& change = GetParam();
  // Asked before the link is touched, so a skipped row has nothing to undo.
  if (change.takes_carrier_away) KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kEthtool);
  const std::string usual = "kel_a 10.1.0.1 255.255.255.0";
  ASSERT_TRUE(change.apply(bed()));
  std::vector<std::string> rows = Scan();
  // kel_b must be listed in every row: it shows that kel_a is missing because of the change and
  // not because the scan came back empty.
  EXPECT_THAT(rows, Contains("kel_b 10.2.0.1 255.255.255.0"));
  EXPECT_THAT(rows, Not(Contains(usual)));
  if (!change.row_while_applied.empty()) {
    EXPECT_THAT(rows, Contains(change.row_while_applied));
  }
  // A record left under a label such as kel_a:1 would slip past the comparison with the usual row.
  for (const std::string& row : rows) EXPECT_EQ(std::string::npos, row.find("kel_a:"));

  ASSERT_TRUE(change.undo(bed()));
  EXPECT_THAT(Scan(), Contains(usual));
}

// Two rows stop kel_a from running, one from either end of the link. The third keeps it running
// but changes address and prefix together, and /25 has to read as 255.255.255.128.
INSTANTIATE_TEST_SUITE_P(
    Changes, InterfaceScanChangeTest,
    ::testing::Values(
        LinkChange{"DeviceEndDown", [](NetTestBed& bed) { return bed.SetLinkUp("kel_a", false); },
                   [](NetTestBed& bed) { return bed.SetLinkUp("kel_a", true); }, "", true},
        // Up, but without carrier: not running.
        LinkChange{"PeerEndDown", [](NetTestBed& bed) { return bed.SetPeerLinkUp(bed.a(), false); },
                   [](NetTestBed& bed) { return bed.SetPeerLinkUp(bed.a(), true); }, "", true},
        LinkChange{"AddressReplaced",
                   [](NetTestBed& bed) { return bed.ReplaceAddress("kel_a", "10.1.0.9/25"); },
                   [](NetTestBed& bed) { return bed.ReplaceAddress("kel_a", "10.1.0.1/24"); },
                   "kel_a 10.1.0.9 255.255.255.128"}),
    [](const ::testing::TestParamInfo<LinkChange>& info) { return info.param.name; });

class InterfaceScanManyTest : public kel_test::NetnsNoLinksTest {
 protected:
  // Interfaces kel_x0.. with 10.100.<i>.1 and alternating /24 and /16 masks.
  std::vector<std::string> AddInterfaces(int count) {
    std::vector<std::string> rows;
    for (int i = 0; i < count; ++i) {
      const std::string name = "kel_x" + std::to_string(i);
      const std::string ip = "10.100." + std::to_string(i) + ".1";
      const bool wide = i % 2 == 1;
      EXPECT_TRUE(bed().AddInterface(name, ip + (wide ? "/16" : "/24")));
      rows.push_back(name + " " + ip + (wide ? " 255.255.0.0" : " 255.255.255.0"));
    }
    return rows;
  }
};

TEST_F(InterfaceScanManyTest, ParsesThirtyInterfacesInKernelOrder) {
  // The rows come in order of creation, and the scan has to return the same order. With loopback,
  // its default room must hold at least 31 records.
  std::vector<std::string> expected = AddInterfaces(30);
  EXPECT_THAT(Scan(), ElementsAreArray(expected));
}

TEST_F(InterfaceScanManyTest, SeesNoMoreRecordsThanItMadeRoomFor) {
  // Six interfaces and loopback make seven records, so with room for four kel_x3 to kel_x5 are cut
  // off. Scan() still expects a result of 1, so the cut is not reported as a failure.
  std::vector<std::string> expected = AddInterfaces(6);
  // lo takes the first of the four records.
  EXPECT_THAT(Scan(4), ElementsAre(expected[0], expected[1], expected[2]));
}

}  // namespace
