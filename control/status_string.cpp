// Reason phrases of the action response's status line.
#include "control/cd_control.h"
#include "utils/http_info.h"

namespace kel_upnp {
namespace cd_control {

namespace {

// The action response's rows are the HTTP message model's less 154 and 284.
const char* FindReason(int code) {
  if (code == 154 || code == 284) return nullptr;
  for (const utils::StatusRow& row : utils::status) {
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
