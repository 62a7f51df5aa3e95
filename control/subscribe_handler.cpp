#include "control/subscribe_handler.h"

#include <utility>

#include <boost/make_shared.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "control/detail/gena_texts.h"
#include "control/detail/subscribe_request.h"
#include "log/kel_log.h"
#include "network/net_info.h"
#include "utils/current_date.h"

namespace kel_upnp {
namespace cd_control {

using detail::GenaReply;
using kel_utils::log::CD_CONTROL;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::LEVEL_DEBUG;

namespace {

// The mutex is recursive because FindSubscriber locks it again for callers that hold it, and
// because a service callback run under it may call the send functions on the same thread.
typedef boost::lock_guard<boost::recursive_mutex> Lock;

// Sends a reply on the connection, which it consumes.
void SendReply(const std::string& text, void* session_context) {
  // The text goes out as a heap string. It is deleted here only when the send reports failure;
  // after a success it must not be touched again.
  std::string* reply = new std::string(text);
  if (network_layer::SendResponsePacket(reply, static_cast<int>(reply->size()),
                                        session_context) != 0) {
    delete reply;
  }
}

void SendFixed(GenaReply reply, void* session_context) {
  SendReply(detail::GenaReplyText(reply), session_context);
}

// Hands the result straight back, so that a send can be wrapped in a return statement and logged
// on the way.
int LogResult(const std::string& sid, int result) {
  if (result != CONTROL_OK) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Event to [%s] not sent: %d %s", sid.c_str(), result,
            ControlResultName(result));
  }
  return result;
}

// The argument of each timer started here is the string made in ArmTimer, so the cast must match
// that type. Null is allowed.
void FreeCopy(void* argument) { delete static_cast<std::string*>(argument); }

// Stops a timer and frees its argument if the timer had not fired; otherwise the argument stays
// null and the timer's callback frees it. Id 0 stands for no timer. Call it without holding
// mutex_, since the callback being waited for may need that mutex.
void CancelAndFree(int timer_id) {
  if (timer_id == 0) return;
  void* argument = nullptr;
  utils::Timer::Cancel(timer_id, &argument);
  FreeCopy(argument);
}

// Tests for presence alone: a header with an empty value counts when GetHeaderValue returns 0 for
// it.
bool HasHeader(const utils::HTTPInfo& request, const char* name) {
  std::string value;
  return request.GetHeaderValue(name, value) == 0;
}

// A control point subscribes only for itself: the CALLBACK host must be the
// address the SUBSCRIBE came from, or any host could divert another's events.
bool CallbackIsSender(const utils::HTTPInfo& request, const std::string& callback_ip) {
  std::string client_ip;
  request.GetClientIpAddress(client_ip);
  return !client_ip.empty() && client_ip == callback_ip;
}

// The netmask of the interface whose address the request arrived on.
bool CallbackReachable(const utils::HTTPInfo& request, const std::string& callback_ip) {
  std::string local_ip;
  request.GetMyIpAddress(local_ip);
  network_layer::NetInfo info;
  // When no interface has the local address there is no netmask to test with, and the callback
  // counts as unreachable.
  if (network_layer::GetNetworkInterfaceByIP(local_ip, info) != 0) return false;
  return detail::InSubnet(callback_ip, local_ip, info.subnet_mask);
}

}  // namespace

utils::SharedInstance<SubscribeHandler> SubscribeHandler::instance_;
std::atomic<std::size_t> SubscribeHandler::max_subscriptions_per_address_{
    kMaxSubscriptionsPerAddress};

SubscribeHandler::SubscribeHandler() : tcp_listener_id_(-1) {}

SubscribeHandler::~SubscribeHandler() {}

boost::shared_ptr<SubscribeHandler> SubscribeHandler::GetInstance() {
  return instance_.Get([] {
    boost::shared_ptr<SubscribeHandler> handler(new SubscribeHandler());
    if (network_layer::RegisterTCPRequestListener({"SUBSCRIBE", "UNSUBSCRIBE"}, handler,
                                                  handler->tcp_listener_id_) != 0) {
      KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Cannot register the SUBSCRIBE patterns");
    }
    return handler;
  });
}

