// The registry of local root devices: a process-wide list of DeviceInfo
// records with the lookups the rest of discovery finds them by.
//
// The registry is Lockable: every caller holds it (boost::unique_lock on the
// registry object) around its lookups and changes and around every read or
// write of a record it found; no member takes the lock itself, and the lock
// is not recursive. A record found is the registry's own and must not be kept
// past the lock: readers take a snapshot (CopyList) or copy the record, and
// writers look the record up again by handler id under the lock.
#ifndef KEL_DISCOVERY_DEVICE_INFO_LIST_H
#define KEL_DISCOVERY_DEVICE_INFO_LIST_H

#include <list>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "discovery/device_info.h"
#include "utils/instance_slot.h"

namespace kel_upnp {
namespace cd_discovery {

class DeviceInfoList {
 public:
  typedef std::list<boost::shared_ptr<DeviceInfo>> Records;

  // An empty list with a mutex of its own: the registry itself, or a
  // caller's snapshot.
  DeviceInfoList();
  DeviceInfoList(const DeviceInfoList&) = delete;
  DeviceInfoList& operator=(const DeviceInfoList&) = delete;

  // The registry, created on first use.
  static DeviceInfoList* GetInstance();
  // The registry if it was ever created; never creates it.
  static DeviceInfoList* Find();
  // Releases every record; ids begin again at 2. The registry object itself
  // stays for the process, so that a lookup racing the shut-down (a request
  // still being served) finds an empty registry rather than freed memory.
  static void Terminate();

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }
  bool try_lock() { return mutex_.try_lock(); }

  // Gives the record the next handler id (2, 3, 4, ..., never reused while
  // the registry lives), appends it and returns the id.
  int Add(boost::shared_ptr<DeviceInfo>& record);

  // Lookups: the first match in the order of adding, or an empty pointer.
  // Every comparison is exact and case-sensitive; empty fields never match.
  boost::shared_ptr<DeviceInfo> GetDeviceInfoByUdn(std::string const& udn);
  // Nothing for id 0.
  boost::shared_ptr<DeviceInfo> GetDeviceInfoByHandlerID(int const& id);
  boost::shared_ptr<DeviceInfo> GetDeviceInfoByTimerId(int const& timer_id);
  // The whole url equals the record's description URL.
  boost::shared_ptr<DeviceInfo> GetByDeviceDescriptionURL(std::string const& url);
  // url ends with one of the record's SCPD URLs; service_type gets the type
  // paired with it.
  boost::shared_ptr<DeviceInfo> GetByServiceDescriptionURL(std::string const& url,
                                                           std::string& service_type);
  // url ends with one of the record's icon URLs; mimetype gets that icon's,
  // and stored_url, when given, the icon's own URL.
  boost::shared_ptr<DeviceInfo> GetDeviceInfoByIconURL(std::string const& url,
                                                       std::string& mimetype,
                                                       std::string* stored_url = nullptr);
  // By description URL, else by SCPD URL.
  boost::shared_ptr<DeviceInfo> GetDeviceInfoByURL(std::string const& url);

  // Removes the first record with that handler id, if any.
  void RemoveDeviceInfoByHandlerID(int const& id);

  // The destination's list becomes a copy of this one, record by record: a
  // snapshot shares nothing a writer changes (icons, never changed, are
  // shared).
  void CopyList(DeviceInfoList& destination) const;

  std::pair<Records::iterator, Records::iterator> GetDeviceInfoIterator();

 private:
  boost::mutex mutex_;
  Records records_;
  int last_handler_id_;

  static utils::InstanceSlot<DeviceInfoList> instance_;
};

}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
