// SSDP announcements against a recording stand-in of the network layer: the
// exact datagrams, their order and targets, and the schedule of the alive
// cycle through start, stop, rename, interface changes and terminate.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "discovery/cd_discovery_manager.h"
#include "discovery/cd_network_state_listener.h"
#include "discovery/ssdp_announcements.h"
#include "tests/discovery/discovery_test_support.h"
#include "tests/discovery/recording_layer.h"
#include "tests/support/log_capture.h"

namespace cdd = kel_upnp::cd_discovery;
namespace nl = kel_upnp::network_layer;
using kel_test::MaskDate;
using kel_test::SentDatagram;
using std::chrono::milliseconds;

namespace {

constexpr const char* kFts = "urn:orlavin-com:device:FileTransferServer:1";
constexpr const char* kService = "urn:orlavin-com:service:FileTransport:1";
constexpr const char* kUdn = "uuid:0c7f9a4e-1d2b-4c3a-9e8f-7a6b5c4d3e2f";
constexpr const char* kAll = "239.255.255.250";
constexpr const char* kAlt = "239.255.255.177";

std::string AliveText(const std::string& group, int max_age_s, const std::string& location,
                      const std::string& nt, const std::string& usn) {
  return "NOTIFY * HTTP/1.1\r\nHOST: " + group + ":1900\r\nCACHE-CONTROL: max-age=" +
         std::to_string(max_age_s) + "\r\nDATE: <date>\r\nLOCATION: " + location +
         "\r\nNT: " + nt +
         "\r\nNTS: ssdp:alive\r\nSERVER: PMW, UPnP/1.0, Orlavin UPnP SDK/1.0\r\nUSN: " + usn +
         "\r\n\r\n";
}

std::string ByeByeText(const std::string& group, const std::string& nt, const std::string& usn) {
  return "NOTIFY * HTTP/1.1\r\nHOST: " + group + ":1900\r\nDATE: <date>\r\nNT: " + nt +
         "\r\nNTS: ssdp:byebye\r\nUSN: " + usn + "\r\n\r\n";
}

cdd::DeviceInfo Device(const std::string& type) {
  cdd::DeviceInfo device;
  device.udn = kUdn;
  device.device_type = type;
  device.description_url = "ftd/";
  device.service_types = {kService};
  device.max_age_ms = 1800000;
  return device;
}

// The notification types and groups of the datagrams, in order.
std::vector<std::string> Order(const std::vector<SentDatagram>& sent) {
  std::vector<std::string> order;
  for (const SentDatagram& d : sent) order.push_back(d.Header("NT") + " > " + d.group);
  return order;
}

TEST(AnnouncementTextTest, EveryNotificationTypeToBothGroups) {
  kel_test::RecordingLayer layer;
  layer.AddInterface("kel_a", "10.1.0.1", 8388);
  layer.AddServer("10.9.0.1", 8387);  // its interface is down: no alive from there
  struct Case {
    std::string nt;
    std::string usn;
  };
  const std::string udn = kUdn;
  const std::vector<Case> cases = {
      {"upnp:rootdevice", udn + "::upnp:rootdevice"},
      {udn, udn},
      {kFts, udn + "::" + kFts},
      {kService, udn + "::" + kService},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nt);
    layer.Clear();
    ASSERT_EQ(1, cdd::__SendAlivePacket(c.nt, "ftd/", kUdn, 1800000, kFts));
    ASSERT_EQ(1, cdd::__SendByeByePacket(c.nt, kUdn, kFts));
    const std::vector<SentDatagram> sent = layer.Sent();
    ASSERT_EQ(4u, sent.size());
    const std::string location = "http://10.1.0.1:8388/ftd/";
    EXPECT_EQ(AliveText(kAll, 1800, location, c.nt, c.usn), MaskDate(sent[0].data));
    EXPECT_EQ(AliveText(kAlt, 1800, location, c.nt, c.usn), MaskDate(sent[1].data));
    EXPECT_EQ(ByeByeText(kAll, c.nt, c.usn), MaskDate(sent[2].data));
    EXPECT_EQ(ByeByeText(kAlt, c.nt, c.usn), MaskDate(sent[3].data));
    EXPECT_EQ(kAll, sent[0].group);
    EXPECT_EQ(kAlt, sent[1].group);
    EXPECT_EQ("10.1.0.1", sent[0].from);
    EXPECT_EQ("10.1.0.1", sent[1].from);
    // Byebye leaves from every active selected interface.
    EXPECT_EQ("0.0.0.0", sent[2].from);
    EXPECT_EQ("0.0.0.0", sent[3].from);
    for (const SentDatagram& d : sent) EXPECT_FALSE(d.Header("DATE").empty());
  }
}