boost::shared_ptr<SubscribeHandler> SubscribeHandler::FindInstance() { return instance_.Find(); }

void SubscribeHandler::DestroyInstance() {
  const boost::shared_ptr<SubscribeHandler> instance = instance_.Take();
  // Outside the lock: cancelling waits for a timer that is firing, and that
  // timer looks the handler up.
  if (instance) instance->CleanUp();
}

void SubscribeHandler::OnTCPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request,
                                            void* session_context) {
  // A null request is treated as an unknown method and gets the 412 reply.
  const utils::HTTPRequest method = request ? request->GetRequestType() : utils::HTTP_NO_REQUEST;
  if (method == utils::HTTP_SUBSCRIBE) {
    HandleSubscribeMessage(request, session_context);
  } else if (method == utils::HTTP_UNSUBSCRIBE) {
    HandleUnSubscribeMessage(request, session_context);
  } else {
    SendErrorResponse(412, "Precondition Failed", session_context);
  }
}

void SubscribeHandler::SendErrorResponse(const int& status, const std::string& reason,
                                         void* session_context) {
  SendReply(detail::BadMethodText(status, reason.c_str()), session_context);
}

void SubscribeHandler::HandleSubscribeMessage(const boost::shared_ptr<utils::HTTPInfo>& request,
                                              void* session) {
  std::string uri;
  if (request->GetURI(uri) != 0 || uri.empty()) {
    SendFixed(GenaReply::kNoUri, session);
    return;
  }
  std::string sid;
  // A SID that is not empty makes this a renewal. An empty SID header is treated like a missing
  // one, as a new subscription.
  if (request->GetHeaderValue("SID", sid) == 0 && !sid.empty()) {
    HandleReSubscribeRequest(request, session, uri, sid);
  } else {
    HandleSubscribeRequest(request, session, uri);
  }
}

void SubscribeHandler::HandleSubscribeRequest(const boost::shared_ptr<utils::HTTPInfo>& request,
                                              void* session, const std::string& uri) {
  std::string nt;
  if (request->GetHeaderValue("NT", nt) != 0 || nt != "upnp:event") {
    SendFixed(GenaReply::kBadNt, session);
    return;
  }
  auto subscriber = boost::make_shared<SubscriberInfo>();
  if (!detail::ExtractSubscribeInfo(*request, subscriber->callback_ip, subscriber->callback_port,
                                    subscriber->callback_path) ||
      !CallbackIsSender(*request, subscriber->callback_ip) ||
      !CallbackReachable(*request, subscriber->callback_ip)) {
    SendFixed(GenaReply::kBadCallback, session);
    return;
  }
  detail::ExtractTimeoutInfo(*request, subscriber->timeout_s);
  GenerateSID(subscriber->sid);
  {
    Lock lock(mutex_);
    Services::iterator service = ResolveService(uri);
    if (service == services_.end()) {
      KEL_LOG(CD_CONTROL, LEVEL_DEBUG, "Error!, Subscription failed, invalid event URL![%s]",
              uri.c_str());
      SendFixed(GenaReply::kUnknownEventUrl, session);
      return;
    }
    // Stored under the service's own URL, so that every later lookup finds it.
    subscriber->event_url = service->first;
    auto& subscribers = service->second->subscribers;
    if (subscribers.size() >= kMaxSubscribersPerService) {
      KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Service [%s] has its %zu subscribers already",
              service->first.c_str(), subscribers.size());
      SendFixed(GenaReply::kSidClash, session);
      return;
    }
    // One address must not take every place.
    if (SubscriptionsOf(subscriber->callback_ip) >= max_subscriptions_per_address_) {
      KEL_LOG(CD_CONTROL, LEVEL_ERROR, "[%s] holds its subscriptions already",
              subscriber->callback_ip.c_str());
      SendFixed(GenaReply::kSidClash, session);
      return;
    }
    if (!subscribers.insert(std::make_pair(subscriber->sid, subscriber)).second) {
      SendFixed(GenaReply::kSidClash, session);
      return;
    }
  }
  if (subscriber->timeout_s != 0) {
    ArmTimer(subscriber, 1000 * subscriber->timeout_s, &SubscriberInfo::expiry_timer_id,
             &OnTimerExpiry);
  }
  // Armed before the reply, so that an UNSUBSCRIBE sent as soon as the SID
  // is known finds the timer and still asks for the initial event.
  ArmTimer(subscriber, kInitialEventDelayMs, &SubscriberInfo::initial_event_timer_id,
           &OnInitialEventTimerExpiry);
  // Told before the reply too: a control point that acts on its SID at once
  // must find its events addressed to it.
  TellAccepted(subscriber);
  DeliverResponse(subscriber->timeout_s, subscriber->sid, session);
}

