#include "discovery/device_info_list.h"

#include <algorithm>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

namespace kel_upnp {
namespace cd_discovery {

namespace {

// The first handler id handed out is one above this.
constexpr int kHandlerIdBase = 1;

// The size test comes first because the subtraction would wrap around for a tail longer than the
// text. "/dev/scpd.xml" (13 characters) against "dev/scpd.xml" (12) compares from position 1 and
// matches. An empty tail matches every text, so callers rule it out beforehand.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Dereferences each entry before matching, so the list must never hold an empty pointer.
template <typename Match>
boost::shared_ptr<DeviceInfo> FindFirst(const DeviceInfoList::Records& records, Match match) {
  auto found = std::find_if(records.begin(), records.end(),
                            [&](const boost::shared_ptr<DeviceInfo>& r) { return match(*r); });
  return found == records.end() ? boost::shared_ptr<DeviceInfo>() : *found;
}

}  // namespace

utils::InstanceSlot<DeviceInfoList> DeviceInfoList::instance_;

DeviceInfoList::DeviceInfoList() : last_handler_id_(kHandlerIdBase) {}

DeviceInfoList* DeviceInfoList::GetInstance() {
  return instance_.Get([] { return new DeviceInfoList(); });
}

DeviceInfoList* DeviceInfoList::Find() { return instance_.Find(); }

void DeviceInfoList::Terminate() {
  DeviceInfoList* registry = instance_.Find();
  if (registry == nullptr) return;
  // Declared outside the locked block, so the records are destroyed after the lock is released and
  // the lock covers little more than a swap.
  Records released;
  {
    boost::lock_guard<DeviceInfoList> lock(*registry);
    released.swap(registry->records_);
    registry->last_handler_id_ = kHandlerIdBase;
  }
}

int DeviceInfoList::Add(boost::shared_ptr<DeviceInfo>& record) {
  // The id goes into the caller's own record, which the list then shares: later changes through
  // either pointer reach the same object.
  record->handler_id = ++last_handler_id_;
  records_.push_back(record);
  return record->handler_id;
}

boost::shared_ptr<DeviceInfo> DeviceInfoList::GetDeviceInfoByUdn(std::string const& udn) {
  return FindFirst(records_, [&](const DeviceInfo& r) { return !r.udn.empty() && r.udn == udn; });
}

boost::shared_ptr<DeviceInfo> DeviceInfoList::GetDeviceInfoByHandlerID(int const& id) {
  // A failed registration hands back id 0, and a caller that passes it on must not find a record.
  if (id == 0) return boost::shared_ptr<DeviceInfo>();
  return FindFirst(records_, [&](const DeviceInfo& r) { return r.handler_id == id; });
}

boost::shared_ptr<DeviceInfo> DeviceInfoList::GetDeviceInfoByTimerId(int const& timer_id) {
  return FindFirst(records_, [&](const DeviceInfo& r) {
    // Records without an armed timer all hold 0, so without this test a lookup for 0 would return
    // the first of them.
    return r.alive_timer_id != 0 && r.alive_timer_id == timer_id;
  });
}

boost::shared_ptr<DeviceInfo> DeviceInfoList::GetByDeviceDescriptionURL(std::string const& url) {
  return FindFirst(records_, [&](const DeviceInfo& r) {
    return !r.description_url.empty() && r.description_url == url;
  });
}

boost::shared_ptr<DeviceInfo> DeviceInfoList::GetByServiceDescriptionURL(
    std::string const& url, std::string& service_type) {
  for (const boost::shared_ptr<DeviceInfo>& record : records_) {
    // Moves in step with the SCPD list. With types A, B and URLs "", "b.xml", the url "/b.xml"
    // passes over the empty entry, advances to B and returns B.
    auto type = record->service_types.begin();
    for (const std::string& scpd_url : record->scpd_urls) {
      const bool at_end = type == record->service_types.end();
      if (!scpd_url.empty() && EndsWith(url, scpd_url)) {
        // An SCPD URL without a service type beside it leads nowhere; the
        // next record may still own the URL.
        if (at_end) break;
        service_type = *type;
        return record;
      }
      // The types ran out first; stepping past the end iterator would be undefined.
      if (at_end) break;
      ++type;
    }
  }
  return boost::shared_ptr<DeviceInfo>();
}

boost::shared_ptr<DeviceInfo> DeviceInfoList::GetDeviceInfoByIconURL(std::string const& url,
                                                                      std::string& mimetype,
                                                                      std::string* stored_url) {
  for (const boost::shared_ptr<DeviceInfo>& record : records_) {
    for (const boost::shared_ptr<CDDeviceIcon>& icon : record->icons) {
      if (!icon->url.empty() && EndsWith(url, icon->url)) {
        mimetype = icon->mimetype;
        if (stored_url != nullptr) *stored_url = icon->url;
        return record;
      }
    }
  }
  // Without a match, mimetype and stored_url keep what the caller had in them.
  return boost::shared_ptr<DeviceInfo>();
}

boost::shared_ptr<DeviceInfo> DeviceInfoList::GetDeviceInfoByURL(std::string const& url) {
  // The exact comparison goes first, so that a suffix match on one device's SCPD URL cannot take
  // another device's description URL.
  boost::shared_ptr<DeviceInfo> found = GetByDeviceDescriptionURL(url);
  if (found) return found;
  std::string service_type;
  return GetByServiceDescriptionURL(url, service_type);
}

void DeviceInfoList::RemoveDeviceInfoByHandlerID(int const& id) {
  auto found = std::find_if(records_.begin(), records_.end(),
                            [&](const boost::shared_ptr<DeviceInfo>& r) { return r->handler_id == id; });
  if (found != records_.end()) records_.erase(found);
}

void DeviceInfoList::CopyList(DeviceInfoList& destination) const {
  // Built aside and swapped in at the end: if a copy throws, the destination keeps its old list.
  // The destination's id counter is not carried over.
  Records copies;
  for (const boost::shared_ptr<DeviceInfo>& record : records_) {
    copies.push_back(boost::make_shared<DeviceInfo>(*record));
  }
  destination.records_.swap(copies);
}

std::pair<DeviceInfoList::Records::iterator, DeviceInfoList::Records::iterator>
DeviceInfoList::GetDeviceInfoIterator() {
  return std::make_pair(records_.begin(), records_.end());
}

}  // namespace cd_discovery
}  // namespace kel_upnp
