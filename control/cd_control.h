// Device control's public face: the records and callback through which a
// service receives SOAP actions, and the free functions with which it
// registers its control URL and answers.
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

// Life cycle, called from the start-up and shut-down thread: the first
// initialise creates the action handler, the last terminate destroys it,
// answering whatever is still pending. Calls nest.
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

// The reason phrase of the response status line: the table's, else that of
// the code's class (1xx to 5xx), else "UNKNOWN". Never null.
const char* GetStatusString(int code);

}  // namespace cd_control
}  // namespace kel_upnp

#endif
