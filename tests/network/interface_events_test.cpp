// Interface events end to end on the network test bed: what the server
// manager and the listeners make of each, the monitor's own findings, and
// storms of events concurrent with configuration.
#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <thread>

#include "network/detail/network_interface.h"
#include "network/detail/server_manager.h"
#include "network/detail/server_notify.h"
#include "tests/network/layer_test_support.h"
#include "tests/support/host_features.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::EventRecorder;
using kel_test::Exchange;
using kel_test::Fetch;
using kel_test::Heard;
using kel_test::HeardEvent;
using kel_test::kMask;
using kel_test::ScopedRegistration;
using kel_test::Search;
using kel_test::TcpEntries;
using kel_test::UdpEntries;
using kel_upnp::network_layer::HTTP_SERVER_PORT;
using kel_upnp::network_layer::SSDP_MULTICAST_GROUP;
using kel_upnp::network_layer::SSDP_PORT;
using kel_upnp::network_layer::UNICAST_UDP_PORT;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace nl = kel_upnp::network_layer;
using nl::NIC_ADDED;
using nl::NIC_IPCHANGED;
using nl::NIC_REMOVED;

// The helpers assert inside void functions, so a failure only leaves the helper and the calling
// test runs on. A caller that depends on the outcome has to ask HasFatalFailure() afterwards.
class InterfaceEventsTest : public kel_test::LayerTest {
 public:
  void AddAt(const std::string& ip) { ASSERT_EQ(0, nl::NotifyNICAdded("kel_a", ip, kMask)); }
  void Remove(const std::string& name) { ASSERT_EQ(0, nl::NotifyNICRemoved(name)); }
  void Select(std::string name, bool on) { ASSERT_TRUE(nl::ConfigureNetworkInterface(name, on)); }
  // Runs the monitor just for the length of one address change. The recorder must be registered
  // before the call: hearing NIC_IPCHANGED is what shows that the change has been handled, and
  // only then may the monitor be stopped.
  void ChangeAddressUnderTheMonitor(EventRecorder& recorder) {
    ASSERT_EQ(0, nl::InitializeNetworkMonitor());
    ASSERT_TRUE(bed().ReplaceAddress("kel_a", "10.1.0.9/24"));
    ASSERT_TRUE(recorder.WaitFor(Heard("kel_a", NIC_IPCHANGED)));
    ASSERT_EQ(0, nl::TerminateNetworkMonitor());
  }
  // Fetches from each TCP endpoint the server manager lists, so an endpoint that is listed but
  // does not answer fails the test. Every name other than kel_a is tried from peer b, so this
  // suits only tests in which kel_a and kel_b are the configured interfaces. An empty list passes,
  // so callers compare TcpEntries() as well.
  void ExpectEveryEndpointServed() {
    std::list<boost::shared_ptr<nl::IpInfo>> entries;
    nl::GetConfiguredTcpPorts(entries);
    for (const boost::shared_ptr<nl::IpInfo>& entry : entries) {
      const kel_test::Peer& peer = entry->interface_name == "kel_a" ? bed().a() : bed().b();
      const Exchange exchange = Fetch(peer, entry->ip_address, entry->port);
      EXPECT_EQ(kServed, exchange.reply) << entry->ip_address << ":" << entry->port;
    }
  }

  using kel_test::LayerTest::AddA;
  using kel_test::LayerTest::AddB;
};

// One scenario of the table. The expectations cover only what the steps themselves cause, since
// the test adds the share of the closing kel_b. For "remove" that makes three events, two of kel_a
// and one of kel_b, and kel_b's endpoint alone.
struct EventRow {
  const char* name;
  // The recorder passed in is the first of the two listeners. A row that starts the monitor needs
  // it to wait for a finding that comes from another thread.
  std::function<void(InterfaceEventsTest&, EventRecorder&)> steps;
  std::vector<HeardEvent> heard;  // before the closing kel_b:ADDED
  std::vector<std::string> tcp;   // before kel_b's endpoint
};

class InterfaceEventTable : public InterfaceEventsTest,
                            public ::testing::WithParamInterface<EventRow> {};

