// The GENA side of device control: one process-wide handler that keeps the
// subscriptions of every service that registered an event URL, answers
// SUBSCRIBE and UNSUBSCRIBE, expires subscriptions, asks the service for each
// new subscriber's initial event 500 ms after it subscribed, and sends the
// service's events.
//
// Threads: requests arrive on the network layer's TCP dispatch threads, the
// expiry and initial-event timers fire on the Timer thread, the senders run
// on the service's threads. The service's SubscribeCallback is called with
// the handler's recursive mutex held (on the Timer thread, or on a dispatch
// thread at an early UNSUBSCRIBE), so it may send events from inside the
// call; so is its accepted callback, on the dispatch thread of the SUBSCRIBE
// just before its reply. Timers are armed and cancelled without that mutex,
// since the Timer thread holds the Timer's lock when it takes it. Each
// timer's argument is a heap copy of the event URL, freed by whoever ends
// the timer.
#ifndef KEL_CONTROL_SUBSCRIBE_HANDLER_H
#define KEL_CONTROL_SUBSCRIBE_HANDLER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "control/cd_control.h"
#include "network/network_layer.h"
#include "utils/http_info.h"
#include "utils/shared_instance.h"
#include "utils/timer.h"

namespace kel_upnp {
namespace cd_control {

// Subscribers one service keeps; a SUBSCRIBE beyond them is refused with 500.
constexpr std::size_t kMaxSubscribersPerService = 64;
// From an accepted subscription to the request for its initial event.
constexpr int kInitialEventDelayMs = 500;
// Subscriptions one subscriber address may hold, over every service; a
// SUBSCRIBE beyond them is refused with 500.
constexpr std::size_t kMaxSubscriptionsPerAddress = 8;

class SubscribeHandler : public network_layer::TCPRequestListener,
                         public boost::enable_shared_from_this<SubscribeHandler> {
 public:
  struct SubscriberInfo {
    std::string sid;
    std::string event_url;  // the key of its service
    std::string callback_path;
    int expiry_timer_id = 0;  // 0 when none runs
    int timeout_s = 0;        // 0: never expires
    int callback_port = 0;
    std::string callback_ip;
    std::uint32_t seq = 1;  // key of the next multicast event
    int initial_event_timer_id = 0;
    bool initial_event_sent = false;
  };

  struct ServiceInfo {
    std::string service_type;
    SubscribeCallback callback;
    SubscribeCallback accepted;  // told of each new subscription before its reply; may be null
    std::map<std::string, boost::shared_ptr<SubscriberInfo>> subscribers;  // by SID
  };

  // The handler, made on first use; making it registers "SUBSCRIBE" and
  // "UNSUBSCRIBE" with the network layer.
  static boost::shared_ptr<SubscribeHandler> GetInstance();
  // The handler if there is one; never makes it.
  static boost::shared_ptr<SubscribeHandler> FindInstance();
  // Unregisters, ends every subscription and cancels every timer.
  static void DestroyInstance();

  ~SubscribeHandler() override;

  void OnTCPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request,
                            void* session_context) override;

  bool AddServiceInfo(const std::string& udn, const std::string& event_url,
                      const std::string& service_type, SubscribeCallback callback,
                      SubscribeCallback accepted = nullptr);
  bool RemoveServiceInfo(const std::string& event_url);

  int SendEventToAll(const std::string& ignored, const std::string& body,
                     const std::string& event_url);
  int SendSyncEventToAll(const std::string& ignored, const std::string& body,
                         const std::string& event_url);
  int SendInitialEventtoCP(const std::string& ip, const int& port, const std::string& sid,
                           const std::string& body, const std::string& callback_path,
                           const std::string& event_url);
  int SendEventtoCP(const std::string& ip, const int& port, const std::string& sid,
                    const std::string& body, const std::string& callback_path,
                    const std::string& event_url);
  int SendSyncEventToCP(const std::string& ip, const int& port, const std::string& sid,
                        const std::string& body, const std::string& callback_path,
                        const std::string& event_url);

