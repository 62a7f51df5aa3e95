// The interface list on its own: reports, selection, lookups and the
// delivery of events to listeners.
#include "network/detail/network_interface.h"

#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "tests/network/layer_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::EventRecorder;
using kel_test::Heard;
using kel_test::HeardEvent;
using kel_test::kWaitLimit;
using kel_test::ScopedRegistration;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace nl = kel_upnp::network_layer;
using nl::NIC_ADDED;
using nl::NIC_IPCHANGED;
using nl::NIC_REMOVED;

const char kMask[] = "255.255.255.0";

// Flattens each entry to "name address" and keeps the order, so that a matcher can check content
// and order in one go.
std::vector<std::string> Names(const std::vector<nl::NetInfo>& interfaces) {
  std::vector<std::string> out;
  for (const nl::NetInfo& nic : interfaces) out.push_back(nic.interface_name + " " + nic.ip_address);
  return out;
}

// Works on the interface list without initialising the rest of the layer. GetInstance creates the
// list before each test and DestroyInstance takes it down after, so interfaces, selection and
// listener ids start afresh every time. One test destroys the list itself, and TearDown then calls
// DestroyInstance with no list left.
class InterfaceListTest : public ::testing::Test {
 protected:
  void SetUp() override { list_ = nl::NetworkInterface::GetInstance(); }
  void TearDown() override { nl::NetworkInterface::DestroyInstance(); }

  // Interfaces that are both up and selected. Available below gives those that are up, whatever
  // the selection.
  std::vector<std::string> Active() {
    std::vector<nl::NetInfo> out;
    list_->GetActiveSelectedNetworkInterfaces(&out);
    return Names(out);
  }
  std::vector<std::string> Available() {
    std::vector<nl::NetInfo> out;
    list_->ScanNetworkInterface(&out);
    return Names(out);
  }

  // Cleared at each call; it outlives the notification threads.
  kel_test::LogCapture& Log() {
    // There is one capture for the whole test, so a second call also wipes what an earlier
    // reference would still show.
    log_.Clear();
    return log_;
  }

  // Borrowed, not owned: it dangles once DestroyInstance has run.
  nl::NetworkInterface* list_ = nullptr;

 private:
  // Being a member, it is destroyed only after TearDown, and so after the list has been destroyed.
  kel_test::LogCapture log_;
};

TEST_F(InterfaceListTest, AReportedInterfaceIsSelectedAndHeardOnANotificationThread) {
  // Starts as true, so the check at the end fails unless the callback has really run on another
  // thread.
  std::atomic<bool> on_caller_thread{true};
  const std::thread::id caller = std::this_thread::get_id();
  EventRecorder recorder([&](const std::string&, nl::NicEvent) {
    on_caller_thread = std::this_thread::get_id() == caller;
  });
  // Declared after the recorder and therefore destroyed before it, so the registration ends while
  // the listener it points to still exists. The other tests keep the same order.
  ScopedRegistration registration(&recorder);

  EXPECT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.10", kMask));
  // The list has changed by the time the report returns, so it can be read at once. Only the event
  // comes later and has to be waited for.
  EXPECT_THAT(Active(), ElementsAre("wlan0 192.168.1.10"));
  EXPECT_THAT(list_->GetSelectedNetworkInterfaces(), ElementsAre("wlan0"));
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_THAT(recorder.Events(), ElementsAre(Heard("wlan0", NIC_ADDED)));
  EXPECT_FALSE(on_caller_thread);
}

TEST_F(InterfaceListTest, EmptyArgumentsAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    const char* ip;
    const char* mask;
  };
  // Each row leaves exactly one argument empty, so every one of the three checks is needed to
  // pass.
  const Case cases[] = {{"", "192.168.1.10", kMask}, {"wlan0", "", kMask}, {"wlan0", "192.168.1.10", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "|" + c.ip + "|" + c.mask);
    kel_test::LogCapture& log = Log();
    EXPECT_EQ(1, nl::NotifyNICAdded(c.name, c.ip, c.mask));
    EXPECT_TRUE(log.Contains("Invalid Params!!!"));
  }
  kel_test::LogCapture& log = Log();
  EXPECT_EQ(1, nl::NotifyNICRemoved(""));
  EXPECT_TRUE(log.Contains("Invalid Params!!!"));
  EXPECT_EQ(1, list_->SelectNetworkInterface(""));
  EXPECT_TRUE(log.Contains("Invalid param!!!"));
  // A refused report must leave neither an interface nor a selected name behind.
  EXPECT_THAT(Available(), IsEmpty());
  EXPECT_THAT(list_->GetSelectedNetworkInterfaces(), IsEmpty());
}