TEST_P(InterfaceEventTable, GivesTheServerAndListenerReactionsInOrder) {
  const EventRow& row = GetParam();
  // The ports are configured before the steps, so the endpoints checked at the end come from the
  // reactions to the events and not from a later configuration call.
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));

  // Declared before the registrations that hold their addresses: destruction runs in reverse, so
  // each registration ends while its recorder still exists.
  EventRecorder first;
  EventRecorder second;
  ScopedRegistration first_registration(&first);
  ScopedRegistration second_registration(&second);

  row.steps(*this, first);
  // A failed step would otherwise be followed by waits and mismatches that hide the real cause.
  if (HasFatalFailure()) return;
  AddB();  // the last event: everything raised before it has been heard
  std::vector<HeardEvent> heard = row.heard;
  heard.push_back(Heard("kel_b", NIC_ADDED));
  ASSERT_TRUE(first.WaitFor(heard.back()));
  ASSERT_TRUE(second.WaitFor(heard.back()));
  EXPECT_THAT(first.Events(), ElementsAreArray(heard));
  EXPECT_THAT(second.Events(), ElementsAreArray(heard));

  std::vector<std::string> tcp = row.tcp;
  tcp.push_back("kel_b 10.2.0.1:8387/8387");
  EXPECT_THAT(TcpEntries(), ElementsAreArray(tcp));
  // UDP is compared by number only: each interface has one server of either kind, so for "add"
  // both lists hold two entries, kel_a and kel_b.
  EXPECT_EQ(tcp.size(), UdpEntries().size());
  ExpectEveryEndpointServed();
}

const char kAEndpoint[] = "kel_a 10.1.0.1:8387/8387";

// Rows in which an event changes nothing expect it to go unheard. Adding a known name again or
// removing an unknown one leaves the same single ADDED and the same endpoint as the plain "add"
// row.
INSTANTIATE_TEST_SUITE_P(
    Rows, InterfaceEventTable,
    ::testing::Values(
        EventRow{"add", [](InterfaceEventsTest& t, EventRecorder&) { t.AddA(); },
                 {Heard("kel_a", NIC_ADDED)}, {kAEndpoint}},
        EventRow{"add_again",
                 [](InterfaceEventsTest& t, EventRecorder&) {
                   t.AddA();
                   t.AddA();
                   t.AddAt("10.1.0.9");  // a known name keeps its address
                 },
                 {Heard("kel_a", NIC_ADDED)}, {kAEndpoint}},
        EventRow{"remove",
                 [](InterfaceEventsTest& t, EventRecorder&) {
                   t.AddA();
                   t.Remove("kel_a");
                 },
                 {Heard("kel_a", NIC_ADDED), Heard("kel_a", NIC_REMOVED)}, {}},
        EventRow{"remove_unknown",
                 [](InterfaceEventsTest& t, EventRecorder&) {
                   t.AddA();
                   // Remove() asserts a result of 0, so an unknown name counts as success although
                   // no listener hears of it.
                   t.Remove("kel_x");
                 },
                 {Heard("kel_a", NIC_ADDED)}, {kAEndpoint}},
        EventRow{"remove_and_add",
                 [](InterfaceEventsTest& t, EventRecorder&) {
                   t.AddA();
                   t.Remove("kel_a");
                   t.AddA();
                 },
                 {Heard("kel_a", NIC_ADDED), Heard("kel_a", NIC_REMOVED), Heard("kel_a", NIC_ADDED)},
                 {kAEndpoint}},
        EventRow{"unselect_and_select",
                 [](InterfaceEventsTest& t, EventRecorder&) {
                   t.AddA();
                   // Listeners cannot tell a change of selection from the interface going and
                   // coming back: the three events are the same as in "remove_and_add".
                   t.Select("kel_a", false);
                   t.Select("kel_a", true);
                 },
                 {Heard("kel_a", NIC_ADDED), Heard("kel_a", NIC_REMOVED), Heard("kel_a", NIC_ADDED)},
                 {kAEndpoint}},
        EventRow{"address_change",
                 [](InterfaceEventsTest& t, EventRecorder& recorder) {
                   t.AddA();
                   // A new address is heard as REMOVED and then IPCHANGED, with no second ADDED.
                   // The monitor has been stopped again when this returns, so no later pass can
                   // put events of its own between these and the closing one.
                   t.ChangeAddressUnderTheMonitor(recorder);
                 },
                 {Heard("kel_a", NIC_ADDED), Heard("kel_a", NIC_REMOVED),
                  Heard("kel_a", NIC_IPCHANGED)},
                 {"kel_a 10.1.0.9:8387/8387"}}),
    [](const ::testing::TestParamInfo<EventRow>& info) { return std::string(info.param.name); });