  void HandleTimerExpiry(const int& timer_id, void* argument);
  void HandleInitialEventTimerExpiry(const int& timer_id, void* argument);

  // The request URI of a start line: the text between its first and second
  // blank. False, out untouched, when the line begins with a blank or that
  // text is empty.
  static bool GetServiceUrlFromHttp(const std::string& start_line, std::string& out);

  // Bounds the tests lower; kMaxSubscriptionsPerAddress unless set.
  static std::atomic<std::size_t> max_subscriptions_per_address_;

 private:
  typedef std::map<std::string, boost::shared_ptr<ServiceInfo>> Services;

  SubscribeHandler();
  SubscribeHandler(const SubscribeHandler&) = delete;
  SubscribeHandler& operator=(const SubscribeHandler&) = delete;

  void HandleSubscribeMessage(const boost::shared_ptr<utils::HTTPInfo>& request, void* session);
  void HandleSubscribeRequest(const boost::shared_ptr<utils::HTTPInfo>& request, void* session,
                              const std::string& uri);
  void HandleReSubscribeRequest(const boost::shared_ptr<utils::HTTPInfo>& request, void* session,
                                const std::string& uri, const std::string& sid);
  void HandleUnSubscribeMessage(const boost::shared_ptr<utils::HTTPInfo>& request, void* session);
  void GenerateSID(std::string& out);
  void DeliverResponse(int timeout, std::string sid, void* session_context);
  void SendErrorResponse(const int& status, const std::string& reason, void* session_context);
  void CleanUp();

  // Under mutex_: the subscriptions, over every service, whose CALLBACK host
  // is callback_ip.
  std::size_t SubscriptionsOf(const std::string& callback_ip);
  // Tells the service of the new subscription, unless it ended meanwhile.
  void TellAccepted(const boost::shared_ptr<SubscriberInfo>& subscriber);
  // Under mutex_: the service a request URI names, the same for SUBSCRIBE,
  // renewal and UNSUBSCRIBE: the first, in URL order, whose event URL ends
  // with the URI; end() for none.
  Services::iterator ResolveService(const std::string& uri);
  // Under mutex_: the subscriber of that service (exact URL) and SID, or null.
  boost::shared_ptr<SubscriberInfo> FindSubscriber(const std::string& event_url,
                                                   const std::string& sid);
  // Arms a timer whose argument is a copy of the subscriber's event URL and
  // stores its id in the subscriber's field under mutex_; when the
  // subscriber has ended meanwhile, cancels it again.
  void ArmTimer(const boost::shared_ptr<SubscriberInfo>& subscriber, int delay_ms,
                int SubscriberInfo::*field, utils::TimerExpiryCallback callback);
  // Both timers of each subscriber, their copies freed.
  static void CancelTimers(const std::vector<boost::shared_ptr<SubscriberInfo>>& subscribers);
  // Under mutex_, for each subscriber of the service that had its initial
  // event, in SID order: takes its next key and hands send the NOTIFY; stops
  // with CONTROL_EVENT_NOT_SENT when send gives false.
  int EachMulticastNotify(const std::string& event_url, const std::string& body,
                          const std::function<bool(const SubscriberInfo&, const std::string&)>& send);
  int SendOne(const std::string& ip, const int& port, const std::string& sid,
              const std::string& body, const std::string& callback_path,
              const std::string& event_url, bool need_subscriber, bool blocking);

  boost::recursive_mutex mutex_;  // services_ and every subscriber in it
  Services services_;             // by event URL
  int tcp_listener_id_;

  static utils::SharedInstance<SubscribeHandler> instance_;
};

// The TimerExpiryCallbacks of the two timers.
void OnTimerExpiry(int timer_id, void* argument);
void OnInitialEventTimerExpiry(int timer_id, void* argument);

}  // namespace cd_control
}  // namespace kel_upnp

#endif
