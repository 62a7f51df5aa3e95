// The fixed texts of description serving: refusals and the heads of the
// documents served.
#ifndef KEL_DISCOVERY_DETAIL_DESCRIPTION_REPLIES_H
#define KEL_DISCOVERY_DETAIL_DESCRIPTION_REPLIES_H

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

constexpr const char* BAD_REQUEST_REPLY = "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\n\r\n";

// The body, from "<?xml" on, is 417 bytes.
constexpr const char* UNAUTHORIZED_REPLY =
    "HTTP/1.1 401 Unauthorized\r\n"
    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    "SERVER:UPnP/1.1 Orlavin Brindlex Server/1.0\r\n"
    "CONTENT-LENGTH: 417\r\n"
    "\r\n"
    "<?xml version=\"1.0\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
    "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>401</errorCode>"
    "<errorDescription>Unauthorized</errorDescription></UPnPError></detail>"
    "</s:Fault></s:Body></s:Envelope>";

constexpr const char* NOT_FOUND_REPLY = "HTTP/1.1 404 Not Found\r\n\r\n";
constexpr const char* SERVER_ERROR_REPLY = "HTTP/1.1 500 Internal Server Error\r\n\r\n";

// The head of an XML document, from Content-Type on.
#define KEL_DESCRIPTION_HEAD_REST                  \
  "Content-Type: text/xml; charset=\"utf-8\"\r\n" \
  "Content-Length: %u\r\n"                         \
  "Connection: close\r\n"                          \
  "User-Agent: %s\r\n"                             \
  "Server: PMW, UPnP/1.0, Orlavin UPnP SDK/1.0\r\n"  \
  "\r\n"
// Filled with the language, the length and the user agent.
constexpr const char* DESCRIPTION_HEAD_LANG =
    "HTTP/1.1 200 OK\r\nContent-Language: %s\r\n" KEL_DESCRIPTION_HEAD_REST;
// Filled with the length and the user agent.
constexpr const char* DESCRIPTION_HEAD = "HTTP/1.1 200 OK\r\n" KEL_DESCRIPTION_HEAD_REST;
#undef KEL_DESCRIPTION_HEAD_REST

// Filled with the mimetype and the length.
constexpr const char* ICON_HEAD =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: %s\r\n"
    "Content-Length: %d\r\n"
    "Connection: close\r\n"
    "\r\n";

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