TEST(AnnouncementTextTest, MaxAgeInSecondsAndEmptyTypeRefused) {
  kel_test::RecordingLayer layer;
  layer.AddInterface("kel_a", "10.1.0.1", 8387);
  ASSERT_EQ(1, cdd::__SendAlivePacket("upnp:rootdevice", "ftd/", kUdn, 10999, "urn:x:device:Y:1"));
  const std::vector<SentDatagram> sent = layer.Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("max-age=10", sent[0].Header("CACHE-CONTROL"));
  EXPECT_EQ(0, cdd::__SendAlivePacket("", "ftd/", kUdn, 10000, kFts));
  EXPECT_EQ(0, cdd::__SendByeByePacket("", kUdn, kFts));
  EXPECT_EQ(1u, layer.Count());
}

// What one pass of Device(type) sends, type by type, each to the groups.
std::vector<std::string> ExpectedPass(const std::string& type,
                                      const std::vector<std::string>& groups) {
  std::vector<std::string> order;
  for (const std::string& nt : {std::string("upnp:rootdevice"), std::string(kUdn), type,
                               std::string(kService)}) {
    for (const std::string& group : groups) order.push_back(nt + " > " + group);
  }
  return order;
}

TEST(AnnouncementTextTest, PassOrderAndGroupsPerDeviceType) {
  kel_test::RecordingLayer layer;
  layer.AddInterface("kel_a", "10.1.0.1", 8387);
  struct Case {
    std::string type;
    std::vector<std::string> groups;
  };
  const std::vector<Case> cases = {
      {kFts, {kAll, kAlt}},
      // Any version: the first 41 characters decide.
      {"urn:orlavin-com:device:FileTransferServer:2", {kAll, kAlt}},
      {"urn:orlavin-com:device:FileTransfer:1", {kAll}},
      {"urn:schemas-upnp-org:device:Basic:1", {kAll}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    layer.Clear();
    ASSERT_EQ(1, cdd::__MultiCastAlivePacket(Device(c.type), 1800000));
    EXPECT_EQ(ExpectedPass(c.type, c.groups), Order(layer.Sent()));
    layer.Clear();
    ASSERT_EQ(1, cdd::__MulticastByeByepacket(Device(c.type)));
    EXPECT_EQ(ExpectedPass(c.type, c.groups), Order(layer.Sent()));
  }
}

TEST(AnnouncementTextTest, FailedSendsGoOnAndNoServerSendsNoAlive) {
  kel_test::LogCapture log;
  kel_test::RecordingLayer layer;
  // No HTTP server: an alive pass sends nothing and still counts as sent.
  EXPECT_EQ(1, cdd::__MultiCastAlivePacket(Device(kFts), 1800000));
  EXPECT_EQ(0u, layer.Count());
  // Every send refused: each target is still tried.
  layer.AddInterface("kel_a", "10.1.0.1", 8387);
  layer.SetSendResult(2010);
  EXPECT_EQ(0, cdd::SendByeBye(Device(kFts)));
  EXPECT_EQ(16u, layer.Count());
  EXPECT_TRUE(log.Contains("SendMulticastPacket failed with error 2010"));
  // A device without a type fails at that position, in both passes.
  cdd::DeviceInfo untyped = Device("");
  layer.Clear();
  EXPECT_EQ(1, cdd::SendByeBye(untyped));
  EXPECT_EQ(4u, layer.Count());
  EXPECT_TRUE(log.Contains("__SSDPByeByePacket Failed device_type. May be Interface is down "));
}

// A registered device with X_MaxAge 2 (announced as 2 s, repeated every
// 800 ms) whose datagrams the stand-in records.
class AnnouncementScheduleTest : public kel_test::DescriptionFolderTest {
 protected:
  void SetUp() override {
    DescriptionFolderTest::SetUp();
    layer_.AddInterface("kel_a", "10.1.0.1", 8387);
    std::string text = DescriptionBytes();
    const std::string from = "<X_MaxAge>1800</X_MaxAge>";
    text.replace(text.find(from), from.size(), "<X_MaxAge>" + MaxAge() + "</X_MaxAge>");
    kel_test::WriteFileBytes(DescriptionPath(), text);
    ASSERT_EQ(0, cdd::RegisterDevice(dir(), kel_test::kDescriptionUrl, device_));
  }

  virtual std::string MaxAge() const { return "2"; }

  // The datagrams of one pass of the fixture's device, on one interface.
  static constexpr size_t kPass = 8;

  int TimerId() {
    cdd::DeviceInfo record;
    EXPECT_TRUE(kel_test::RegisteredRecord(device_.handler_id, record));
    return record.alive_timer_id;
  }

  kel_test::RecordingLayer layer_;
  cdd::RegisteredDeviceInfo device_;
};

long long Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<milliseconds>(d).count();
}