TEST_F(InterfaceListTest, EveryEventReachesEachListenerInTheOrderItWasRaised) {
  // Two listeners, one of them slow, and several threads changing the
  // interfaces at once: each listener hears one and the same sequence, and
  // per interface it alternates ADDED and REMOVED.
  EventRecorder quick;
  EventRecorder slow([](const std::string&, nl::NicEvent) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  ScopedRegistration quick_registration(&quick);
  ScopedRegistration slow_registration(&slow);

  const int kRounds = 40;
  std::vector<std::thread> threads;
  for (const char* name : {"wlan0", "eth0", "p2p0"}) {
    // Two threads report and remove the same name against each other. Many calls then find the
    // interface already added or already removed and must raise nothing, or the alternation
    // checked below would break.
    for (int twin = 0; twin < 2; ++twin) {
      threads.emplace_back([name, kRounds] {
        for (int i = 0; i < kRounds; ++i) {
          nl::NotifyNICAdded(name, "192.168.7.1", kMask);
          nl::NotifyNICRemoved(name);
        }
      });
    }
  }
  // Selection changes raise events too: unselecting an interface that is up is heard as REMOVED,
  // selecting it again as ADDED. For wlan0 they must fall into one alternating sequence with the
  // reports of the other threads.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      nl::NetworkInterface::GetInstance()->UnselectNetworkInterface("wlan0");
      nl::NetworkInterface::GetInstance()->SelectNetworkInterface("wlan0");
    }
  });
  for (std::thread& thread : threads) thread.join();
  // A last event marks the end of both sequences.
  ASSERT_EQ(0, nl::NotifyNICAdded("end", "192.168.9.1", kMask));
  // The worker threads are joined and deliveries keep their order, so a listener that has heard
  // "end" has heard everything before it. The sequences are complete and can be compared without
  // sleeping.
  ASSERT_TRUE(quick.WaitFor(Heard("end", NIC_ADDED)));
  ASSERT_TRUE(slow.WaitFor(Heard("end", NIC_ADDED)));

  const std::vector<HeardEvent> heard = quick.Events();
  // Compares the order across all interfaces, which is stricter than the check per interface
  // below.
  EXPECT_EQ(heard, slow.Events());
  std::map<std::string, nl::NicEvent> last;
  for (const HeardEvent& event : heard) {
    auto previous = last.find(event.name);
    // A name not heard before must begin with ADDED, and after that each event must be the
    // opposite of the last one for the same name. For wlan0 ADDED, eth0 ADDED, wlan0 REMOVED
    // passes, while a second wlan0 ADDED in third place fails.
    const nl::NicEvent expected =
        previous == last.end() || previous->second == NIC_REMOVED ? NIC_ADDED : NIC_REMOVED;
    ASSERT_EQ(expected, event.event) << event;
    last[event.name] = event.event;
  }
}

TEST_F(InterfaceListTest, AKnownNameKeepsItsAddressAndRaisesNothing) {
  EventRecorder recorder;
  ScopedRegistration registration(&recorder);
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.10", kMask));
  kel_test::LogCapture& log = Log();
  // The repeated report succeeds but is ignored, new address included. To change an address the
  // interface has to be removed and reported again.
  EXPECT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.99", kMask));
  EXPECT_TRUE(log.Contains("Interface [wlan0] is already added!!"));
  EXPECT_THAT(Available(), ElementsAre("wlan0 192.168.1.10"));

  // Serves as a marker: events arrive in order, so hearing eth0 second proves that the repeated
  // wlan0 report raised nothing, without waiting for an event that should not come.
  ASSERT_EQ(0, nl::NotifyNICAdded("eth0", "10.0.0.1", kMask));
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_THAT(recorder.Events(), ElementsAre(Heard("wlan0", NIC_ADDED), Heard("eth0", NIC_ADDED)));
}

