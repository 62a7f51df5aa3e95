// The unicast reply to an SSDP M-SEARCH: its two templates and the one
// builder that fills them.
#ifndef KEL_DISCOVERY_DETAIL_MSEARCH_REPLY_H
#define KEL_DISCOVERY_DETAIL_MSEARCH_REPLY_H

#include <string>

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

// Filled with the max-age, the date, the address and port of the HTTP
// server, the description URL, ST and USN (the UDN, or the UDN, "::" and ST).
#define KEL_MSEARCH_REPLY_HEAD                    \
  "HTTP/1.1 200 OK\r\n"                           \
  "CACHE-CONTROL: max-age=%d\r\n"                 \
  "DATE: %s\r\n"                                  \
  "EXT: \r\n"                                     \
  "LOCATION: http://%s:%d/%s\r\n"                 \
  "SERVER: PMW, UPnP/1.0, Orlavin UPnP SDK/1.0\r\n" \
  "ST: %s\r\n"
constexpr const char* MSEARCH_REPLY_TEMPLATE =
    KEL_MSEARCH_REPLY_HEAD "USN: %s\r\nContent-Length: 0\r\n\r\n";
constexpr const char* MSEARCH_REPLY_TEMPLATE_NT =
    KEL_MSEARCH_REPLY_HEAD "USN: %s::%s\r\nContent-Length: 0\r\n\r\n";
#undef KEL_MSEARCH_REPLY_HEAD

// Every reply announces this, whatever the device's own max-age.
constexpr int kMSearchReplyMaxAgeSeconds = 1810;

// The reply for one search target; USN is the UDN alone when st is the UDN.
std::string BuildMSearchReply(std::string const& date, std::string const& ip, int port,
                              std::string const& description_url, std::string const& st,
                              std::string const& udn);

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
