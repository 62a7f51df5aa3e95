// Reason phrases of the action response's status line. Control keeps a table
// of its own, apart from the HTTP message model's.
#include <cstddef>

#include "control/cd_control.h"

namespace kel_upnp {
namespace cd_control {

namespace {

struct StatusRow {
  int code;
  const char* reason;
};

const StatusRow status[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Checkpoint"},
    {122, "Request-URI too long"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Resume Incomplete"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};
static_assert(sizeof status / sizeof status[0] == 46, "status table rows");

const char* FindReason(int code) {
  for (const StatusRow& row : status) {
    if (row.code == code) return row.reason;
  }
  return nullptr;
}

}  // namespace

const char* GetStatusString(int code) {
  if (const char* reason = FindReason(code)) return reason;
  // A code the table lacks still gets a phrase: that of its class, whose
  // first code every class row of the table holds.
  if (code >= 100 && code < 600) return FindReason(code / 100 * 100);
  return "UNKNOWN";
}

}  // namespace cd_control
}  // namespace kel_upnp
