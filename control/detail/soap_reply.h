// Every reply text of SOAP control: the three fixed UPnP faults and the
// action response. The fixed wire texts live in soap_reply.cpp only.
#ifndef KEL_CONTROL_DETAIL_SOAP_REPLY_H
#define KEL_CONTROL_DETAIL_SOAP_REPLY_H

#include <cstddef>
#include <string>

namespace kel_upnp {
namespace cd_control {
namespace detail {

enum class Fault {
  kInvalidArgs,    // 402 under HTTP 400: anything wrong with head, SOAPACTION or envelope
  kInvalidAction,  // 401 under HTTP 500: no registered control URL matches
  kActionFailed,   // 501 under HTTP 500: unanswered in time, or dropped
};

// The whole reply, head and body; built once.
const std::string& FaultText(Fault fault);

// Characters the response envelope adds around the service's body.
extern const std::size_t kResponseEnvelopeLength;

// User agent written when the service gives none.
extern const char kDefaultUserAgent[];

// The action response: status line with reason, the fixed head lines, DATE
// (may be empty), USER-AGENT and a Content-Length of body + envelope, then the
// body inside the envelope.
std::string ActionResponseText(int http_status, const char* reason, const std::string& date,
                               const std::string& user_agent, const std::string& body);

}  // namespace detail
}  // namespace cd_control
}  // namespace kel_upnp

#endif
