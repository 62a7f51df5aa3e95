#include "control/action_handler.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "control/detail/soap_reply.h"
#include "control/detail/soap_request.h"
#include "log/kel_log.h"
#include "utils/current_date.h"
#include "utils/timer.h"

namespace kel_upnp {
namespace cd_control {

using kel_utils::log::CD_CONTROL;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;

namespace {

typedef boost::lock_guard<boost::mutex> Lock;

// Sends the fixed fault on the connection, which it consumes.
void SendFault(detail::Fault fault, void* session_context) {
  // Allocated on the heap because a send that returns 0 takes the string over. On any other result
  // it still belongs to this function, which deletes it.
  std::string* reply = new std::string(detail::FaultText(fault));
  if (network_layer::SendResponsePacket(reply, static_cast<int>(reply->size()),
                                        session_context) != 0) {
    delete reply;
  }
}

void LogSent(int action_id, int result) {
  KEL_LOG(CD_CONTROL, LEVEL_VERBOSE, "[ActionHandler::ActionResponse] Action Response Sent. ");
  if (result != CONTROL_OK) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Answer to action [%d] not sent: %d %s", action_id, result,
            ControlResultName(result));
  }
}

}  // namespace

utils::SharedInstance<ActionHandler> ActionHandler::instance_;
// Atomic, so it can be changed while requests arrive. Each request reads it once when its timer is
// armed, so a change affects only later ones.
std::atomic<std::int64_t> ActionHandler::timeout_ms_{kActionTimeout.count()};

ActionHandler::ActionHandler() : next_action_id_(1), closed_(false) {}

ActionHandler::~ActionHandler() {}

boost::shared_ptr<ActionHandler> ActionHandler::GetInstance() {
  return instance_.Get([] { return boost::shared_ptr<ActionHandler>(new ActionHandler()); });
}

boost::shared_ptr<ActionHandler> ActionHandler::FindInstance() { return instance_.Find(); }

void ActionHandler::DestroyInstance() {
  const boost::shared_ptr<ActionHandler> instance = instance_.Take();
  // Outside the lock: cleaning up cancels timers, which waits for a time-out
  // that is firing, and that time-out looks the handler up.
  if (instance) instance->CleanUp();
}

void ActionHandler::SetActionTimeout(std::chrono::milliseconds timeout) {
  timeout_ms_ = timeout.count();
}

std::chrono::milliseconds ActionHandler::ActionTimeout() {
  return std::chrono::milliseconds(timeout_ms_.load());
}

// Checks the URL early to spare a pointless registration, registers with the network layer outside
// the lock, and lets the insert decide between competing threads. Returns true only if this call's
// entry went into the table. The service type must not be empty but is not stored.
bool ActionHandler::AddNewHandler(const std::string& udn, const std::string& control_url,
                                  const std::string& service_type,
                                  ActionRequestCallback callback) {
  if (control_url.empty() || udn.empty() || service_type.empty() || callback == nullptr) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Error in input arguments. ");
    return false;
  }
  {
    Lock lock(handlers_lock_);
    if (handlers_.count(control_url) != 0) {
      KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Control url registered already present in the list ");
      return false;
    }
  }
  auto info = boost::make_shared<ActionHandlerInfo>();
  int listener_id = -1;
  // The pattern is the method and the URL: "/control" gives "POST,/control". shared_from_this()
  // needs the handler to be owned by a shared_ptr already, which GetInstance sees to.
  if (network_layer::RegisterTCPRequestListener({"POST," + control_url}, shared_from_this(),
                                                listener_id) != 0) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Cannot register the pattern of [%s]", control_url.c_str());
    return false;
  }
  info->udn = udn;
  info->control_url = control_url;
  info->tcp_listener_id = listener_id;
  info->callback = callback;
  bool inserted;
  {
    Lock lock(handlers_lock_);
    inserted = handlers_.insert(std::make_pair(control_url, info)).second;
  }
  // Another thread registered the same URL meanwhile: its pattern stands.
  if (!inserted) network_layer::UnRegisterRequestListener(listener_id);
  return inserted;
}