TEST_F(InterfaceListTest, RemovalKeepsTheSelectionSoTheInterfaceReturns) {
  EventRecorder recorder;
  ScopedRegistration registration(&recorder);
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.10", kMask));
  EXPECT_EQ(0, nl::NotifyNICRemoved("wlan0"));
  EXPECT_THAT(Available(), IsEmpty());
  // The selection is kept by name and does not depend on the interface being up.
  EXPECT_THAT(list_->GetSelectedNetworkInterfaces(), ElementsAre("wlan0"));
  {
    kel_test::LogCapture& log = Log();
    // Removing what is not there counts as success and raises no event. The sequence below would
    // otherwise hold more than one REMOVED.
    EXPECT_EQ(0, nl::NotifyNICRemoved("wlan0"));
    EXPECT_EQ(0, nl::NotifyNICRemoved("eth7"));
    EXPECT_TRUE(log.Contains("Interface [eth7] is already removed!!"));
  }
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.11", kMask));
  ASSERT_TRUE(recorder.WaitForCount(3));
  EXPECT_THAT(recorder.Events(), ElementsAre(Heard("wlan0", NIC_ADDED), Heard("wlan0", NIC_REMOVED),
                                             Heard("wlan0", NIC_ADDED)));
  // Active again at once and with the new address, without another selection.
  EXPECT_THAT(Active(), ElementsAre("wlan0 192.168.1.11"));
}

// An event is raised only when an interface enters or leaves the state of being both up and
// selected. wlan0 is reported, unselected and selected again, which makes three events. Selecting
// it twice adds none, and eth0, selected while down, gives the fourth when it is reported.
TEST_F(InterfaceListTest, SelectionEntersAndLeavesTheActiveState) {
  EventRecorder recorder;
  ScopedRegistration registration(&recorder);
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.10", kMask));
  std::string wlan0 = "wlan0";
  std::string eth0 = "eth0";
  EXPECT_TRUE(nl::ConfigureNetworkInterface(wlan0, false));
  EXPECT_THAT(Active(), IsEmpty());
  EXPECT_TRUE(nl::ConfigureNetworkInterface(eth0, false));  // not selected: nothing
  {
    kel_test::LogCapture& log = Log();
    EXPECT_TRUE(nl::ConfigureNetworkInterface(wlan0, true));
    EXPECT_TRUE(nl::ConfigureNetworkInterface(wlan0, true));
    EXPECT_TRUE(log.Contains("NetworkInterface is already selected"));
  }
  // Selected before it is up: heard when it comes.
  EXPECT_TRUE(nl::ConfigureNetworkInterface(eth0, true));
  ASSERT_EQ(0, nl::NotifyNICAdded("eth0", "10.0.0.1", kMask));
  ASSERT_TRUE(recorder.WaitForCount(4));
  EXPECT_THAT(recorder.Events(),
              ElementsAre(Heard("wlan0", NIC_ADDED), Heard("wlan0", NIC_REMOVED),
                          Heard("wlan0", NIC_ADDED), Heard("eth0", NIC_ADDED)));
  // Reporting an interface selects it, but eth0 was already selected and must not appear twice.
  EXPECT_THAT(list_->GetSelectedNetworkInterfaces(), ElementsAre("wlan0", "eth0"));
}

TEST_F(InterfaceListTest, ListenerIdsCountFromZeroAndANullListenerTakesNone) {
  EventRecorder first;
  EventRecorder second;
  // A value no registration here hands out, so the checks show that the argument was really
  // written.
  int id = 99;
  EXPECT_EQ(0, nl::RegisterNetworkEventListener(&first, id));
  EXPECT_EQ(0, id);
  // The refusal sets the id to -1 and uses up no number: the next listener gets 1, not 2.
  EXPECT_EQ(2007, nl::RegisterNetworkEventListener(nullptr, id));
  EXPECT_EQ(-1, id);
  EXPECT_EQ(0, nl::RegisterNetworkEventListener(&second, id));
  EXPECT_EQ(1, id);
  nl::UnRegisterEventListener(0);
  nl::UnRegisterEventListener(1);
  nl::UnRegisterEventListener(7);  // unknown: nothing
  kel_test::LogCapture& log = Log();
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.10", kMask));
  // Both listeners are gone, so the report finds nobody to tell but still succeeds.
  EXPECT_TRUE(log.Contains("event listener vector is empty!!"));
}