// Generous: the machine running the suite is loaded.
constexpr long long kLate = 2000;

TEST_F(AnnouncementScheduleTest, StartByeByeThenAliveBurstsOnTheCycle) {
  ASSERT_EQ(0, cdd::StartDevice(device_.udn));
  const auto started = std::chrono::steady_clock::now();
  // Two byebye passes before StartDevice returns.
  std::vector<SentDatagram> sent = layer_.Sent();
  ASSERT_EQ(2 * kPass, sent.size());
  for (const SentDatagram& d : sent) EXPECT_TRUE(d.IsByeBye()) << d.data;

  // Alive burst at ~200 and ~405 ms, the next one 800 ms after it.
  ASSERT_TRUE(layer_.WaitForCount(5 * kPass));
  sent = layer_.Sent();
  for (size_t i = 2 * kPass; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].IsAlive()) << i;
    EXPECT_EQ("max-age=2", sent[i].Header("CACHE-CONTROL"));
  }
  const auto first = sent[2 * kPass].at;
  const auto second = sent[3 * kPass].at;
  const auto third = sent[4 * kPass].at;
  EXPECT_GE(Ms(first - started), 190);
  EXPECT_LE(Ms(first - started), 200 + kLate);
  EXPECT_GE(Ms(second - first), 204);
  EXPECT_LE(Ms(second - first), 205 + kLate);
  EXPECT_GE(Ms(third - second), 795);
  EXPECT_LE(Ms(third - second), 800 + kLate);
  // A pass goes out as one run.
  EXPECT_LT(Ms(sent[3 * kPass - 1].at - first), 150);

  ASSERT_EQ(0, cdd::StopDevice(device_.udn));
  sent = layer_.Sent();
  ASSERT_GE(sent.size(), 2 * kPass);
  for (size_t i = sent.size() - 2 * kPass; i < sent.size(); ++i) EXPECT_TRUE(sent[i].IsByeBye());
}

TEST_F(AnnouncementScheduleTest, StopInTheMiddleOfABurstLeavesByeByeLast) {
  ASSERT_EQ(0, cdd::StartDevice(device_.udn));
  // The first alive pass is out; the second is 205 ms away.
  ASSERT_TRUE(layer_.WaitForCount(3 * kPass));
  ASSERT_EQ(0, cdd::StopDevice(device_.udn));
  const size_t after_stop = layer_.Count();
  std::vector<SentDatagram> sent = layer_.Sent();
  for (size_t i = after_stop - 2 * kPass; i < after_stop; ++i) EXPECT_TRUE(sent[i].IsByeBye());
  EXPECT_EQ(0u, layer_.Count() - after_stop);
  // Past the second pass and the next burst: nothing more.
  EXPECT_FALSE(layer_.WaitForCount(after_stop + 1, milliseconds(1500)));
  sent = layer_.Sent();
  EXPECT_TRUE(sent.back().IsByeBye());
}

// The next cycle is far away: whatever is sent comes from the change.
class AnnouncementQuietCycleTest : public AnnouncementScheduleTest {
 protected:
  std::string MaxAge() const override { return "1800"; }
};

TEST_F(AnnouncementQuietCycleTest, InterfaceChangesOfAStartedDevice) {
  ASSERT_EQ(0, cdd::StartDevice(device_.udn));
  ASSERT_TRUE(layer_.WaitForCount(4 * kPass));  // byebye burst, alive burst
  cdd::CDNetworkStateListener* listener = cdd::CDNetworkStateListener::GetInstance();

  // Removal, and an interface the layer does not know, send nothing.
  layer_.Clear();
  std::string name = "kel_b";
  listener->OnNetworkChanged(name, nl::NIC_REMOVED);
  listener->OnNetworkChanged(name, nl::NIC_ADDED);
  EXPECT_EQ(0u, layer_.Count());

  layer_.AddInterface("kel_b", "10.2.0.1", 8390);
  const auto changed = std::chrono::steady_clock::now();
  listener->OnNetworkChanged(name, nl::NIC_ADDED);
  std::vector<SentDatagram> sent = layer_.Sent();
  ASSERT_EQ(2 * kPass, sent.size());
  for (const SentDatagram& d : sent) {
    EXPECT_TRUE(d.IsByeBye());
    EXPECT_EQ("0.0.0.0", d.from);
  }
  // Then alive from both interfaces, the new one included.
  ASSERT_TRUE(layer_.WaitForCount(2 * kPass + 2 * kPass));
  sent = layer_.Sent();
  EXPECT_GE(Ms(sent[2 * kPass].at - changed), 190);
  bool from_new = false;
  for (size_t i = 2 * kPass; i < 4 * kPass; ++i) {
    EXPECT_TRUE(sent[i].IsAlive());
    if (sent[i].from == "10.2.0.1") {
      from_new = true;
      EXPECT_EQ("http://10.2.0.1:8390/ftd/", sent[i].Header("LOCATION"));
    }
  }
  EXPECT_TRUE(from_new);
  ASSERT_EQ(0, cdd::StopDevice(device_.udn));
}

TEST_F(AnnouncementScheduleTest, StoppedDeviceSendsByeByeButNoAlive) {
  cdd::CDNetworkStateListener* listener = cdd::CDNetworkStateListener::GetInstance();
  std::string name = "kel_a";
  listener->OnNetworkChanged(name, nl::NIC_IPCHANGED);
  EXPECT_EQ(2 * kPass, layer_.Count());
  EXPECT_EQ(0, cdd::SetFriendlyName(device_.handler_id, "Renamed", dir()));
  EXPECT_EQ(4 * kPass, layer_.Count());
  EXPECT_EQ(0, cdd::SendAlive(device_.handler_id));
  EXPECT_EQ(0, TimerId());
  // Past the first alive of a cycle: none came.
  EXPECT_FALSE(layer_.WaitForCount(4 * kPass + 1, milliseconds(600)));
  for (const SentDatagram& d : layer_.Sent()) EXPECT_TRUE(d.IsByeBye());
}

