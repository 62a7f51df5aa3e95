// The network interfaces the system works on: those that are up (reported by
// the application, or found by the once-a-second monitor) and those selected
// for use. An interface that is both is active selected; entering and leaving
// that state are the events the server manager and the registered listeners
// hear.
#ifndef KEL_NETWORK_DETAIL_NETWORK_INTERFACE_H
#define KEL_NETWORK_DETAIL_NETWORK_INTERFACE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "network/net_info.h"
#include "network/network_layer.h"
#include "utils/instance_slot.h"
#include "utils/kel_uncopyable.h"

namespace kel_upnp {
namespace network_layer {

// Pause between the end of one monitor pass and the start of the next.
constexpr std::chrono::milliseconds kMonitorInterval(1000);
// Between the NIC_REMOVED and the NIC_IPCHANGED of an address change.
constexpr std::chrono::milliseconds kAddressChangePause(500);
constexpr int kNotificationThreads = 2;

// One registered NetworkEventListener. Deliveries to it go through its strand,
// so it hears events one at a time and in the order they were raised.
class NetChangeListener {
 public:
  NetChangeListener(int id, NetworkEventListener* listener, boost::asio::io_service& io);
  NetChangeListener(const NetChangeListener&) = delete;
  NetChangeListener& operator=(const NetChangeListener&) = delete;

  int GetID() const { return id_; }
  boost::asio::io_service::strand& GetStrand() { return strand_; }
  // Calls the listener unless it was reset; no lock is held during the call.
  void InvokeListenerCallback(std::string& interface_name, NicEvent event);
  // After it returns the listener is not called again: it waits for a call in
  // flight on another thread (one on this thread is the listener removing
  // itself, which needs no wait).
  void ResetEventListener();

 private:
  const int id_;
  NetworkEventListener* listener_;  // not owned; null once reset
  boost::mutex mutex_;  // listener_, in_call_, caller_
  boost::condition_variable call_done_;
  bool in_call_;
  boost::thread::id caller_;
  boost::asio::io_service::strand strand_;
};

class NetworkInterface : private utils::KELUncopyable {
 public:
  // Creates the instance, with its 2 notification threads, on first use;
  // first_listener is the first listener of an instance this call makes.
  static NetworkInterface* GetInstance(NetworkEventListener* first_listener = nullptr);
  // The instance if there is one; never creates it.
  static NetworkInterface* FindInstance();
  static void DestroyInstance();

  // The application's reports. 0, or 1 for an empty argument.
  int NotifyNICAdded(std::string const& name, std::string const& ip, std::string const& netmask);
  int NotifyNICRemoved(std::string const& name);

  // 0, or 1 for an empty name.
  int SelectNetworkInterface(std::string const& name);
  int UnselectNetworkInterface(std::string const& name);
  // When on, every interface the monitor finds is selected.
  void SetConfigureAllNetworkInterfaces(bool const& on);

  // The listener's id (0, 1, ...), or -1 for a null listener.
  int AddNetIfListener(NetworkEventListener* listener);
  // After it returns the listener is never called again. May be called from
  // inside the listener's own call.
  void DeleteNetIfListener(int const& id);

  // 0 and a copy of the entry, or 1.
  int GetNetworkInformationMA(std::string const& name, NetInfo& out);
  int GetNetworkInformationByIp(std::string const& ip, NetInfo& out);
  // Appends the interfaces that are up and selected, in the order they came.
  void GetActiveSelectedNetworkInterfaces(std::vector<NetInfo>* out);
  // Replaces out with the interfaces that are up.
  void ScanNetworkInterface(std::vector<NetInfo>* out);
  std::vector<std::string> GetSelectedNetworkInterfaces();

  // The monitor: a first pass at once, then one pass a second after the last.
  void StartScanNetworkInterface();
  // Joins the monitor thread; refused on the monitor thread itself.
  void StopScanNetworkInterface();

