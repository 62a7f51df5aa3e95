// The fault replies as a control point reads them, written out in full.
#ifndef KEL_TESTS_CONTROL_SOAP_FAULTS_H
#define KEL_TESTS_CONTROL_SOAP_FAULTS_H

namespace kel_test {

// Builds a whole HTTP fault reply at compile time by joining string literals, so each argument
// must itself be a literal. The length is typed in by hand and must equal the bytes after the
// blank line: 405 with a three-digit code, plus the description.
#define KEL_TEST_FAULT(status_line, length, code, description)                                 \
  status_line "\r\n"                                                                          \
  "EXT: \r\n"                                                                                 \
  "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"                                             \
  "SERVER:UPnP/1.1 Orlavin Brindlex Server/1.0\r\n"                                           \
  "CONTENT-LENGTH: " length "\r\n"                                                            \
  "\r\n"                                                                                      \
  "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" " \
  "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"           \
  "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"               \
  "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" code "</errorCode>"     \
  "<errorDescription>" description "</errorDescription></UPnPError></detail></s:Fault>"       \
  "</s:Body></s:Envelope>"

// "Invalid Args" has 12 characters, so 405 + 12 = 417. Of the three faults, this one alone travels
// under HTTP 400.
constexpr char kInvalidArgsFault[] =
    KEL_TEST_FAULT("HTTP/1.1 400 Bad Request", "417", "402", "Invalid Args");
// 14 characters of description give 405 + 14 = 419.
constexpr char kInvalidActionFault[] =
    KEL_TEST_FAULT("HTTP/1.1 500 Internal Server Error", "419", "401", "Invalid Action");
// 13 characters give 418; a changed description needs its length changed too.
constexpr char kActionFailedFault[] =
    KEL_TEST_FAULT("HTTP/1.1 500 Internal Server Error", "418", "501", "Action Failed");

#undef KEL_TEST_FAULT

}  // namespace kel_test

#endif