std::size_t SubscribeHandler::SubscriptionsOf(const std::string& callback_ip) {
  Lock lock(mutex_);
  std::size_t count = 0;
  for (const auto& service : services_) {
    for (const auto& entry : service.second->subscribers) {
      if (entry.second->callback_ip == callback_ip) ++count;
    }
  }
  return count;
}

void SubscribeHandler::TellAccepted(const boost::shared_ptr<SubscriberInfo>& subscriber) {
  Lock lock(mutex_);
  if (FindSubscriber(subscriber->event_url, subscriber->sid) != subscriber) return;
  const boost::shared_ptr<ServiceInfo>& service = services_.find(subscriber->event_url)->second;
  if (service->accepted == nullptr) return;
  service->accepted(subscriber->callback_ip, subscriber->callback_port, subscriber->sid,
                    subscriber->callback_path, service->service_type);
}

// Starts a timer and notes its id in the given field, provided the subscriber is still registered.
// The timer carries a copy of the event URL, not a pointer to the subscriber: its callback
// searches by URL and timer id, so a subscriber removed in the meantime is simply not found.
void SubscribeHandler::ArmTimer(const boost::shared_ptr<SubscriberInfo>& subscriber, int delay_ms,
                                int SubscriberInfo::*field, utils::TimerExpiryCallback callback) {
  std::string* copy = new std::string(subscriber->event_url);
  const int timer_id = utils::Timer::Start(delay_ms, callback, copy);
  // With no timer there will be no callback to free the copy.
  if (timer_id == 0) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "No timer for subscriber [%s]", subscriber->sid.c_str());
    delete copy;
    return;
  }
  {
    Lock lock(mutex_);
    // Comparing pointers, not just SIDs, makes sure that the id goes to the very object that is in
    // the map.
    if (FindSubscriber(subscriber->event_url, subscriber->sid) == subscriber) {
      (*subscriber).*field = timer_id;
      return;
    }
  }
  // Ended meanwhile: nobody else knows this timer.
  CancelAndFree(timer_id);
}

void SubscribeHandler::GenerateSID(std::string& out) {
  out = "uuid:";
  try {
    // The result is the prefix and the 36-character text form of a random UUID.
    boost::uuids::basic_random_generator<boost::random::mt19937> generator;
    out += boost::uuids::to_string(generator());
  } catch (const std::exception& e) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Bad Cast Exception while converting UUID to string!");
  }
}

void SubscribeHandler::DeliverResponse(int timeout, std::string sid, void* session_context) {
  std::string date;
  if (utils::Generate_CurrentDate(date) != 0) {
    // The subscription stands, so the control point still hears of it.
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Generate_CurrentDate failed!");
    date.clear();
  }
  SendReply(detail::SubscribeAcceptedText(sid, date, timeout), session_context);
}

SubscribeHandler::Services::iterator SubscribeHandler::ResolveService(const std::string& uri) {
  Services::iterator service = services_.begin();
  for (; service != services_.end(); ++service) {
    const std::string& url = service->first;
    if (url.size() >= uri.size() && url.compare(url.size() - uri.size(), uri.size(), uri) == 0) {
      break;
    }
  }
  return service;
}