TEST_F(AnnouncementScheduleTest, RenameAndSendAliveOfAStartedDevice) {
  ASSERT_EQ(0, cdd::StartDevice(device_.udn));
  ASSERT_TRUE(layer_.WaitForCount(4 * kPass));
  layer_.Clear();
  // Byebye, then an alive burst on this thread, then a new cycle. The cycle's
  // timer starts inside the call, so its delay is measured from before it.
  const auto renamed = std::chrono::steady_clock::now();
  EXPECT_EQ(0, cdd::SetFriendlyName(device_.handler_id, "Renamed", dir()));
  std::vector<SentDatagram> sent = layer_.Sent();
  // On a loaded machine the running cycle may fire before the rename cancels
  // it; the cancel waits for it, so its whole burst comes first.
  size_t cycle = 0;
  while (cycle < sent.size() && sent[cycle].IsAlive()) ++cycle;
  ASSERT_EQ(0u, cycle % kPass);
  // The rename's burst is whole when the call returns; if the call outlasted
  // the new cycle's delay, that cycle's alive follows it (timed below).
  ASSERT_LE(cycle + 4 * kPass, sent.size());
  for (size_t i = cycle; i < sent.size(); ++i) {
    EXPECT_EQ(i < cycle + 2 * kPass, sent[i].IsByeBye()) << i;
  }
  EXPECT_NE(0, TimerId());
  ASSERT_TRUE(layer_.WaitForCount(cycle + 5 * kPass));
  EXPECT_GE(Ms(layer_.Sent()[cycle + 4 * kPass].at - renamed), 795);

  layer_.Clear();
  EXPECT_EQ(0, cdd::SendAlive(device_.handler_id));
  sent = layer_.Sent();
  ASSERT_LE(2 * kPass, sent.size());
  for (const SentDatagram& d : sent) EXPECT_TRUE(d.IsAlive());
  EXPECT_EQ(cdd::CD_DISCOVERY_INVALID_ARGUMENT, cdd::SendAlive(device_.handler_id + 40));
  ASSERT_EQ(0, cdd::StopDevice(device_.udn));
}

TEST_F(AnnouncementScheduleTest, UnknownDevicesSendNothing) {
  EXPECT_EQ(1, cdd::StartDevice("uuid:nobody"));
  EXPECT_EQ(1, cdd::StopDevice("uuid:nobody"));
  EXPECT_EQ(0u, layer_.Count());
}

TEST_F(AnnouncementScheduleTest, TerminateSaysByeByeForEveryDevice) {
  // A second device, registered and never started.
  kel_test::TempDir other;
  kel_test::CopyDescriptionFixture(other.path());
  cdd::RegisteredDeviceInfo second;
  ASSERT_EQ(0, cdd::RegisterDevice(other.path().string(), "other/", second));
  ASSERT_EQ(0, cdd::StartDevice(device_.udn));
  ASSERT_TRUE(layer_.WaitForCount(3 * kPass));
  // Every record is processed even when sends fail.
  layer_.SetSendResult(2010);
  const size_t before = layer_.WaitForCount(4 * kPass) ? layer_.Count() : 0;
  ASSERT_NE(0u, before);
  cdd::Terminate();
  std::vector<SentDatagram> sent = layer_.Sent();
  ASSERT_EQ(before + 4 * kPass, sent.size());
  int first = 0, other_device = 0;
  for (size_t i = before; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].IsByeBye());
    const std::string usn = sent[i].Header("USN");
    if (usn.compare(0, device_.udn.size(), device_.udn) == 0) ++first;
    if (usn.compare(0, second.udn.size(), second.udn) == 0) ++other_device;
  }
  EXPECT_EQ(static_cast<int>(2 * kPass), first);
  EXPECT_EQ(static_cast<int>(2 * kPass), other_device);
  // The cycle armed before is gone with the registry; nothing follows.
  EXPECT_FALSE(layer_.WaitForCount(sent.size() + 1, milliseconds(1500)));
}

TEST_F(AnnouncementScheduleTest, LateTimerAfterTerminateDoesNothing) {
  ASSERT_EQ(0, cdd::StartDevice(device_.udn));
  const int timer = TimerId();
  ASSERT_NE(0, timer);
  cdd::Terminate();
  layer_.Clear();
  // A callback whose timer was cancelled too late to stop it.
  cdd::AliveTimerCallback(timer, cdd::AliveTimerArgument(2000));
  EXPECT_EQ(0u, layer_.Count());
  cdd::DeviceInfoList snapshot;
  {
    boost::unique_lock<cdd::DeviceInfoList> lock(*cdd::DeviceInfoList::GetInstance());
    lock.mutex()->CopyList(snapshot);
  }
  auto range = snapshot.GetDeviceInfoIterator();
  EXPECT_EQ(range.first, range.second);
}

}  // namespace
