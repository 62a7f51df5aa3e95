// The SOAP side of device control: one process-wide handler that owns the
// registered control URLs and the actions waiting for their service's answer.
//
// Threads: requests arrive on the network layer's TCP dispatch threads, the
// time-outs fire on the Timer thread, answers come from the service's threads.
// Each received action gets exactly one reply: the service's answer, the
// "Action Failed" fault once its time-out has passed, or that fault when its
// control URL is removed or the handler destroyed. Whoever takes an action out
// of the pending list sends that reply, and keeps the action alive until its
// timer is cancelled, so a time-out that is firing never reads a freed one.
#ifndef KEL_CONTROL_ACTION_HANDLER_H
#define KEL_CONTROL_ACTION_HANDLER_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "control/cd_control.h"
#include "network/network_layer.h"
#include "utils/http_info.h"
#include "utils/shared_instance.h"

namespace kel_upnp {
namespace cd_control {

// How long an action waits for its service's answer.
constexpr std::chrono::milliseconds kActionTimeout(30000);

class ActionHandler : public network_layer::TCPRequestListener,
                      public boost::enable_shared_from_this<ActionHandler> {
 public:
  // One registered control URL.
  struct ActionHandlerInfo {
    std::string udn;
    std::string control_url;
    int tcp_listener_id;
    ActionRequestCallback callback;
  };

  // One action waiting for its answer; its timer's argument points here.
  struct ActionInfo {
    int action_id;
    void* session;
    int timer_id;             // 0 until the timer is armed
    std::string control_url;  // whose removal answers it
  };

  // The handler, made on first use.
  static boost::shared_ptr<ActionHandler> GetInstance();
  // The handler if there is one; never makes it.
  static boost::shared_ptr<ActionHandler> FindInstance();
  // Unregisters every control URL and answers every pending action with the
  // fault; a later GetInstance makes a new handler.
  static void DestroyInstance();

  ~ActionHandler() override;

  bool AddNewHandler(const std::string& udn, const std::string& control_url,
                     const std::string& service_type, ActionRequestCallback callback);
  bool RemoveHandler(const std::string& control_url);

  void OnTCPRequestReceived(boost::shared_ptr<utils::HTTPInfo> request,
                            void* session_context) override;

  int ActionResponse(const int& http_status, const std::string& user_agent,
                     const std::string& body, const int& action_id);
  int SyncActionResponse(const int& http_status, const std::string& user_agent,
                         const std::string& body, const int& action_id);

  // The time-out of the action `argument` points to.
  void TimerCallback(int timer_id, void* argument);

  // The time-out of actions received from now on; tests shorten it.
  static void SetActionTimeout(std::chrono::milliseconds timeout);
  static std::chrono::milliseconds ActionTimeout();

 private:
  ActionHandler();
  ActionHandler(const ActionHandler&) = delete;
  ActionHandler& operator=(const ActionHandler&) = delete;

  // The first registered control URL, in key order, that occurs in the head.
  bool GetHandlerAndUDN(const std::string& head, ActionRequestCallback& callback,
                        std::string& udn, std::string& control_url);
  int NextActionId();
  // Appends, unless the handler is closed; false then.
  bool AddPending(const boost::shared_ptr<ActionInfo>& action);
  bool RemoveAndGetAction(const int& action_id, boost::shared_ptr<ActionInfo>& out);
  // Builds the response for the action taken out of pending, after its
  // timer is cancelled.
  std::string ResponseFor(const ActionInfo& action, const int& http_status,
                          const std::string& user_agent, const std::string& body);
  void CleanUp();
  // Cancels each one's timer and answers it with the fault.
  static void FailActions(const std::vector<boost::shared_ptr<ActionInfo>>& actions);

  std::atomic<int> next_action_id_;
  boost::mutex pending_lock_;  // pending_, closed_
  std::vector<boost::shared_ptr<ActionInfo>> pending_;  // in arrival order
  bool closed_;  // set by CleanUp: nothing is added to pending_ after it
  boost::mutex handlers_lock_;  // handlers_
  std::map<std::string, boost::shared_ptr<ActionHandlerInfo>> handlers_;  // by control URL

  static utils::SharedInstance<ActionHandler> instance_;
  static std::atomic<std::int64_t> timeout_ms_;
};

// The TimerExpiryCallback of the action time-out.
void ActionTimerCallback(int timer_id, void* argument);

}  // namespace cd_control
}  // namespace kel_upnp

#endif