// The entry leaves the table first, so that later requests no longer find it; then the network
// pattern goes, and last the actions still waiting for an answer are failed.
bool ActionHandler::RemoveHandler(const std::string& control_url) {
  boost::shared_ptr<ActionHandlerInfo> removed;
  {
    Lock lock(handlers_lock_);
    auto it = handlers_.find(control_url);
    if (it != handlers_.end()) {
      removed = it->second;
      handlers_.erase(it);
    }
  }
  if (!removed) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Trying to remove unknown control uri.");
    return false;
  }
  network_layer::UnRegisterRequestListener(removed->tcp_listener_id);
  // No service answers these any more.
  std::vector<boost::shared_ptr<ActionInfo>> orphans;
  {
    Lock lock(pending_lock_);
    // Moves the actions of other URLs to the front and keeps the order within both groups. With
    // pending A1, B2, A3 and A being removed, the list becomes B2, A1, A3, and `keep` points at
    // A1.
    auto keep = std::stable_partition(
        pending_.begin(), pending_.end(),
        [&](const boost::shared_ptr<ActionInfo>& a) { return a->control_url != control_url; });
    orphans.assign(keep, pending_.end());
    pending_.erase(keep, pending_.end());
  }
  // Called with pending_lock_ released: cancelling waits for a time-out that is firing, and that
  // time-out needs the same lock.
  FailActions(orphans);
  return true;
}

// Copies the values out under the lock, so the caller can go on without it even if the entry is
// removed meanwhile. The outputs are left alone when nothing matches.
bool ActionHandler::GetHandlerAndUDN(const std::string& head, ActionRequestCallback& callback,
                                     std::string& udn, std::string& control_url) {
  Lock lock(handlers_lock_);
  for (const auto& entry : handlers_) {
    if (head.find(entry.first) != std::string::npos) {
      callback = entry.second->callback;
      udn = entry.second->udn;
      control_url = entry.first;
      return true;
    }
  }
  return false;
}

int ActionHandler::NextActionId() {
  // Ids stay positive: after the largest one the count starts again at 1.
  int id = next_action_id_.load();
  // A failed exchange reloads `id`, so the next try starts from the current value and no two
  // callers get the same step of the count. From 7 it stores 8 and returns 7; from INT_MAX it
  // stores 1 and returns INT_MAX.
  while (!next_action_id_.compare_exchange_weak(id, id == INT_MAX ? 1 : id + 1)) {
  }
  return id;
}

// closed_ is tested under the lock that CleanUp holds while it sets the flag and empties the list.
// An action is therefore either in the list CleanUp fails or refused here, and cannot be stranded
// in between.
bool ActionHandler::AddPending(const boost::shared_ptr<ActionInfo>& action) {
  Lock lock(pending_lock_);
  if (closed_) return false;
  pending_.push_back(action);
  return true;
}