TEST_F(InterfaceEventsTest, TheMonitorRebindsTheServersOfAnInterfaceWhoseAddressChanged) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ConfigureAsAtStartUp();
  EventRecorder recorder;
  ScopedRegistration registration(&recorder);
  AddA();
  // kel_a is added by hand before the monitor starts, so the monitor meets an interface that is
  // already known. The exact list of events below then also shows that its passes raise no second
  // ADDED.
  ASSERT_EQ(0, nl::InitializeNetworkMonitor());
  ASSERT_TRUE(bed().ReplaceAddress("kel_a", "10.1.0.9/24"));
  ASSERT_TRUE(recorder.WaitFor(Heard("kel_a", NIC_IPCHANGED)));

  // The events are checked for their spacing as well as their order: IPCHANGED has to follow
  // REMOVED by at least the address change pause, less 100 ms of tolerance.
  const std::vector<HeardEvent> heard = recorder.Events();
  ASSERT_THAT(heard, ElementsAre(Heard("kel_a", NIC_ADDED), Heard("kel_a", NIC_REMOVED),
                                 Heard("kel_a", NIC_IPCHANGED)));
  // Heard, not raised: the REMOVED delivery may lag its raise by a little.
  EXPECT_GE(heard[2].when - heard[1].when, nl::kAddressChangePause - std::chrono::milliseconds(100));
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_a 10.1.0.9:8387/8387"));
  EXPECT_THAT(UdpEntries(), ElementsAre("kel_a 10.1.0.9:4842/4842"));
  EXPECT_EQ(kServed, Fetch(bed().a(), "10.1.0.9", HTTP_SERVER_PORT).reply);
  // The port lists say nothing about multicast, so a search is sent to the group from the peer.
  // The local address it is delivered with must be the new one, which shows that the multicast
  // server was rebound too.
  std::unique_ptr<kel_test::UdpSocket> sender = bed().a().OpenUdp();
  ASSERT_TRUE(sender && sender->SendTo(SSDP_MULTICAST_GROUP, SSDP_PORT, Search("rebound")));
  ASSERT_TRUE(datagrams_->WaitFor("rebound"));
  kel_test::Delivered got;
  ASSERT_TRUE(datagrams_->WaitFor("rebound", &got));
  EXPECT_EQ("10.1.0.9", got.my_ip);

  // Stopping has to finish within 2.5 seconds, whatever the monitor is waiting for at that moment.
  const auto before_stop = std::chrono::steady_clock::now();
  ASSERT_EQ(0, nl::TerminateNetworkMonitor());
  EXPECT_LT(std::chrono::steady_clock::now() - before_stop, std::chrono::milliseconds(2500));
}

// A replaced server holds itself until its aborted accept or receive
// completes. Once the threads have ended, as under load they may before that
// completion runs, it never does: the manager lets go of it in their place.
TEST_F(InterfaceEventsTest, ServersReplacedOnAnAddressChangeAreFreedWhenTheirThreadsEndedFirst) {
  // All counts are taken relative to this one, as other ServerNotify objects may exist already.
  const int before = nl::ServerNotify::Live();
  // Ending the threads first turns an order that is rare under load into a certain one: no
  // completion can run any more. Servers can still be created and listed afterwards, but they do
  // not serve, so this test fetches nothing.
  servers_->StopServerThreads();
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));
  AddA();
  // One TCP and one UDP server for kel_a. The address change creates a replacement for each, which
  // makes the four counted further down.
  EXPECT_EQ(before + 2, nl::ServerNotify::Live());
  EventRecorder recorder;
  ScopedRegistration registration(&recorder);
  ChangeAddressUnderTheMonitor(recorder);
  if (HasFatalFailure()) return;
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_a 10.1.0.9:8387/8387"));
  EXPECT_EQ(before + 4, nl::ServerNotify::Live());  // the old two wait for their completions

  // Destroying the manager must release the current pair and the replaced pair alike. If the
  // replaced servers went on holding themselves, the count would stay two above the start.
  nl::ServerManager::DestroyInstance();
  EXPECT_EQ(before, nl::ServerNotify::Live());
}

