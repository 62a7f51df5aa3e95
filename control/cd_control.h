// Device control's public face: the records and callbacks through which a
// service receives SOAP actions and subscriptions, and the free functions
// with which it registers its control and event URLs, answers and events.
//
// A service registers a control URL with a callback. Each POST to that URL
// that parses is handed to the callback on one of the network layer's TCP
// dispatch threads, with no lock of this component held, together with an
// action id. The service answers that id exactly once, from any thread (also
// from inside the callback), with SendActionResponse or SendSyncActionResponse.
// An action left unanswered for kActionTimeout is answered with the "Action
// Failed" fault instead, and so is every action still pending when its
// control URL is removed or control is terminated: each connection gets
// exactly one reply.
#ifndef KEL_CONTROL_CD_CONTROL_H
#define KEL_CONTROL_CD_CONTROL_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "control/control_result.h"

namespace kel_upnp {
namespace cd_control {

// One action argument, in document order.
struct StrArgument {
  std::string name;
  std::string value;  // as the XML gives it, not unescaped; " " when written empty
};

// The control point that sent the action.
struct stCpDeviceDetails {
  std::string ip;          // the client address of the connection
  std::string user_agent;  // its "User-Agent" header, empty when absent
};

// interface_ip is the local address the request arrived on.
typedef void (*ActionRequestCallback)(const std::string& action_name,
                                      const std::string& service_type,
                                      const std::vector<boost::shared_ptr<StrArgument>>& arguments,
                                      boost::shared_ptr<stCpDeviceDetails> control_point,
                                      const std::string& interface_ip, const int& action_id);

// Asks the service for a new subscriber's initial event, which it sends with
// SendSingleEvent (or SendInitialEvent) to the given address. Called once per
// subscriber, on the Timer thread 500 ms after the subscription, or at its
// UNSUBSCRIBE if that comes first; it may send from inside the call, but
// must not block (no synchronous send).
typedef void (*SubscribeCallback)(const std::string& cp_ip, const int& cp_port,
                                  const std::string& sid, const std::string& callback_path,
                                  const std::string& service_type);

// Life cycle, called from the start-up and shut-down thread: the first
// initialise creates the action handler, then the subscription handler; the
// last terminate destroys them the other way round, answering the actions
// still pending and ending every subscription. Calls nest.
void InitializeCDControl();
void TerminateCDControl();

// Registers control_url (its head must contain "POST" and the URL) for the
// callback. False for an empty udn, URL or service type, a null callback, or
// a URL already registered.
bool AddActionRequestHandler(const std::string& udn, const std::string& control_url,
                             const std::string& service_type, ActionRequestCallback callback);
// Unregisters the URL and answers its pending actions with the fault. False
// for an unknown URL.
bool RemoveActionRequestHandler(const std::string& control_url);

// Answers an action: http_status with its reason, the body inside the SOAP
// envelope unchanged (the service builds and escapes it), the default user
// agent when user_agent is empty. CONTROL_OK, CONTROL_ACTION_NOT_PENDING, or
// the network layer's send result. The asynchronous one returns at once; the
// synchronous one blocks until the reply is written, so it must not be called
// from a timer callback.
int SendActionResponse(const int& http_status, const std::string& user_agent,
                       const std::string& body, const int& action_id);
int SendSyncActionResponse(const int& http_status, const std::string& user_agent,
                           const std::string& body, const int& action_id);

// Registers an event URL for subscriptions (the udn is not used). False when
// the URL is already registered. `accepted`, when set, is told of each new
// subscription just before it is answered (same arguments and rules as the
// initial-event callback, but it sends nothing), so that the service can
// address its events to the new SID at once.
bool RegisterServiceForSubscribe(const std::string& udn, const std::string& event_url,
                                 const std::string& service_type, SubscribeCallback callback,
                                 SubscribeCallback accepted = nullptr);
// Ends the URL's subscriptions and unregisters it; false for an unknown URL.
bool UnRegisterServiceFromSubscribe(const std::string& event_url);

// Events. The body follows the XML declaration. CONTROL_OK when handed to the
// network layer (asynchronous) or sent (Sync), CONTROL_FAILED without a date,
// CONTROL_NO_SERVICE, CONTROL_NO_SUBSCRIBER, CONTROL_EVENT_NOT_SENT, or the
// network layer's own result.
// To every subscriber that had its initial event, each with its next key
// (the first string is ignored).
int SendMulticastEvent(const std::string& ignored, const std::string& body,
                       const std::string& event_url);
int SendSyncMulticastEvent(const std::string& ignored, const std::string& body,
                           const std::string& event_url);
// To one address with key 0. SendInitialEvent needs only the service; the
// other two also a subscriber with that SID.
int SendInitialEvent(const std::string& ip, const int& port, const std::string& sid,
                     const std::string& body, const std::string& callback_path,
                     const std::string& event_url);
int SendSingleEvent(const std::string& ip, const int& port, const std::string& sid,
                    const std::string& body, const std::string& callback_path,
                    const std::string& event_url);
int SendSyncSingleEvent(const std::string& ip, const int& port, const std::string& sid,
                        const std::string& body, const std::string& callback_path,
                        const std::string& event_url);

// The reason phrase of the response status line: the table's, else that of
// the code's class (1xx to 5xx), else "UNKNOWN". Never null.
const char* GetStatusString(int code);

}  // namespace cd_control
}  // namespace kel_upnp

#endif