// Up to and including a refused AddPending, this method alone knows the connection, so each early
// exit sends a fault itself. Once the action is pending another thread may answer it, so from then
// on this method sends nothing.
void ActionHandler::OnTCPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request,
                                         void* session_context) {
  std::string head;
  if (!request || request->GetHeader(head) != 0) {
    SendFault(detail::Fault::kInvalidArgs, session_context);
    return;
  }
  ActionRequestCallback callback = nullptr;
  std::string udn;
  auto action = boost::make_shared<ActionInfo>();
  if (!GetHandlerAndUDN(head, callback, udn, action->control_url)) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "No control URL registered for the request");
    SendFault(detail::Fault::kInvalidAction, session_context);
    return;
  }
  action->action_id = NextActionId();
  action->session = session_context;
  // 0 stands for no timer, the same value Start gives when it cannot arm one.
  action->timer_id = 0;
  std::string action_name;
  std::string service_type;
  detail::Arguments arguments;
  if (!detail::ExtractVariables(request, action_name, service_type, arguments)) {
    SendFault(detail::Fault::kInvalidArgs, session_context);
    return;
  }
  // Pending before the timer is armed, so that a short time-out finds it; the
  // timer is armed outside every lock of this handler (the Timer thread holds
  // the Timer's lock when it takes pending_lock_).
  if (!AddPending(action)) {
    SendFault(detail::Fault::kActionFailed, session_context);
    return;
  }
  const std::int64_t timeout = timeout_ms_.load();
  // The limit is applied in 64 bits before the cast: 3,000,000,000 ms becomes 2,147,483,647
  // instead of wrapping to a negative delay. The raw pointer does not keep the action alive; it
  // serves only as a key to look it up.
  const int timer_id = utils::Timer::Start(
      static_cast<int>(std::min<std::int64_t>(timeout, INT_MAX)), &ActionTimerCallback,
      action.get());
  // Not fatal: the action stays pending until it is answered, its URL is removed or the handler is
  // cleaned up.
  if (timer_id == 0) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "No timer for action [%d]: it waits for its answer",
            action->action_id);
  }
  bool still_pending;
  {
    Lock lock(pending_lock_);
    // The test and the storing of the timer id share one hold of the lock, so whoever takes the
    // action out later also sees the timer to cancel.
    still_pending = std::find(pending_.begin(), pending_.end(), action) != pending_.end();
    if (still_pending) action->timer_id = timer_id;
  }
  if (!still_pending) {
    // Answered meanwhile (time-out, removal, clean-up): whoever took it out
    // could not cancel a timer it did not know, so this does, and the
    // service is not told of an action already answered.
    utils::Timer::Cancel(timer_id, nullptr);
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Action [%d] ended before it reached the service",
            action->action_id);
    return;
  }
  auto control_point = boost::make_shared<stCpDeviceDetails>();
  request->GetClientIpAddress(control_point->ip);
  request->GetHeaderValue("User-Agent", control_point->user_agent);
  std::string interface_ip;
  request->GetMyIpAddress(interface_ip);
  // Runs on the thread that delivered the request with no lock of this handler held, so the
  // service may answer from inside the callback or keep the id and answer later.
  callback(action_name, service_type, arguments, control_point, interface_ip, action->action_id);
}

// Finding and erasing happen under one lock, so when an answer and a time-out compete for an
// action only one gets it. On failure `out` is unchanged.
bool ActionHandler::RemoveAndGetAction(const int& action_id, boost::shared_ptr<ActionInfo>& out) {
  Lock lock(pending_lock_);
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const boost::shared_ptr<ActionInfo>& a) {
                           return a->action_id == action_id;
                         });
  if (it == pending_.end()) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR,
            "[ActionHandler::ActionResponse] Unable to retrieve action info. ");
    return false;
  }
  out = *it;
  pending_.erase(it);
  return true;
}

// Expects an action already off the pending list and no lock held, since the cancel may wait for a
// time-out that is firing. That time-out no longer finds the action and does nothing. A failed
// date does not stop the reply, which then goes out with an empty one.
std::string ActionHandler::ResponseFor(const ActionInfo& action, const int& http_status,
                                       const std::string& user_agent, const std::string& body) {
  utils::Timer::Cancel(action.timer_id, nullptr);
  std::string date;
  if (utils::Generate_CurrentDate(date) != 0) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "[ActionHandler::ActionResponse] Date generation failed!");
    date.clear();
  }
  return detail::ActionResponseText(http_status, GetStatusString(http_status), date,
                                    user_agent.empty() ? detail::kDefaultUserAgent : user_agent,
                                    body);
}

// The action is gone from the list before the send, so a failed send cannot be retried: a second
// call with the same id returns CONTROL_ACTION_NOT_PENDING.
int ActionHandler::ActionResponse(const int& http_status, const std::string& user_agent,
                                  const std::string& body, const int& action_id) {
  boost::shared_ptr<ActionInfo> action;
  if (!RemoveAndGetAction(action_id, action)) return CONTROL_ACTION_NOT_PENDING;
  std::string* reply = new std::string(ResponseFor(*action, http_status, user_agent, body));
  const int result =
      network_layer::SendResponsePacket(reply, static_cast<int>(reply->size()), action->session);
  // Same ownership rule as in SendFault: only a result of 0 passes the string on.
  if (result != 0) delete reply;
  LogSent(action->action_id, result);
  return result;
}

