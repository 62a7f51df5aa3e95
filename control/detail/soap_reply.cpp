/*
 * Assembles the replies of SOAP control, each as one string holding head and body. The three
 * faults are made once by BuildFault and then shared by reference, while a response is formatted
 * anew for each call from the status, date, user agent and service body passed in. In both cases
 * the body's length is known before the head is written, because the head carries it. Nothing is
 * escaped or checked on the way.
 */
#include "control/detail/soap_reply.h"

#include <cstdint>

#include <boost/format.hpp>

namespace kel_upnp {
namespace cd_control {
namespace detail {

namespace {

// Macros, because adjacent string literals are joined at compile time; a constant variable could
// not be placed inside the templates below.
#define KEL_SOAP_ENVELOPE_NS "http://schemas.xmlsoap.org/soap/envelope/"
#define KEL_SOAP_ENCODING_NS "http://schemas.xmlsoap.org/soap/encoding/"

// Faults carry no DATE and no CONNECTION header, and their SERVER text is not
// the response's.
const char kFaultHead[] =
    "HTTP/1.1 %1% %2%\r\n"
    "EXT: \r\n"
    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    "SERVER:UPnP/1.1 Orlavin Brindlex Server/1.0\r\n"
    "CONTENT-LENGTH: %3%\r\n"
    "\r\n";
const char kFaultBody[] =
    "<?xml version=\"1.0\"?>"
    "<s:Envelope xmlns:s=\"" KEL_SOAP_ENVELOPE_NS "\" s:encodingStyle=\"" KEL_SOAP_ENCODING_NS "\">"
    "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
    "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
    "<errorCode>%1%</errorCode><errorDescription>%2%</errorDescription>"
    "</UPnPError></detail></s:Fault></s:Body></s:Envelope>";

const char kResponseHead[] =
    "HTTP/1.1 %d %s\r\n"
    "EXT: \r\n"
    "CONNECTION: close\r\n"
    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    "SERVER:UPnP/1.0, Orlavin Brindlex Server/1.0\r\n"
    "DATE: %s\r\n"
    "USER-AGENT: %s\r\n"
    "Content-Length: %d\r\n"
    "\r\n";
const char kResponseEnvelopeOpen[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope s:encodingStyle=\"" KEL_SOAP_ENCODING_NS "\" xmlns:s=\"" KEL_SOAP_ENVELOPE_NS "\">"
    "<s:Body>";
const char kResponseEnvelopeClose[] = "</s:Body></s:Envelope>";

// The body is formatted first, since its final size, with code and description filled in, goes
// into the head.
std::string BuildFault(int http_status, const char* reason, int upnp_code,
                       const char* description) {
  const std::string body = (boost::format(kFaultBody) % upnp_code % description).str();
  return (boost::format(kFaultHead) % http_status % reason % body.size()).str() + body;
}

}  // namespace

const std::size_t kResponseEnvelopeLength =
    sizeof kResponseEnvelopeOpen - 1 + sizeof kResponseEnvelopeClose - 1;
// Both subtractions drop a terminating NUL. Any edit to the envelope texts that changes their
// length stops the build here until the number is adjusted.
static_assert(sizeof kResponseEnvelopeOpen - 1 + sizeof kResponseEnvelopeClose - 1 == 192,
              "response envelope length");

const char kDefaultUserAgent[] = "DLNADOC/1.50 TVO_QRD_Orlavin Mobile/1.0 UPnP/1.0";

// The first call builds all three texts, whichever is asked for. Initialisation of local statics
// is thread-safe, and the returned reference stays valid until static destruction at exit.
const std::string& FaultText(Fault fault) {
  static const std::string kInvalidArgs = BuildFault(400, "Bad Request", 402, "Invalid Args");
  static const std::string kInvalidAction =
      BuildFault(500, "Internal Server Error", 401, "Invalid Action");
  static const std::string kActionFailed =
      BuildFault(500, "Internal Server Error", 501, "Action Failed");
  switch (fault) {
    case Fault::kInvalidArgs: return kInvalidArgs;
    case Fault::kInvalidAction: return kInvalidAction;
    case Fault::kActionFailed: break;
  }
  // Reached by kActionFailed and by any value outside the enumerators, so a reference is always
  // returned.
  return kActionFailed;
}

std::string ActionResponseText(int http_status, const char* reason, const std::string& date,
                               const std::string& user_agent, const std::string& body) {
  // A service body of 100 bytes announces 292: the 192 of the envelope are added.
  const std::uint64_t content_length =
      static_cast<std::uint64_t>(body.size()) + kResponseEnvelopeLength;
  std::string text = (boost::format(kResponseHead) % http_status % reason % date % user_agent %
                      content_length).str();
  // In memory sizes: the body is already held, so the sum fits.
  text.reserve(text.size() + body.size() + kResponseEnvelopeLength);
  // The service body is appended outside the format, so percent signs in it have no meaning and it
  // arrives byte for byte.
  text.append(kResponseEnvelopeOpen).append(body).append(kResponseEnvelopeClose);
  return text;
}

}  // namespace detail
}  // namespace cd_control
}  // namespace kel_upnp