// Returns a shared pointer, so the object outlives its removal from the map while a caller works
// on it. Its fields still need mutex_. An unknown URL and an unknown SID both give an empty
// pointer.
boost::shared_ptr<SubscribeHandler::SubscriberInfo> SubscribeHandler::FindSubscriber(
    const std::string& event_url, const std::string& sid) {
  Lock lock(mutex_);
  auto service = services_.find(event_url);
  if (service == services_.end()) return boost::shared_ptr<SubscriberInfo>();
  auto subscriber = service->second->subscribers.find(sid);
  if (subscriber == service->second->subscribers.end()) return boost::shared_ptr<SubscriberInfo>();
  return subscriber->second;
}

void SubscribeHandler::HandleReSubscribeRequest(const boost::shared_ptr<utils::HTTPInfo>& request,
                                                void* session, const std::string& uri,
                                                const std::string& sid) {
  if (!HasHeader(*request, "HOST")) {
    SendFixed(GenaReply::kRenewalWithoutHost, session);
    return;
  }
  if (HasHeader(*request, "NT") || HasHeader(*request, "CALLBACK")) {
    SendFixed(GenaReply::kRenewalWithNtOrCallback, session);
    return;
  }
  int expiry_timer_id = 0;
  std::string event_url;
  {
    Lock lock(mutex_);
    Services::iterator service = ResolveService(uri);
    boost::shared_ptr<SubscriberInfo> subscriber;
    if (service != services_.end()) subscriber = FindSubscriber(service->first, sid);
    if (!subscriber) {
      SendFixed(GenaReply::kUnknownServiceOrSid, session);
      return;
    }
    event_url = subscriber->event_url;
    expiry_timer_id = subscriber->expiry_timer_id;
  }
  CancelAndFree(expiry_timer_id);
  // The expiry may have ended it while the timer was being cancelled.
  boost::shared_ptr<SubscriberInfo> subscriber;
  int timeout = 0;
  {
    Lock lock(mutex_);
    subscriber = FindSubscriber(event_url, sid);
    if (subscriber) {
      subscriber->expiry_timer_id = 0;
      timeout = subscriber->timeout_s;
    }
  }
  if (!subscriber) {
    SendFixed(GenaReply::kUnknownServiceOrSid, session);
    return;
  }
  DeliverResponse(timeout, sid, session);
  if (timeout != 0) {
    ArmTimer(subscriber, 1000 * timeout, &SubscriberInfo::expiry_timer_id, &OnTimerExpiry);
  }
}

void SubscribeHandler::HandleUnSubscribeMessage(const boost::shared_ptr<utils::HTTPInfo>& request,
                                                void* session) {
  std::string sid;
  std::string uri;
  if (request->GetHeaderValue("SID", sid) != 0 || sid.empty() || request->GetURI(uri) != 0 ||
      uri.empty()) {
    SendFixed(GenaReply::kUnsubscribeWithoutSidOrUri, session);
    return;
  }
  KEL_LOG(CD_CONTROL, LEVEL_VERBOSE, "Received unsubscribe for sid [%s]", sid.c_str());
  if (HasHeader(*request, "NT") || HasHeader(*request, "CALLBACK")) {
    SendFixed(GenaReply::kUnsubscribeWithNtOrCallback, session);
    return;
  }
  boost::shared_ptr<SubscriberInfo> subscriber;
  boost::shared_ptr<ServiceInfo> service;
  int initial_timer_id = 0;
  {
    Lock lock(mutex_);
    Services::iterator found = ResolveService(uri);
    if (found != services_.end()) {
      service = found->second;
      subscriber = FindSubscriber(found->first, sid);
    }
    if (!subscriber) {
      SendFixed(GenaReply::kUnknownServiceOrSid, session);
      return;
    }
    if (!subscriber->initial_event_sent) initial_timer_id = subscriber->initial_event_timer_id;
  }
  if (initial_timer_id != 0) {
    void* argument = nullptr;
    utils::Timer::Cancel(initial_timer_id, &argument);
    if (argument != nullptr) {
      // Still armed: the control point gets its initial event now.
      FreeCopy(argument);
      Lock lock(mutex_);
      if (!subscriber->initial_event_sent) {
        subscriber->initial_event_sent = true;
        if (service->callback != nullptr) {
          service->callback(subscriber->callback_ip, subscriber->callback_port, subscriber->sid,
                            subscriber->callback_path, service->service_type);
        }
      }
    }
  }
  int expiry_timer_id = 0;
  {
    Lock lock(mutex_);
    expiry_timer_id = subscriber->expiry_timer_id;
    subscriber->expiry_timer_id = 0;
    service->subscribers.erase(sid);
  }
  CancelAndFree(expiry_timer_id);
  KEL_LOG(CD_CONTROL, LEVEL_VERBOSE, "Processed unsubscribe for sid [%s]", sid.c_str());
  SendFixed(GenaReply::kUnsubscribed, session);
}