int ActionHandler::SyncActionResponse(const int& http_status, const std::string& user_agent,
                                      const std::string& body, const int& action_id) {
  boost::shared_ptr<ActionInfo> action;
  if (!RemoveAndGetAction(action_id, action)) return CONTROL_ACTION_NOT_PENDING;
  // A local string is enough here: this send does not take ownership, so there is nothing to
  // delete whatever it returns.
  const std::string reply = ResponseFor(*action, http_status, user_agent, body);
  const int result = network_layer::SendSyncResponsePacket(
      reply, static_cast<int>(reply.size()), action->session);
  LogSent(action->action_id, result);
  return result;
}

void ActionHandler::TimerCallback(int timer_id, void* argument) {
  // Found by address, not read through it: an action no longer pending may
  // belong to a handler that was destroyed.
  boost::shared_ptr<ActionInfo> action;
  {
    Lock lock(pending_lock_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const boost::shared_ptr<ActionInfo>& a) { return a.get() == argument; });
    // An answer, a removal or the clean-up got there first and takes care of the reply.
    if (it == pending_.end()) return;
    action = *it;
    pending_.erase(it);
  }
  KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Action [%d] unanswered in time (timer %d)", action->action_id,
          timer_id);
  SendFault(detail::Fault::kActionFailed, action->session);
}

// The actions must already be off the pending list, which makes the caller the only one to answer
// them, and pending_lock_ must be free because of the cancel.
void ActionHandler::FailActions(const std::vector<boost::shared_ptr<ActionInfo>>& actions) {
  for (const boost::shared_ptr<ActionInfo>& action : actions) {
    utils::Timer::Cancel(action->timer_id, nullptr);
    SendFault(detail::Fault::kActionFailed, action->session);
  }
}

// The table is emptied and the patterns withdrawn before the pending list is closed, so new
// requests dry up first; one already on its way is refused by AddPending. Each container is
// swapped out under its lock and worked through after the lock is released.
void ActionHandler::CleanUp() {
  std::map<std::string, boost::shared_ptr<ActionHandlerInfo>> handlers;
  {
    Lock lock(handlers_lock_);
    handlers.swap(handlers_);
  }
  for (const auto& entry : handlers) {
    network_layer::UnRegisterRequestListener(entry.second->tcp_listener_id);
  }
  std::vector<boost::shared_ptr<ActionInfo>> pending;
  {
    Lock lock(pending_lock_);
    closed_ = true;
    pending.swap(pending_);
  }
  FailActions(pending);
}

// Looks the handler up instead of carrying a pointer to it, so a timer that fires after
// DestroyInstance has emptied the slot finds no handler and does nothing.
void ActionTimerCallback(int timer_id, void* argument) {
  if (boost::shared_ptr<ActionHandler> handler = ActionHandler::FindInstance()) {
    handler->TimerCallback(timer_id, argument);
  }
}

// The only one of these four functions that creates the handler; the others treat a missing one as
// having no URLs and no pending actions.
bool AddActionRequestHandler(const std::string& udn, const std::string& control_url,
                             const std::string& service_type, ActionRequestCallback callback) {
  return ActionHandler::GetInstance()->AddNewHandler(udn, control_url, service_type, callback);
}

bool RemoveActionRequestHandler(const std::string& control_url) {
  boost::shared_ptr<ActionHandler> handler = ActionHandler::FindInstance();
  if (!handler) {
    KEL_LOG(CD_CONTROL, LEVEL_ERROR, "Trying to remove unknown control uri.");
    return false;
  }
  return handler->RemoveHandler(control_url);
}

int SendActionResponse(const int& http_status, const std::string& user_agent,
                       const std::string& body, const int& action_id) {
  boost::shared_ptr<ActionHandler> handler = ActionHandler::FindInstance();
  // Without a handler no action can be waiting, so the result is the same as for an unknown id.
  if (!handler) return CONTROL_ACTION_NOT_PENDING;
  return handler->ActionResponse(http_status, user_agent, body, action_id);
}

int SendSyncActionResponse(const int& http_status, const std::string& user_agent,
                           const std::string& body, const int& action_id) {
  boost::shared_ptr<ActionHandler> handler = ActionHandler::FindInstance();
  if (!handler) return CONTROL_ACTION_NOT_PENDING;
  return handler->SyncActionResponse(http_status, user_agent, body, action_id);
}

}  // namespace cd_control
}  // namespace kel_upnp
