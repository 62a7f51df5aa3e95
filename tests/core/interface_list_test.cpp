// The list of usable interfaces the core hands out, and the selection calls
// that decide what is on it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/framework_core.h"
#include "network/network_layer.h"
#include "tests/support/net_test_bed.h"

namespace {

namespace fc = kel_upnp::framework_core;
namespace nl = kel_upnp::network_layer;

const char kMask[] = "255.255.255.0";

using Entries = std::vector<std::pair<std::string, std::string>>;

// The list as (name, ip) pairs, freed; checks every node's strings.
Entries Take(fc::NetworkInfo* list) {
  Entries entries;
  for (const fc::NetworkInfo* node = list; node != nullptr; node = node->next) {
    EXPECT_NE(nullptr, node->name);
    EXPECT_NE(nullptr, node->ip);
    if (node->name != nullptr && node->ip != nullptr) entries.emplace_back(node->name, node->ip);
  }
  fc::FreeInterfaceList(list);
  return entries;
}

class InterfaceListTest : public kel_test::NetnsNoLinksTest {
 protected:
  void SetUp() override {
    NetnsNoLinksTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
  }
  void TearDown() override {
    fc::TerminateFrameworkCore();
    NetnsNoLinksTest::TearDown();
  }

  // 0 and the entries, or the result with *out as the call left it (null).
  static int Available(Entries* entries) {
    fc::NetworkInfo* list = nullptr;
    const int result = fc::GetAvailableNetworkInterfaces(&list);
    if (result != 0) {
      EXPECT_EQ(nullptr, list);
      return result;
    }
    *entries = Take(list);
    return result;
  }
};

TEST_F(InterfaceListTest, RefusesAMissingOrFilledOutput) {
  ASSERT_EQ(0, fc::NotifyNICAdded("kel_a", "10.1.0.1", kMask));
  EXPECT_EQ(1, fc::GetAvailableNetworkInterfaces(nullptr));
  // A list already there is the caller's and stays as it was.
  fc::NetworkInfo* list = nullptr;
  ASSERT_EQ(0, fc::GetAvailableNetworkInterfaces(&list));
  fc::NetworkInfo* const held = list;
  EXPECT_EQ(1, fc::GetAvailableNetworkInterfaces(&list));
  EXPECT_EQ(held, list);
  EXPECT_EQ((Entries{{"kel_a", "10.1.0.1"}}), Take(list));
  fc::FreeInterfaceList(nullptr);
}

TEST_F(InterfaceListTest, NoActiveSelectedInterfaceGivesOneAndNoList) {
  Entries entries;
  EXPECT_EQ(1, Available(&entries));
  // Up but no longer selected.
  ASSERT_EQ(0, fc::NotifyNICAdded("kel_a", "10.1.0.1", kMask));
  std::string name = "kel_a";
  ASSERT_TRUE(nl::ConfigureNetworkInterface(name, false));
  EXPECT_EQ(1, Available(&entries));
  // Selected but gone.
  ASSERT_EQ(0, fc::ConfigureApplicationOnInterface("kel_a"));
  ASSERT_EQ(0, fc::NotifyNICRemoved("kel_a"));
  EXPECT_EQ(1, Available(&entries));
  // Without a layer at all.
  ASSERT_EQ(0, fc::TerminateFrameworkCore());
  EXPECT_EQ(1, Available(&entries));
}

TEST_F(InterfaceListTest, ListsTheActiveSelectedInTheOrderTheyCame) {
  ASSERT_EQ(0, fc::NotifyNICAdded("kel_b", "10.2.0.1", kMask));
  ASSERT_EQ(0, fc::NotifyNICAdded("kel_a", "10.1.0.1", kMask));
  ASSERT_EQ(0, fc::NotifyNICAdded("kel_c", "10.3.0.1", kMask));
  Entries entries;
  ASSERT_EQ(0, Available(&entries));
  EXPECT_EQ((Entries{{"kel_b", "10.2.0.1"}, {"kel_a", "10.1.0.1"}, {"kel_c", "10.3.0.1"}}),
            entries);

  ASSERT_EQ(0, fc::NotifyNICRemoved("kel_a"));
  std::string name = "kel_c";
  ASSERT_TRUE(nl::ConfigureNetworkInterface(name, false));
  ASSERT_EQ(0, Available(&entries));
  EXPECT_EQ((Entries{{"kel_b", "10.2.0.1"}}), entries);

  // Selecting them all again brings back each one that is up.
  ASSERT_EQ(0, fc::ConfigureApplicationOnAllInterfaces());
  ASSERT_EQ(0, Available(&entries));
  EXPECT_EQ((Entries{{"kel_b", "10.2.0.1"}, {"kel_c", "10.3.0.1"}}), entries);
}

TEST_F(InterfaceListTest, ForwardingPassesTheLayersResultsThrough) {
  EXPECT_EQ(1, fc::NotifyNICAdded("", "10.1.0.1", kMask));
  EXPECT_EQ(1, fc::NotifyNICAdded("kel_a", "", kMask));
  EXPECT_EQ(1, fc::NotifyNICRemoved(""));
  EXPECT_EQ(0, fc::NotifyNICRemoved("kel_unknown"));
  EXPECT_EQ(0, fc::ConfigureApplicationOnInterface(nullptr));
  Entries entries;
  EXPECT_EQ(1, Available(&entries));
}

}  // namespace