TEST_F(InterfaceEventsTest, ASecondaryAddressIsNoAddressChange) {
  // The short first value makes the monitor's findings come quickly, while the pause on an address
  // change keeps its usual length.
  interfaces_->SetMonitorTiming(std::chrono::milliseconds(50), nl::kAddressChangePause);
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  ASSERT_TRUE(nl::ConfigureOnAllNetworkInterfaces(true));
  EventRecorder recorder;
  ScopedRegistration registration(&recorder);
  ASSERT_EQ(0, nl::InitializeNetworkMonitor());
  // Both interfaces must be known by their first address before the second one appears. Otherwise
  // the first pass could meet both addresses of kel_a at once, and there would be no later change
  // to judge.
  ASSERT_TRUE(recorder.WaitForCount(2));
  ASSERT_TRUE(bed().AddAddress("kel_a", "10.1.0.7/24"));
  // Two later findings of the monitor mark passes that saw both addresses.
  ASSERT_TRUE(bed().AddInterface("kel_c", "10.3.0.1/24"));
  ASSERT_TRUE(recorder.WaitFor(Heard("kel_c", NIC_ADDED)));
  // Taking kel_c down also removes its server, so the final list of endpoints holds only kel_a and
  // kel_b.
  ASSERT_TRUE(bed().SetLinkUp("kel_c", false));
  ASSERT_TRUE(recorder.WaitFor(Heard("kel_c", NIC_REMOVED)));
  ASSERT_EQ(0, nl::TerminateNetworkMonitor());

  EXPECT_THAT(recorder.Events(),
              ElementsAre(Heard("kel_a", NIC_ADDED), Heard("kel_b", NIC_ADDED),
                          Heard("kel_c", NIC_ADDED), Heard("kel_c", NIC_REMOVED)));
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_a 10.1.0.1:8387/8387", "kel_b 10.2.0.1:8387/8387"));
}

TEST_F(InterfaceEventsTest, TheMonitorFollowsLinksGoingDownAndUp) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kEthtool);
  interfaces_->SetMonitorTiming(std::chrono::milliseconds(50), nl::kAddressChangePause);
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  EventRecorder recorder;
  ScopedRegistration registration(&recorder);
  // Without configure-all the first pass learns the links and selects none.
  ASSERT_EQ(0, nl::InitializeNetworkMonitor());
  std::vector<nl::NetInfo> available;
  // Nothing is waited for here, so the first pass has to be complete when
  // InitializeNetworkMonitor() returns.
  nl::GetNetworkInterfaces(&available);
  ASSERT_EQ(2u, available.size());
  EXPECT_EQ("kel_a", available[0].interface_name);
  EXPECT_EQ("10.1.0.1", available[0].ip_address);
  EXPECT_EQ(kMask, available[0].subnet_mask);
  // Being available is not being selected: with the TCP port configured and two links known, there
  // is still no server until Select() is called.
  EXPECT_THAT(TcpEntries(), IsEmpty());

  Select("kel_b", true);
  ASSERT_TRUE(bed().SetPeerLinkUp(bed().b(), false));  // no carrier: not running
  ASSERT_TRUE(recorder.WaitFor(Heard("kel_b", NIC_REMOVED)));
  EXPECT_THAT(TcpEntries(), IsEmpty());
  // The selection outlasts the loss of carrier, so the monitor adds kel_b again without another
  // Select().
  ASSERT_TRUE(bed().SetPeerLinkUp(bed().b(), true));
  // A wait for kel_b's ADDED could be met by the one from the selection. Waiting for the third
  // event, after ADDED and REMOVED, marks the second ADDED.
  ASSERT_TRUE(recorder.WaitForCount(3));
  ASSERT_EQ(0, nl::TerminateNetworkMonitor());
  EXPECT_THAT(recorder.Events(), ElementsAre(Heard("kel_b", NIC_ADDED), Heard("kel_b", NIC_REMOVED),
                                             Heard("kel_b", NIC_ADDED)));
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_b 10.2.0.1:8387/8387"));
  EXPECT_EQ(kServed, Fetch(bed().b(), "10.2.0.1", HTTP_SERVER_PORT).reply);
}

