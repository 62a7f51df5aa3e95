#include "filetransfer/detail/transport_events.h"

#include <algorithm>

#include "control/cd_control.h"
#include "filetransfer/ftd_error.h"
#include "log/kel_log.h"

using namespace kel_utils::log;
namespace cc = kel_upnp::cd_control;

namespace filesharedevice {
namespace ftd {
namespace detail {

bool TransportEvents::UpdateControlPointInfo(const std::string& ip,
                                             const std::string& event_message, cp_info& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(list_.begin(), list_.end(),
                            [&](const cp_info& entry) { return entry.ip == ip; });
  if (found == list_.end()) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "No subscription Found. Adding new");
    cp_info waiting;
    waiting.ip = ip;
    waiting.event_message = event_message;
    list_.push_back(waiting);
    KEL_LOG(FTD, LEVEL_DEBUG, "Can't find subscribed cp for ip address %s", ip.c_str());
    return false;
  }
  found->event_message = event_message;
  KEL_LOG(FTD, LEVEL_VERBOSE, "Updated CP event message");
  out = *found;
  return true;
}

int TransportEvents::Send(const std::string& ip, const std::string& body,
                          const std::string& event_url, bool sync) {
  // The body is stored before it is sent, so that a subscription from that
  // address made meanwhile gets it as its initial event.
  cp_info cp;
  if (!UpdateControlPointInfo(ip, body, cp)) return FTD_FAILURE;
  int result = 0;
  if (sync) {
    KEL_LOG(FTD, LEVEL_DEBUG, "Sending sync event to CP [%s]", cp.ip.c_str());
    result = cc::SendSyncSingleEvent(cp.ip, cp.port, cp.sid, body, cp.callback, event_url);
  } else {
    KEL_LOG(FTD, LEVEL_DEBUG, "Sending Event to CP [%s]", cp.ip.c_str());
    result = cc::SendSingleEvent(cp.ip, cp.port, cp.sid, body, cp.callback, event_url);
  }
  if (result == 0) {
    KEL_LOG(FTD, LEVEL_DEBUG, "Success for sending Event to CP [%s]", cp.ip.c_str());
  } else {
    KEL_LOG(FTD, LEVEL_ERROR, "Error in sending event !!");
  }
  return result;
}

void TransportEvents::RecordSubscription(const std::string& ip, int port, const std::string& sid,
                                         const std::string& callback, std::string* body) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find_if(list_.begin(), list_.end(),
                            [&](const cp_info& entry) { return entry.ip == ip; });
  if (found != list_.end()) {
    KEL_LOG(FTD, LEVEL_VERBOSE, "CP is already subscribed, updating info");
    found->port = port;
    found->sid = sid;
    found->callback = callback;
    if (body != nullptr && !found->event_message.empty()) {
      KEL_LOG(FTD, LEVEL_VERBOSE, "Event message available. Setting new event [%s]",
              found->event_message.c_str());
      body->swap(found->event_message);
      found->event_message.clear();
    }
    return;
  }
  KEL_LOG(FTD, LEVEL_VERBOSE, "Subscription request from new cp");
  cp_info entry;
  entry.ip = ip;
  entry.port = port;
  entry.sid = sid;
  entry.callback = callback;
  list_.push_back(entry);
}

int TransportEvents::DispatchInitialEvent(const std::string& ip, int port, const std::string& sid,
                                          const std::string& callback,
                                          const std::string& empty_body,
                                          const std::string& event_url) {
  std::string body = empty_body;
  RecordSubscription(ip, port, sid, callback, &body);
  return cc::SendSingleEvent(ip, port, sid, body, callback, event_url);
}

void TransportEvents::TakeEntry(const std::string& ip, int port, const std::string& sid,
                                const std::string& callback) {
  RecordSubscription(ip, port, sid, callback, nullptr);
}

void TransportEvents::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  list_.clear();
}

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice
