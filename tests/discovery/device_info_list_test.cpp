/*
 * Checks the registry of devices: how it hands out handler ids, which keys its lookups accept and
 * how a snapshot is cut off from later changes. The registry is a process-wide instance that is
 * itself the lock, so each test takes a unique_lock on it before adding or looking up. Records are
 * shared pointers filled in by the test before or after Add. Terminate after each test gives the
 * next one an empty registry.
 */
#include "discovery/device_info_list.h"

#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_types.hpp>
#include <gtest/gtest.h>

using kel_upnp::cd_discovery::CDDeviceIcon;
using kel_upnp::cd_discovery::DeviceInfo;
using kel_upnp::cd_discovery::DeviceInfoList;

namespace {

// The handler id is left alone, because Add assigns it and writes it into the record.
boost::shared_ptr<DeviceInfo> Record(const std::string& udn) {
  auto record = boost::make_shared<DeviceInfo>();
  record->udn = udn;
  return record;
}

boost::shared_ptr<CDDeviceIcon> Icon(const std::string& url, const std::string& mimetype) {
  auto icon = boost::make_shared<CDDeviceIcon>();
  icon->url = url;
  icon->mimetype = mimetype;
  return icon;
}

class DeviceInfoListTest : public ::testing::Test {
 protected:
  // The tests' locks are local to their bodies and so released before this runs. Without it,
  // records and the id counter would carry over, and the checks that expect id 2 would depend on
  // test order.
  void TearDown() override { DeviceInfoList::Terminate(); }
};

TEST_F(DeviceInfoListTest, HandlerIdsStartAtTwoAndAreNeverReused) {
  DeviceInfoList& registry = *DeviceInfoList::GetInstance();
  boost::unique_lock<DeviceInfoList> lock(registry);
  auto a = Record("uuid:a"), b = Record("uuid:b"), c = Record("uuid:c");
  EXPECT_EQ(2, registry.Add(a));
  EXPECT_EQ(2, a->handler_id);
  EXPECT_EQ(3, registry.Add(b));
  registry.RemoveDeviceInfoByHandlerID(3);
  EXPECT_FALSE(registry.GetDeviceInfoByHandlerID(3));
  // Removing 3 does not free the number: the next device gets 4, so an old id held by a caller
  // cannot come to mean another device.
  EXPECT_EQ(4, registry.Add(c));
  EXPECT_EQ(a, registry.GetDeviceInfoByHandlerID(2));
  // Released before Terminate, because the lock's destructor would otherwise unlock a registry
  // that is already gone. The reference above must not be used after that point either.
  lock.unlock();

  // A new registry counts from the start again.
  DeviceInfoList::Terminate();
  DeviceInfoList& fresh = *DeviceInfoList::GetInstance();
  boost::unique_lock<DeviceInfoList> fresh_lock(fresh);
  auto d = Record("uuid:d");
  EXPECT_EQ(2, fresh.Add(d));
}

TEST_F(DeviceInfoListTest, EmptyAndZeroKeysFindNothing) {
  DeviceInfoList& registry = *DeviceInfoList::GetInstance();
  boost::unique_lock<DeviceInfoList> lock(registry);
  auto nameless = Record("");
  registry.Add(nameless);
  // The record now holds an empty UDN and id 0, so a plain comparison would find it. The lookups
  // have to turn such keys away themselves.
  nameless->handler_id = 0;  // as if never added
  EXPECT_FALSE(registry.GetDeviceInfoByUdn(""));
  EXPECT_FALSE(registry.GetDeviceInfoByHandlerID(0));
  EXPECT_FALSE(registry.GetDeviceInfoByTimerId(0));
  EXPECT_FALSE(registry.GetByDeviceDescriptionURL(""));
  std::string type, mimetype;
  EXPECT_FALSE(registry.GetByServiceDescriptionURL("", type));
  EXPECT_FALSE(registry.GetDeviceInfoByIconURL("", mimetype));
}

TEST_F(DeviceInfoListTest, LookupsByTimerAndDescriptionUrlAreExact) {
  DeviceInfoList& registry = *DeviceInfoList::GetInstance();
  boost::unique_lock<DeviceInfoList> lock(registry);
  auto device = Record("uuid:a");
  device->description_url = "ftd/";
  device->alive_timer_id = 7;
  registry.Add(device);
  EXPECT_EQ(device, registry.GetDeviceInfoByUdn("uuid:a"));
  EXPECT_FALSE(registry.GetDeviceInfoByUdn("UUID:A"));
  EXPECT_EQ(device, registry.GetDeviceInfoByTimerId(7));
  EXPECT_FALSE(registry.GetDeviceInfoByTimerId(8));
  EXPECT_EQ(device, registry.GetByDeviceDescriptionURL("ftd/"));
  // The description URL must match as a whole. A prefix that would be accepted for a service or
  // icon URL finds nothing here, and neither does a missing final slash.
  EXPECT_FALSE(registry.GetByDeviceDescriptionURL("x/ftd/"));
  EXPECT_FALSE(registry.GetByDeviceDescriptionURL("ftd"));
  // The general lookup by URL covers description URLs too; the next test shows the same for
  // service URLs.
  EXPECT_EQ(device, registry.GetDeviceInfoByURL("ftd/"));
}

TEST_F(DeviceInfoListTest, SuffixLookupsOfServiceAndIconUrls) {
  DeviceInfoList& registry = *DeviceInfoList::GetInstance();
  boost::unique_lock<DeviceInfoList> lock(registry);
  auto first = Record("uuid:a");
  // The service without SCPD URL keeps its empty place in the pairing.
  first->service_types = {"urn:x:service:NoScpd:1", "urn:x:service:FileTransport:1"};
  first->scpd_urls = {"", "FileTransport/scpd.xml"};
  first->icons = {Icon("", "image/gif"), Icon("icons/phone.png", "image/png")};
  auto second = Record("uuid:b");
  second->service_types = {"urn:x:service:Other:1"};
  second->scpd_urls = {"other.xml"};
  registry.Add(first);
  registry.Add(second);

  struct Case {
    std::string url;
    boost::shared_ptr<DeviceInfo> service_owner;
    std::string service_type;
  };
  // A request matches when it ends with the whole stored URL. "any/prefix/FileTransport/scpd.xml"
  // does, while "scpd.xml" is shorter than the stored text. The empty entry needs its own guard,
  // because every string ends with an empty one and "anything" would otherwise find the first
  // device.
  const std::vector<Case> cases = {
      {"FileTransport/scpd.xml", first, "urn:x:service:FileTransport:1"},
      {"any/prefix/FileTransport/scpd.xml", first, "urn:x:service:FileTransport:1"},
      {"FileTransport/scpd.xml?x", nullptr, ""},   // in the middle only
      {"scpd.xml", nullptr, ""},                    // only a tail of it
      {"Filetransport/scpd.xml", nullptr, ""},      // letter case counts
      {"other.xml", second, "urn:x:service:Other:1"},
      {"anything", nullptr, ""},                    // the empty entry matches nothing
  };
  for (const Case& c : cases) {
    // Declared anew for each case, so a failed lookup that wrote to it would show up as a
    // non-empty type.
    std::string type;
    EXPECT_EQ(c.service_owner, registry.GetByServiceDescriptionURL(c.url, type)) << c.url;
    EXPECT_EQ(c.service_type, type) << c.url;
    EXPECT_EQ(c.service_owner, registry.GetDeviceInfoByURL(c.url)) << c.url;
  }

  std::string mimetype, stored;
  // The path is compared as text and "x/.." is not resolved. The stored URL is handed back as
  // well, so a caller can open the file by that and not by what was requested.
  EXPECT_EQ(first, registry.GetDeviceInfoByIconURL("x/../icons/phone.png", mimetype, &stored));
  EXPECT_EQ("image/png", mimetype);
  EXPECT_EQ("icons/phone.png", stored);
  // Emptied so that the two misses below can be seen to leave it untouched.
  mimetype.clear();
  EXPECT_FALSE(registry.GetDeviceInfoByIconURL("phone.png", mimetype));
  EXPECT_FALSE(registry.GetDeviceInfoByIconURL("icons/phone.png/", mimetype));
  EXPECT_EQ("", mimetype);
}

TEST_F(DeviceInfoListTest, SnapshotHoldsCopiesThatWritersDoNotReach) {
  DeviceInfoList& registry = *DeviceInfoList::GetInstance();
  // A separate list owned by the test, not the shared instance. It is read further down without
  // holding the registry's lock.
  DeviceInfoList snapshot;
  boost::shared_ptr<DeviceInfo> registered = Record("uuid:a");
  registered->friendly_name = "before";
  {
    boost::unique_lock<DeviceInfoList> lock(registry);
    registry.Add(registered);
    // The copy is made under the lock and before the name changes, so the snapshot must keep
    // "before".
    registry.CopyList(snapshot);
    registered->friendly_name = "after";
  }
  auto range = snapshot.GetDeviceInfoIterator();
  ASSERT_NE(range.first, range.second);
  // Different pointers show that the records themselves were copied. Sharing them would let a
  // writer change a name while a reader goes through the snapshot.
  EXPECT_NE(registered, *range.first);
  EXPECT_EQ("before", (*range.first)->friendly_name);
  EXPECT_EQ(2, (*range.first)->handler_id);
  EXPECT_EQ(std::next(range.first), range.second);
  (*range.first)->friendly_name = "through the snapshot";
  // Checks the other direction: a change made through the snapshot must not reach the registered
  // record.
  EXPECT_EQ("after", registered->friendly_name);
}

}  // namespace
