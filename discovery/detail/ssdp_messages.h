// Every SSDP text discovery sends: the unicast reply to an M-SEARCH and the
// NOTIFY alive and byebye announcements, their templates and the builders
// that fill them. No other file writes an SSDP line.
#ifndef KEL_DISCOVERY_DETAIL_SSDP_MESSAGES_H
#define KEL_DISCOVERY_DETAIL_SSDP_MESSAGES_H

#include <string>

namespace kel_upnp {
namespace cd_discovery {
namespace detail {

#define KEL_SSDP_SERVER_LINE "SERVER: PMW, UPnP/1.0, Orlavin UPnP SDK/1.0\r\n"
// USN is the UDN alone when the target or notification type is the UDN, else
// the UDN, "::" and the type.
#define KEL_SSDP_USN_END "USN: %s\r\n"
#define KEL_SSDP_USN_NT_END "USN: %s::%s\r\n"

// Filled with the max-age, the date, the address and port of the HTTP
// server, the description URL, ST and USN.
#define KEL_MSEARCH_REPLY_HEAD    \
  "HTTP/1.1 200 OK\r\n"           \
  "CACHE-CONTROL: max-age=%d\r\n" \
  "DATE: %s\r\n"                  \
  "EXT: \r\n"                     \
  "LOCATION: http://%s:%d/%s\r\n" \
  KEL_SSDP_SERVER_LINE            \
  "ST: %s\r\n"
constexpr const char* MSEARCH_REPLY_TEMPLATE =
    KEL_MSEARCH_REPLY_HEAD KEL_SSDP_USN_END "Content-Length: 0\r\n\r\n";
constexpr const char* MSEARCH_REPLY_TEMPLATE_NT =
    KEL_MSEARCH_REPLY_HEAD KEL_SSDP_USN_NT_END "Content-Length: 0\r\n\r\n";
#undef KEL_MSEARCH_REPLY_HEAD

// Filled with the group, its port, the max-age in seconds, the date, the
// address and port of the HTTP server, the description URL, NT and USN.
#define KEL_ALIVE_HEAD                  \
  "NOTIFY * HTTP/1.1\r\n"               \
  "HOST: %s:%d\r\n"                     \
  "CACHE-CONTROL: max-age=%d\r\n"       \
  "DATE: %s\r\n"                        \
  "LOCATION: http://%s:%s/%s\r\n"       \
  "NT: %s\r\n"                          \
  "NTS: ssdp:alive\r\n" KEL_SSDP_SERVER_LINE
constexpr const char* ALIVE_TEMPLATE = KEL_ALIVE_HEAD KEL_SSDP_USN_END "\r\n";
constexpr const char* ALIVE_TEMPLATE_NT = KEL_ALIVE_HEAD KEL_SSDP_USN_NT_END "\r\n";
#undef KEL_ALIVE_HEAD

// Filled with the group, its port, the date, NT and USN.
#define KEL_BYEBYE_HEAD   \
  "NOTIFY * HTTP/1.1\r\n" \
  "HOST: %s:%d\r\n"       \
  "DATE: %s\r\n"          \
  "NT: %s\r\n"            \
  "NTS: ssdp:byebye\r\n"
constexpr const char* BYEBYE_TEMPLATE = KEL_BYEBYE_HEAD KEL_SSDP_USN_END "\r\n";
constexpr const char* BYEBYE_TEMPLATE_NT = KEL_BYEBYE_HEAD KEL_SSDP_USN_NT_END "\r\n";
#undef KEL_BYEBYE_HEAD

#undef KEL_SSDP_SERVER_LINE
#undef KEL_SSDP_USN_END
#undef KEL_SSDP_USN_NT_END

// Every reply announces this, whatever the device's own max-age.
constexpr int kMSearchReplyMaxAgeSeconds = 1810;

// Whether the USN is the UDN alone: the type is the UDN itself.
inline bool IsUdnTarget(std::string const& target, std::string const& udn) {
  return target == udn;
}

// The reply for one search target.
std::string BuildMSearchReply(std::string const& date, std::string const& ip, int port,
                              std::string const& description_url, std::string const& st,
                              std::string const& udn);

// One alive announcement of notification type nt, to group:port, naming the
// HTTP server ip:http_port.
std::string BuildAliveNotify(std::string const& group, int port, int max_age_seconds,
                             std::string const& date, std::string const& ip, int http_port,
                             std::string const& description_url, std::string const& nt,
                             std::string const& udn);

// One byebye announcement of notification type nt, to group:port.
std::string BuildByeByeNotify(std::string const& group, int port, std::string const& date,
                              std::string const& nt, std::string const& udn);

}  // namespace detail
}  // namespace cd_discovery
}  // namespace kel_upnp

#endif