// Removes the subscriber whose current expiry timer is this one. The argument names only the
// service, so its subscribers are searched by timer id. If the subscription has ended or its id
// was cleared by a renewal, nothing matches and only the argument is freed.
void SubscribeHandler::HandleTimerExpiry(const int& timer_id, void* argument) {
  const std::string* event_url = static_cast<std::string*>(argument);
  {
    Lock lock(mutex_);
    auto service = services_.find(*event_url);
    if (service != services_.end()) {
      auto& subscribers = service->second->subscribers;
      for (auto it = subscribers.begin(); it != subscribers.end(); ++it) {
        if (it->second->expiry_timer_id == timer_id) {
          KEL_LOG(CD_CONTROL, LEVEL_VERBOSE, "Subscription [%s] expired", it->first.c_str());
          // The erase makes the iterator invalid, so the loop has to stop here; the SID is logged
          // first for the same reason.
          subscribers.erase(it);
          break;
        }
      }
    }
  }
  FreeCopy(argument);
}

// Asks the service, through its callback, to send the initial event to the subscriber that owns
// this timer.
void SubscribeHandler::HandleInitialEventTimerExpiry(const int& timer_id, void* argument) {
  const std::string* event_url = static_cast<std::string*>(argument);
  {
    Lock lock(mutex_);
    auto service = services_.find(*event_url);
    if (service != services_.end()) {
      for (auto& entry : service->second->subscribers) {
        SubscriberInfo& subscriber = *entry.second;
        if (subscriber.initial_event_timer_id != timer_id) continue;
        // The callback runs and the flag is set under one lock. EachMulticastNotify takes the same
        // lock and skips subscribers without the flag, so no multicast event slips in ahead of the
        // initial one.
        if (!subscriber.initial_event_sent && service->second->callback != nullptr) {
          service->second->callback(subscriber.callback_ip, subscriber.callback_port,
                                    subscriber.sid, subscriber.callback_path,
                                    service->second->service_type);
          subscriber.initial_event_sent = true;
        }
        break;
      }
    }
  }
  FreeCopy(argument);
}

bool SubscribeHandler::AddServiceInfo(const std::string& /*udn*/, const std::string& event_url,
                                      const std::string& service_type,
                                      SubscribeCallback callback, SubscribeCallback accepted) {
  auto service = boost::make_shared<ServiceInfo>();
  service->service_type = service_type;
  service->callback = callback;
  service->accepted = accepted;
  Lock lock(mutex_);
  return services_.insert(std::make_pair(event_url, service)).second;
}

// Callers first take these subscribers out of services_ and release mutex_. An ArmTimer call still
// under way then finds its subscriber missing and cancels its own timer, so it need not be covered
// here.
void SubscribeHandler::CancelTimers(
    const std::vector<boost::shared_ptr<SubscriberInfo>>& subscribers) {
  for (const boost::shared_ptr<SubscriberInfo>& subscriber : subscribers) {
    CancelAndFree(subscriber->expiry_timer_id);
    CancelAndFree(subscriber->initial_event_timer_id);
  }
}

bool SubscribeHandler::RemoveServiceInfo(const std::string& event_url) {
  std::vector<boost::shared_ptr<SubscriberInfo>> ended;
  {
    Lock lock(mutex_);
    auto service = services_.find(event_url);
    if (service == services_.end()) {
      KEL_LOG(CD_CONTROL, LEVEL_VERBOSE, "No services to remove.");
      return false;
    }
    // The subscribers are collected before the service goes, because their timer ids are needed
    // once the mutex is free.
    for (auto& entry : service->second->subscribers) ended.push_back(entry.second);
    services_.erase(service);
  }
  CancelTimers(ended);
  return true;
}