  // One kernel scan into out: 1, or 0 when the kernel cannot be asked.
  int ScanAndGetNetworkInterface(std::vector<NetInfo>* out);
  // One pass of the monitor.
  void Scan();
  void ScanAvailableNetworkInterface(std::vector<NetInfo>& scanned);

  // Raises an event: the first listener reacts on this thread, then each
  // registered listener's delivery is queued.
  void NotifyNICIfEvent(NicEvent const& event, std::string name);
  // One delivery, on a notification thread.
  void NotifyNICEventByID(int listener_id, std::string& name, NicEvent event);

  // While the returned lock lives no interface changes state and no event is
  // raised. The server manager holds it around configuration, so that the
  // interfaces it starts servers on and the events it reacts to never cross.
  // Ranked before the server manager's lock.
  boost::unique_lock<boost::recursive_mutex> HoldEvents();

  // The listener that hears every event first, on the raising thread with
  // the event lock held, before any registered listener's delivery is queued:
  // the server manager, so that an interface's servers reach their new state
  // before anyone hears of the event. Set when the two are wired together,
  // whichever of them is made second; null for none. It waits for a call in
  // flight, so once it returns the listener it replaced is not called again;
  // the listener must not call it from inside its own call.
  void SetFirstListener(NetworkEventListener* listener);

  // Timing of the monitor; tests shorten it.
  void SetMonitorTiming(std::chrono::milliseconds interval, std::chrono::milliseconds pause);
  // For tests that time a removal or a destruction against a call in flight:
  // removals under way, and whether queued deliveries are dropped already.
  int RemovalsUnderWay() const { return removals_under_way_.load(); }
  bool DeliveriesStopped() { return notification_io_service_.stopped(); }

 private:
  explicit NetworkInterface(NetworkEventListener* first_listener);
  ~NetworkInterface() override;

  void NetworkMonitor();
  // The pass of the monitor; select_known also selects, under configure-all,
  // the names that are up already.
  void ScanAvailable(std::vector<NetInfo>& scanned, bool select_known);
  // Appends the name to the selection; true when it was not there.
  bool AddToSelection(std::string const& name);
  bool IsSelected(std::string const& name);
  bool IsAvailable(std::string const& name);

  // One kernel scan and its comparison with the list at a time.
  boost::mutex scan_mutex_;
  int next_listener_id_;

  // The monitor thread and its wake-up, so that a stop need not wait out the
  // pause. Guards the four fields below.
  std::mutex monitor_mutex_;
  std::condition_variable monitor_wakeup_;
  boost::thread* monitor_thread_;
  bool monitor_running_;
  std::chrono::milliseconds monitor_interval_;
  std::chrono::milliseconds address_change_pause_;

  boost::recursive_mutex listeners_mutex_;  // listeners_, next_listener_id_
  std::vector<boost::shared_ptr<NetChangeListener>> listeners_;
  boost::recursive_mutex available_mutex_;  // available_net_interfaces_
  boost::recursive_mutex selected_mutex_;   // selected_interfaces_
  std::vector<NetInfo> available_net_interfaces_;
  std::vector<std::string> selected_interfaces_;
  std::atomic<bool> configure_all_;
  std::atomic<int> removals_under_way_;

  // Serialises every change of the two lists that can raise an event with the
  // raising of that event.
  boost::recursive_mutex event_mutex_;

  // Guards first_listener_, and is held through its call, so that replacing
  // the listener waits for a call in flight. Taken after the event lock and
  // before the server manager's.
  boost::mutex first_listener_mutex_;
  NetworkEventListener* first_listener_;  // not owned

  boost::asio::io_service notification_io_service_;
  boost::asio::io_service::work notification_work_;
  boost::thread_group notification_threads_;

  static utils::InstanceSlot<NetworkInterface> instance_;
};

// Whether a multicast listener could be set up on local_ip: binds a socket to
// local_ip port 20202 and joins 239.255.255.250 on the default interface.
// Throws boost::system::system_error when local_ip is no address.
bool checkMulticastResourceAvailability(std::string const& local_ip);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