TEST_F(InterfaceListTest, AListenerMayUseTheListAndLeaveFromInsideItsCall) {
  // Lookups, a selection (which raises an event of its own) and the
  // listener's own removal, all from inside its call.
  std::vector<std::string> seen_active;
  // Filled in by the registration further down, before the first report, so the callback finds the
  // real id when it runs.
  int own_id = -1;
  EventRecorder recorder([&](const std::string& name, nl::NicEvent) {
    // Lets the eth0 events pass. The actions below must run once, and the selection among them
    // raises an eth0 event itself.
    if (name != "wlan0") return;
    std::vector<nl::NetInfo> active;
    nl::GetActiveSelectedNetworkInterfaces(&active);
    seen_active = Names(active);
    nl::NetInfo info;
    EXPECT_EQ(0, nl::GetNetworkInterface("wlan0", info));
    std::string other = "eth0";
    nl::ConfigureNetworkInterface(other, true);
    // Removal normally waits for a call in flight. Here that call is its own caller, so waiting
    // would never end, and the removal has to return at once.
    nl::UnRegisterEventListener(own_id);
  });
  ASSERT_EQ(0, nl::RegisterNetworkEventListener(&recorder, own_id));
  EventRecorder witness;
  ScopedRegistration registration(&witness);
  ASSERT_EQ(0, nl::NotifyNICAdded("eth0", "10.0.0.1", kMask));
  std::string eth0 = "eth0";
  // Leaves eth0 up but unselected, so that selecting it from inside the callback raises an event.
  nl::ConfigureNetworkInterface(eth0, false);
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.10", kMask));

  // The fourth event is the one raised from inside the recorder's call. The witness is still
  // registered and hears it, while the recorder had left by then.
  ASSERT_TRUE(witness.WaitForCount(4));
  ASSERT_TRUE(recorder.WaitForCount(3));
  EXPECT_THAT(witness.Events(), ElementsAre(Heard("eth0", NIC_ADDED), Heard("eth0", NIC_REMOVED),
                                            Heard("wlan0", NIC_ADDED), Heard("eth0", NIC_ADDED)));
  // The recorder heard up to its own removal, and nothing after.
  EXPECT_THAT(recorder.Events(), ElementsAre(Heard("eth0", NIC_ADDED), Heard("eth0", NIC_REMOVED),
                                             Heard("wlan0", NIC_ADDED)));
  // The lookup ran before the selection in the same call, so eth0 is not in it.
  EXPECT_THAT(seen_active, ElementsAre("wlan0 192.168.1.10"));
}

TEST_F(InterfaceListTest, RemovingAListenerWaitsForItsCallInFlight) {
  kel_test::Gate gate;
  std::atomic<bool> call_finished{false};
  // The gate holds the notification thread inside the call. The flag is set only after the gate
  // has let it pass, so a removal that returned too early would read false.
  EventRecorder recorder([&](const std::string&, nl::NicEvent) {
    gate.Enter();
    call_finished = true;
  });
  int id = -1;
  ASSERT_EQ(0, nl::RegisterNetworkEventListener(&recorder, id));
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.10", kMask));
  ASSERT_TRUE(gate.WaitEntered(1));

  std::atomic<bool> finished_when_removed{false};
  std::thread remover([&] {
    nl::UnRegisterEventListener(id);
    // Sampled right after the removal returns, which is the moment from which an owner may destroy
    // its listener.
    finished_when_removed = call_finished.load();
  });
  // The gate may open only once the removal is under way. Opened earlier, the call could finish
  // first and the test would pass without any waiting.
  EXPECT_TRUE(kel_test::WaitUntil(
      [] { return nl::NetworkInterface::GetInstance()->RemovalsUnderWay() == 1; }));
  gate.Open();
  remover.join();
  EXPECT_TRUE(finished_when_removed);

  // Gone: the next event is not delivered to it.
  EventRecorder witness;
  // The witness tells when the next event has been delivered, so the count of the recorder can be
  // checked without a sleep.
  ScopedRegistration registration(&witness);
  ASSERT_EQ(0, nl::NotifyNICRemoved("wlan0"));
  ASSERT_TRUE(witness.WaitForCount(1));
  EXPECT_EQ(1u, recorder.Events().size());
}