// Builds one message for each subscriber that has had its initial event and passes it to `send`,
// all under the mutex. The first false from `send` ends the round: subscribers later in the map
// get nothing and their keys are not taken. A service with no subscribers gives CONTROL_OK.
int SubscribeHandler::EachMulticastNotify(
    const std::string& event_url, const std::string& body,
    const std::function<bool(const SubscriberInfo&, const std::string&)>& send) {
  Lock lock(mutex_);
  auto service = services_.find(event_url);
  if (service == services_.end()) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "No valid service found!");
    return CONTROL_NO_SERVICE;
  }
  std::string date;
  // The date is made once and shared by all messages of the round; without it nothing is sent.
  if (utils::Generate_CurrentDate(date) != 0) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Generate_CurrentDate failed!");
    return CONTROL_FAILED;
  }
  for (auto& entry : service->second->subscribers) {
    SubscriberInfo& subscriber = *entry.second;
    if (!subscriber.initial_event_sent) continue;
    // Each subscriber has its own sequence, and the mutex keeps two senders from working on it at
    // once. The key is taken before the send, so it is used up even if that send fails.
    const std::uint32_t key = detail::TakeEventKey(subscriber.seq);
    KEL_LOG(CD_CONTROL, LEVEL_DEBUG, "Sending Event to ip_address [%s]",
            subscriber.callback_ip.c_str());
    if (!send(subscriber, detail::NotifyToAllText(subscriber.callback_path, subscriber.sid, key,
                                                  date, subscriber.callback_ip,
                                                  subscriber.callback_port, body))) {
      KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Error : BX_CDC_PACKET_SENDING_FAILED");
      return CONTROL_EVENT_NOT_SENT;
    }
  }
  return CONTROL_OK;
}

// Sends from within the locked round. The listener is empty and the session id is dropped, so
// CONTROL_OK says only that each SendTCPHTTPPacket call returned 0, not that a subscriber
// answered.
int SubscribeHandler::SendEventToAll(const std::string& /*ignored*/, const std::string& body,
                                     const std::string& event_url) {
  return EachMulticastNotify(event_url, body,
                             [](const SubscriberInfo& subscriber, const std::string& notify) {
                               int session_id = 0;
                               return network_layer::SendTCPHTTPPacket(
                                          subscriber.callback_ip, subscriber.callback_port, notify,
                                          0, boost::shared_ptr<network_layer::ResponseListener>(),
                                          session_id) == 0;
                             });
}

int SubscribeHandler::SendSyncEventToAll(const std::string& /*ignored*/, const std::string& body,
                                         const std::string& event_url) {
  // Holds copies of what a send needs, because a subscriber may be changed or removed once the
  // mutex is released.
  struct Outgoing {
    std::string ip;
    int port;
    std::string notify;
  };
  std::vector<Outgoing> outgoing;
  const int result = EachMulticastNotify(
      event_url, body, [&](const SubscriberInfo& subscriber, const std::string& notify) {
        // Only collects, and returns true each time, so the round is not cut short and each
        // message gets its key while the mutex is held.
        outgoing.push_back(Outgoing{subscriber.callback_ip, subscriber.callback_port, notify});
        return true;
      });
  if (result != CONTROL_OK) return result;
  // Blocking sends run without the mutex, so one slow subscriber holds up no
  // request, timer or other sender. Their results are not looked at: every
  // subscriber is tried.
  for (const Outgoing& one : outgoing) {
    boost::shared_ptr<utils::HTTPInfo> response = boost::make_shared<utils::HTTPInfo>();
    network_layer::SendSyncTCPPacket(one.ip, one.port, one.notify, 0, response);
  }
  return CONTROL_OK;
}