// Four threads work at once: one per interface raises events, one changes ports and multicast
// support, and one registers and drops listeners. What is checked is the state they leave behind
// and the sequence that two lasting listeners heard.
TEST_F(InterfaceEventsTest, StormsOfEventsAndConfigurationLeaveOneServerPerInterface) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ConfigureAsAtStartUp();
  EventRecorder first;
  EventRecorder second;
  ScopedRegistration first_registration(&first);
  ScopedRegistration second_registration(&second);

  const int kRounds = 25;
  std::vector<std::thread> threads;
  // Each interface has a thread of its own, so its adds and removals keep their order while those
  // of the two interfaces mix freely. The alternation checked at the end depends on this.
  for (const kel_test::Peer* peer : {&bed().a(), &bed().b()}) {
    const std::string name = peer->link().device_name;
    const std::string ip = peer->link().device_ip;
    threads.emplace_back([name, ip, kRounds] {
      for (int i = 0; i < kRounds; ++i) {
        nl::NotifyNICAdded(name, ip, kMask);
        nl::NotifyNICRemoved(name);
      }
    });
  }
  // Each round takes away the ports it added, and multicast support is always switched back on, so
  // only the start-up configuration is left to check. With 25 rounds the multicast switch happens
  // five times, at 0, 5, 10, 15 and 20.
  threads.emplace_back([kRounds] {
    for (int i = 0; i < kRounds; ++i) {
      nl::ConfigureTCPServer(9000, true);
      nl::ConfigureUDPServer(9100, true);
      std::list<boost::shared_ptr<nl::IpInfo>> endpoints;
      nl::GetConfiguredTcpPorts(endpoints);
      nl::ServerManager::GetInstance()->GetConfiguredUdpPorts(endpoints);
      if (i % 5 == 0) {
        nl::ConfigureMulticastSupport(false);
        nl::ConfigureMulticastSupport(true);
      }
      nl::ConfigureTCPServer(9000, false);
      nl::ConfigureUDPServer(9100, false);
    }
  });
  threads.emplace_back([kRounds] {
    for (int i = 0; i < kRounds; ++i) {
      // This listener lives for a single round while events are still being raised. A delivery
      // after UnRegisterEventListener() has returned would reach a destroyed recorder.
      EventRecorder passing;
      int id = -1;
      nl::RegisterNetworkEventListener(&passing, id);
      std::vector<nl::NetInfo> active;
      nl::GetActiveSelectedNetworkInterfaces(&active);
      nl::UnRegisterEventListener(id);
    }
  });
  for (std::thread& thread : threads) thread.join();

  // Both interfaces are gone now; back once more, each gets one server of
  // every kind, on the configured ports.
  EXPECT_THAT(TcpEntries(), IsEmpty());
  // kel_b has to come second, because its ADDED is expected below as the last event of all.
  AddA();
  AddB();
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_a 10.1.0.1:8387/8387", "kel_b 10.2.0.1:8387/8387"));
  ExpectEveryEndpointServed();
  std::unique_ptr<kel_test::UdpSocket> sender = bed().a().OpenUdp();
  ASSERT_TRUE(sender && sender->SendTo(SSDP_MULTICAST_GROUP, SSDP_PORT, Search("after storm")));
  // The second search gives a duplicate of the first time to show up. A leftover multicast server
  // for kel_a would deliver "after storm" twice, and exactly one delivery is expected.
  ASSERT_TRUE(sender->SendTo(SSDP_MULTICAST_GROUP, SSDP_PORT, Search("closing")));
  // Two dispatch workers: either may be delivered first.
  ASSERT_TRUE(datagrams_->WaitFor("after storm"));
  ASSERT_TRUE(datagrams_->WaitFor("closing"));
  EXPECT_EQ(1u, datagrams_->Tagged("after storm").size());

  // Each listener heard the same sequence, alternating per interface.
  const HeardEvent last = Heard("kel_b", NIC_ADDED);
  // Two interfaces with an ADDED and a REMOVED in each of 25 rounds give 100 events, and adding
  // both once more makes 102.
  ASSERT_TRUE(first.WaitForCount(4u * kRounds + 2));
  ASSERT_TRUE(second.WaitForCount(4u * kRounds + 2));
  const std::vector<HeardEvent> heard = first.Events();
  EXPECT_EQ(heard, second.Events());
  EXPECT_EQ(last, heard.back());
  // Holds the last event of each interface. The first must be ADDED and every later one the
  // opposite of its predecessor, so a lost, doubled or swapped event shows up at its place in the
  // sequence.
  std::map<std::string, nl::NicEvent> previous;
  for (const HeardEvent& event : heard) {
    auto found = previous.find(event.name);
    // The conditional operator binds more weakly than == and ||, so ADDED is expected if there was
    // no earlier event or the last one was REMOVED, and REMOVED otherwise.
    EXPECT_EQ(found == previous.end() || found->second == NIC_REMOVED ? NIC_ADDED : NIC_REMOVED,
              event.event)
        << event;
    previous[event.name] = event.event;
  }
}

TEST_F(InterfaceEventsTest, AMulticastListenerNeedsARouteForTheGroup) {
  kel_test::LogCapture& log = Log();
  EXPECT_FALSE(nl::checkMulticastResourceAvailability("10.1.0.1"));
  EXPECT_TRUE(log.Contains("checkMulticastResourceAvailability:failed error message"));
  // The same address fails before this route exists and passes after it, so the route alone makes
  // the difference. An address the host does not have still gives false, while text that is no
  // address throws.
  ASSERT_TRUE(bed().Ip({"route", "add", "224.0.0.0/4", "dev", "kel_a"}));
  EXPECT_TRUE(nl::checkMulticastResourceAvailability("10.1.0.1"));
  EXPECT_FALSE(nl::checkMulticastResourceAvailability("10.7.7.7"));  // no such address
  EXPECT_THROW(nl::checkMulticastResourceAvailability("not an address"), boost::system::system_error);
}

}  // namespace
