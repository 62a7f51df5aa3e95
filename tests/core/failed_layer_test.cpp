// Start-up when the network layer cannot be created: what follows copes, the
// core stays uninitialised, and the next start-up runs a whole cycle. The
// test binary is linked so that the core's call of InitializeNetworkLayer
// comes here first.
#include <gtest/gtest.h>

#include <atomic>

#include "core/framework_core.h"
#include "network/detail/callback_handler.h"
#include "network/detail/client_manager.h"
#include "network/detail/network_interface.h"
#include "network/detail/server_manager.h"
#include "tests/support/net_test_bed.h"

namespace {

std::atomic<bool> g_fail_layer{false};
// Whether the failing call first builds what it can, as a layer that fails
// part-way does.
std::atomic<bool> g_fail_after_building{false};

}  // namespace

extern "C" int __real__ZN8kel_upnp13network_layer22InitializeNetworkLayerEv();
extern "C" int __wrap__ZN8kel_upnp13network_layer22InitializeNetworkLayerEv() {
  if (!g_fail_layer) return __real__ZN8kel_upnp13network_layer22InitializeNetworkLayerEv();
  if (g_fail_after_building) __real__ZN8kel_upnp13network_layer22InitializeNetworkLayerEv();
  return 1;
}

namespace {

namespace fc = kel_upnp::framework_core;
namespace nl = kel_upnp::network_layer;

class FailedLayerTest : public kel_test::NetnsNoLinksTest,
                        public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    g_fail_layer = false;
    fc::TerminateUPnP();
    fc::TerminateFrameworkCore();
    NetnsNoLinksTest::TearDown();
  }
};

TEST_P(FailedLayerTest, LaterStepsCopeAndTheNextStartUpRuns) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    g_fail_layer = true;
    g_fail_after_building = GetParam();
    EXPECT_EQ(1, fc::InitFrameworkCore("KEL_FTD"));
    // Still uninitialised: everything that needs the core is refused.
    EXPECT_EQ(101, fc::ConfigureServers(8387, 1900, 4842, true));
    EXPECT_EQ(101, fc::StartFrameworkCore());
    EXPECT_EQ(101, fc::InitializeUPnP(fc::INIT_CD_DISCOVERY_AND_CONTROL));
    EXPECT_EQ(0, fc::TerminateUPnP());
    EXPECT_EQ(101, fc::StopFrameworkCore());
    EXPECT_EQ(101, fc::TerminateFrameworkCore());
    fc::NetworkInfo* list = nullptr;
    EXPECT_EQ(1, fc::GetAvailableNetworkInterfaces(&list));
    EXPECT_EQ(nullptr, list);

    g_fail_layer = false;
    ASSERT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
    EXPECT_EQ(0, fc::ConfigureServers(0, 0, 4842, false));
    EXPECT_EQ(0, fc::StartFrameworkCore());
    EXPECT_EQ(0, fc::InitializeUPnP(fc::INIT_CD_DISCOVERY_AND_CONTROL));
    EXPECT_EQ(0, fc::NotifyNICAdded("lo", "127.0.0.1", "255.0.0.0"));
    ASSERT_EQ(0, fc::GetAvailableNetworkInterfaces(&list));
    fc::FreeInterfaceList(list);
    EXPECT_EQ(0, fc::TerminateUPnP());
    EXPECT_EQ(0, fc::StopFrameworkCore());
    EXPECT_EQ(0, fc::TerminateFrameworkCore());
    EXPECT_EQ(nullptr, nl::ServerManager::FindInstance());
    EXPECT_EQ(nullptr, nl::ClientManager::FindInstance());
    EXPECT_EQ(nullptr, nl::NetworkInterface::FindInstance());
  }
}

INSTANTIATE_TEST_SUITE_P(NothingBuiltOrPartWay, FailedLayerTest, ::testing::Bool());

}  // namespace