// Sends one message to the address the caller gives; the stored callback address is not consulted.
// The service must be registered, and with `need_subscriber` the SID must be in its map. Both are
// checked under the mutex, which is released before sending, so the subscription may still end in
// between.
int SubscribeHandler::SendOne(const std::string& ip, const int& port, const std::string& sid,
                              const std::string& body, const std::string& callback_path,
                              const std::string& event_url, bool need_subscriber, bool blocking) {
  {
    Lock lock(mutex_);
    auto service = services_.find(event_url);
    if (service == services_.end()) {
      KEL_LOG(CD_CONTROL, LEVEL_ERROR, "No valid service found!");
      return CONTROL_NO_SERVICE;
    }
    if (need_subscriber && service->second->subscribers.count(sid) == 0) {
      KEL_LOG(CD_CONTROL, LEVEL_ERROR, "No valid subscribers found!");
      return CONTROL_NO_SUBSCRIBER;
    }
  }
  const std::string notify = detail::NotifyToOneText(callback_path, sid, ip, port, body);
  if (blocking) {
    KEL_LOG(CD_CONTROL, LEVEL_DEBUG, "Sending Sync Single Event to ip_address [%s] [%s]",
            ip.c_str(), sid.c_str());
    boost::shared_ptr<utils::HTTPInfo> response = boost::make_shared<utils::HTTPInfo>();
    // The response object only receives the answer; the caller gets the send's result code, as in
    // the non-blocking case.
    return LogResult(sid, network_layer::SendSyncTCPPacket(ip, port, notify, 0, response));
  }
  KEL_LOG(CD_CONTROL, LEVEL_DEBUG, "Sending Single Event to ip_address [%s] [%s]", ip.c_str(),
          sid.c_str());
  int session_id = 0;
  return LogResult(sid, network_layer::SendTCPHTTPPacket(
                            ip, port, notify, 0,
                            boost::shared_ptr<network_layer::ResponseListener>(), session_id));
}

// Does not ask for a subscriber, so the initial event can still go out when the subscription ends
// before the service gets round to sending it.
int SubscribeHandler::SendInitialEventtoCP(const std::string& ip, const int& port,
                                           const std::string& sid, const std::string& body,
                                           const std::string& callback_path,
                                           const std::string& event_url) {
  return SendOne(ip, port, sid, body, callback_path, event_url, false, false);
}

// An unknown SID gives CONTROL_NO_SUBSCRIBER here, and nothing is sent.
int SubscribeHandler::SendEventtoCP(const std::string& ip, const int& port, const std::string& sid,
                                    const std::string& body, const std::string& callback_path,
                                    const std::string& event_url) {
  return SendOne(ip, port, sid, body, callback_path, event_url, true, false);
}

// Makes the same checks as SendEventtoCP, but blocks in the send. If it is called from a service
// callback, mutex_ stays held by that callback's caller for the whole wait.
int SubscribeHandler::SendSyncEventToCP(const std::string& ip, const int& port,
                                        const std::string& sid, const std::string& body,
                                        const std::string& callback_path,
                                        const std::string& event_url) {
  return SendOne(ip, port, sid, body, callback_path, event_url, true, true);
}