TEST_F(InterfaceListTest, LookupsByNameAndAddress) {
  nl::NetInfo info;
  {
    kel_test::LogCapture& log = Log();
    // An empty list and an address that is not in the list give the same code, and only the
    // message tells them apart.
    EXPECT_EQ(1, nl::GetNetworkInterfaceByIP("10.0.0.1", info));
    EXPECT_TRUE(log.Contains("available_net_interfaces_ empty!"));
  }
  ASSERT_EQ(0, nl::NotifyNICAdded("wlan0", "192.168.1.10", kMask));
  ASSERT_EQ(0, nl::NotifyNICAdded("eth0", "10.0.0.1", "255.0.0.0"));
  {
    kel_test::LogCapture& log = Log();
    EXPECT_EQ(1, nl::GetNetworkInterfaceByIP("", info));
    EXPECT_TRUE(log.Contains("local ip address empty!"));
    EXPECT_EQ(1, nl::GetNetworkInterfaceByIP("10.9.9.9", info));
    EXPECT_TRUE(log.Contains("No info for local ip 10.9.9.9!"));
  }
  EXPECT_EQ(0, nl::GetNetworkInterfaceByIP("10.0.0.1", info));
  EXPECT_EQ("eth0", info.interface_name);
  EXPECT_EQ("255.0.0.0", info.subnet_mask);
  EXPECT_EQ(0, nl::GetNetworkInterface("wlan0", info));
  EXPECT_EQ("192.168.1.10", info.ip_address);
  EXPECT_EQ(1, nl::GetNetworkInterface("", info));
  EXPECT_EQ(1, nl::GetNetworkInterface("p2p0", info));

  // The active list is appended to; the available one replaces.
  std::vector<nl::NetInfo> out{nl::NetInfo{"kept", "1.1.1.1", kMask}};
  nl::GetActiveSelectedNetworkInterfaces(&out);
  EXPECT_THAT(Names(out), ElementsAre("kept 1.1.1.1", "wlan0 192.168.1.10", "eth0 10.0.0.1"));
  // The same vector is passed again, so the entry "kept" and the copies added before must be gone.
  nl::GetNetworkInterfaces(&out);
  EXPECT_THAT(Names(out), ElementsAre("wlan0 192.168.1.10", "eth0 10.0.0.1"));
}

TEST_F(InterfaceListTest, DestroyingTheListDropsQueuedDeliveries) {
  kel_test::Gate gate;
  EventRecorder recorder([&](const std::string&, nl::NicEvent) { gate.Enter(); });
  int id = -1;
  // Registered by hand, since the list is destroyed in the middle of the test and nothing is left
  // to unregister from afterwards.
  ASSERT_EQ(0, nl::RegisterNetworkEventListener(&recorder, id));
  // Ten rounds raise twenty events. The first delivery blocks in the gate, so the rest pile up
  // behind it.
  for (int i = 0; i < 10; ++i) {
    nl::NotifyNICAdded("wlan0", "192.168.1.10", kMask);
    nl::NotifyNICRemoved("wlan0");
  }
  ASSERT_TRUE(gate.WaitEntered(1));
  // Alive until the gate opens: its destruction waits for the call in flight.
  nl::NetworkInterface* const list = nl::NetworkInterface::GetInstance();
  // DestroyInstance blocks this thread until the call in flight ends, so another thread has to
  // open the gate. It waits until the list has stopped delivering. Opened sooner, the gate would
  // let queued events through and all twenty might be heard.
  std::thread opener([&] {
    EXPECT_TRUE(kel_test::WaitUntil([&] { return list->DeliveriesStopped(); }));
    gate.Open();
  });
  nl::NetworkInterface::DestroyInstance();
  opener.join();
  // Fewer than twenty, since what was still queued is dropped. How many were heard is left open.
  EXPECT_LT(recorder.Events().size(), 20u);
}

// Starting and stopping may both be repeated: the second call succeeds, changes nothing and only
// logs.
TEST_F(InterfaceListTest, TheMonitorStartsAndStopsOnce) {
  kel_test::LogCapture& log = Log();
  EXPECT_EQ(0, nl::TerminateNetworkMonitor());
  EXPECT_TRUE(log.Contains("Already stopped monitoring network"));
  EXPECT_EQ(0, nl::InitializeNetworkMonitor());
  EXPECT_EQ(0, nl::InitializeNetworkMonitor());
  EXPECT_TRUE(log.Contains("Already monitoring network"));
  EXPECT_EQ(0, nl::TerminateNetworkMonitor());
  // The same message was captured at the start of the test and would satisfy the last check by
  // itself.
  log.Clear();
  EXPECT_EQ(0, nl::TerminateNetworkMonitor());
  EXPECT_TRUE(log.Contains("Already stopped monitoring network"));
}

}  // namespace