// Takes the second word of a request's start line. In "SUBSCRIBE /ev HTTP/1.1" the spaces are at 9
// and 13, so 3 characters from 10 give "/ev". A line without spaces is taken whole. An empty line,
// a leading space or two spaces after the first word give false and leave `out` alone.
bool SubscribeHandler::GetServiceUrlFromHttp(const std::string& start_line, std::string& out) {
  if (!start_line.empty() && start_line[0] == ' ') return false;
  const std::size_t first = start_line.find(' ');
  if (first == std::string::npos) {
    if (start_line.empty()) return false;
    out = start_line;
    return true;
  }
  const std::size_t second = start_line.find(' ', first + 1);
  const std::string text = start_line.substr(
      first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (text.empty()) return false;
  out = text;
  return true;
}

// Unregisters the listener first, then empties the map under the mutex and cancels the timers
// after releasing it. A request still being handled afterwards finds no service and is refused.
void SubscribeHandler::CleanUp() {
  network_layer::UnRegisterRequestListener(tcp_listener_id_);
  std::vector<boost::shared_ptr<SubscriberInfo>> ended;
  {
    Lock lock(mutex_);
    for (auto& service : services_) {
      for (auto& entry : service.second->subscribers) ended.push_back(entry.second);
    }
    services_.clear();
  }
  CancelTimers(ended);
}

// The timer's entry point for an expiry. The argument is freed exactly once, either by the
// handler's method or here, so HandleTimerExpiry must free it on each of its paths.
void OnTimerExpiry(int timer_id, void* argument) {
  // After the handler is gone only the copy is left to free.
  if (boost::shared_ptr<SubscribeHandler> handler = SubscribeHandler::FindInstance()) {
    handler->HandleTimerExpiry(timer_id, argument);
  } else {
    FreeCopy(argument);
  }
}

// Follows the same ownership rule as OnTimerExpiry. Without a handler the initial event is
// dropped.
void OnInitialEventTimerExpiry(int timer_id, void* argument) {
  if (boost::shared_ptr<SubscribeHandler> handler = SubscribeHandler::FindInstance()) {
    handler->HandleInitialEventTimerExpiry(timer_id, argument);
  } else {
    FreeCopy(argument);
  }
}

bool RegisterServiceForSubscribe(const std::string& udn, const std::string& event_url,
                                 const std::string& service_type, SubscribeCallback callback,
                                 SubscribeCallback accepted) {
  return SubscribeHandler::GetInstance()->AddServiceInfo(udn, event_url, service_type, callback,
                                                         accepted);
}

// False both when there is no handler and when the URL is not registered.
bool UnRegisterServiceFromSubscribe(const std::string& event_url) {
  boost::shared_ptr<SubscribeHandler> handler = SubscribeHandler::FindInstance();
  return handler && handler->RemoveServiceInfo(event_url);
}

// A missing handler gives the same code as an unknown URL, so callers need not tell the two apart.
// The first argument has no effect.
int SendMulticastEvent(const std::string& ignored, const std::string& body,
                       const std::string& event_url) {
  boost::shared_ptr<SubscribeHandler> handler = SubscribeHandler::FindInstance();
  return handler ? handler->SendEventToAll(ignored, body, event_url) : CONTROL_NO_SERVICE;
}

// Blocks for one subscriber after another, so the call can last as long as all their sends
// together.
int SendSyncMulticastEvent(const std::string& ignored, const std::string& body,
                           const std::string& event_url) {
  boost::shared_ptr<SubscribeHandler> handler = SubscribeHandler::FindInstance();
  return handler ? handler->SendSyncEventToAll(ignored, body, event_url) : CONTROL_NO_SERVICE;
}

// Meant to be usable from inside a service callback: the thread then holds mutex_ already and
// locks it a second time in SendOne.
int SendInitialEvent(const std::string& ip, const int& port, const std::string& sid,
                     const std::string& body, const std::string& callback_path,
                     const std::string& event_url) {
  boost::shared_ptr<SubscribeHandler> handler = SubscribeHandler::FindInstance();
  return handler ? handler->SendInitialEventtoCP(ip, port, sid, body, callback_path, event_url)
                 : CONTROL_NO_SERVICE;
}

int SendSingleEvent(const std::string& ip, const int& port, const std::string& sid,
                    const std::string& body, const std::string& callback_path,
                    const std::string& event_url) {
  boost::shared_ptr<SubscribeHandler> handler = SubscribeHandler::FindInstance();
  return handler ? handler->SendEventtoCP(ip, port, sid, body, callback_path, event_url)
                 : CONTROL_NO_SERVICE;
}

// Returns only after the blocking send has ended, with that send's result or the code of the check
// that failed before it.
int SendSyncSingleEvent(const std::string& ip, const int& port, const std::string& sid,
                        const std::string& body, const std::string& callback_path,
                        const std::string& event_url) {
  boost::shared_ptr<SubscribeHandler> handler = SubscribeHandler::FindInstance();
  return handler ? handler->SendSyncEventToCP(ip, port, sid, body, callback_path, event_url)
                 : CONTROL_NO_SERVICE;
}

}  // namespace cd_control
}  // namespace kel_upnp
