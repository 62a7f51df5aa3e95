/*
 * Builds the texts of GENA eventing from templates private to this source. Fixed replies come
 * straight from a table indexed by the enumerator, while the other builders fill boost::format
 * templates with the caller's values and return a new string. A NOTIFY is its filled head, then
 * the XML declaration, then the body, with the length counted over the last two. No state is kept
 * here: a subscriber's event key is stored by the caller and advanced in place.
 */
#include "control/detail/gena_texts.h"

#include <cstdint>
#include <limits>

#include <boost/format.hpp>

namespace kel_upnp {
namespace cd_control {
namespace detail {

namespace {

// The blanks before some line ends are part of the texts peers have seen.
const char* const kGenaReplies[] = {
    "HTTP/1.1 400 Bad Request\r\nCONTENT-LENGTH: 0 \r\n\r\n",
    "HTTP/1.1 412 Precondition Failed\r\nCONTENT-LENGTH: 0\r\n\r\n",
    "HTTP/1.1 412 Precondition Failed\r\nCONTENT-LENGTH: 0 \r\n\r\n",
    "HTTP/1.1 404 Not Found\r\nCONTENT-LENGTH: 0\r\n\r\n",
    "HTTP/1.1 500 Internal Server Error\r\nCONTENT-LENGTH: 0\r\n\r\n",
    "HTTP/1.1 412 Precondition Failed\r\n\r\n",
    "HTTP/1.1 400 Bad Request\r\n\r\n",
    "HTTP/1.1 412 Precondition Failed\r\nConnection: Close\r\n\r\n",
    "HTTP/1.1 412 Precondition Failed \r\nCONTENT-LENGTH: 0\r\n\r\n",
    "HTTP/1.1 400 Incompatible header fields \r\nCONTENT-LENGTH: 0\r\n\r\n",
    "HTTP/1.1 200 OK \r\nCONTENT-LENGTH: 0\r\n\r\n",
};
// Texts must stand in enumerator order, kNoUri first. Only the count is checked here, so two
// swapped entries would still compile and send the wrong reply.
static_assert(sizeof kGenaReplies / sizeof kGenaReplies[0] ==
                  static_cast<int>(GenaReply::kUnsubscribed) + 1,
              "one text per reply");

const char kBadMethod[] =
    "HTTP/1.0 %1% %2%\r\nSERVER:UPnP/1.1 Orlavin Brindlex Server/1.0\r\nCONTENT-LENGTH: 0\r\n\r\n";

const char kSubscribeAcceptedHead[] = "HTTP/1.1 200 OK\r\nCONNECTION: close\r\nSID: %1%\r\n";
const char kDateLine[] = "DATE: %1%\r\n";
const char kSubscribeAcceptedTail[] =
    "SERVER:UPnP/1.1 Orlavin Brindlex Server/1.0\r\nTIMEOUT: Second-%1%\r\n"
    "CONTENT-LENGTH: 0\r\n\r\n";

// The bodies follow the XML declaration directly; CONTENT-LENGTH counts both.
const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
static_assert(sizeof kXmlDeclaration - 1 == 38, "declaration length");

const char kNotifyToAll[] =
    "NOTIFY %1% HTTP/1.1\r\nSID: %2%\r\nSEQ: %3%\r\nDATE: %4%\r\n"
    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONNECTION: close\r\nCACHE-CONTROL: no-cache\r\n"
    "NTS: upnp:propchange\r\nNT: upnp:event\r\nHOST: %5%:%6%\r\n"
    "USER-AGENT: Orlavin Server UPnP/1.0\r\nCONTENT-LENGTH: %7%\r\n\r\n";
const char kNotifyToOne[] =
    "NOTIFY %1% HTTP/1.1\r\nSID: %2%\r\nSEQ: 0\r\nHOST: %3%:%4%\r\n"
    "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONNECTION: close\r\n"
    "NTS: upnp:propchange\r\nNT: upnp:event\r\nCONTENT-LENGTH: %5%\r\n\r\n";

// The declaration's terminating NUL is taken off, so a body of 100 bytes gives 138. The count is
// in bytes, which also holds for multi-byte UTF-8 text.
std::uint64_t EventLength(const std::string& body) {
  return static_cast<std::uint64_t>(body.size()) + sizeof kXmlDeclaration - 1;
}

}  // namespace

// The text has static storage, so the caller must not free it. The index is not range-checked:
// pass declared enumerators only.
const char* GenaReplyText(GenaReply reply) { return kGenaReplies[static_cast<int>(reply)]; }

std::string BadMethodText(int status, const char* reason) {
  return (boost::format(kBadMethod) % status % reason).str();
}

std::string SubscribeAcceptedText(const std::string& sid, const std::string& date, int timeout_s) {
  std::string text = (boost::format(kSubscribeAcceptedHead) % sid).str();
  if (!date.empty()) text += (boost::format(kDateLine) % date).str();
  // 0 ends up as "Second-infinite", 1800 as "Second-1800".
  const std::string timeout = timeout_s == 0 ? std::string("infinite") : std::to_string(timeout_s);
  return text + (boost::format(kSubscribeAcceptedTail) % timeout).str();
}

std::string NotifyToAllText(const std::string& callback_path, const std::string& sid,
                            std::uint32_t seq, const std::string& date, const std::string& ip, int port,
                            const std::string& body) {
  return (boost::format(kNotifyToAll) % callback_path % sid % seq % date % ip % port %
          EventLength(body)).str() + kXmlDeclaration + body;
}

std::string NotifyToOneText(const std::string& callback_path, const std::string& sid,
                            const std::string& ip, int port, const std::string& body) {
  return (boost::format(kNotifyToOne) % callback_path % sid % ip % port % EventLength(body)).str() +
         kXmlDeclaration + body;
}

std::uint32_t TakeEventKey(std::uint32_t& seq) {
  // The test comes before the key is taken, so the maximum is never handed out: a stored
  // 4294967294 is returned and leaves 4294967295, which the next call replaces by 1, leaving 2.
  // Wrapping to 1 keeps 0 for the NOTIFY to one subscriber. Nothing locks seq here.
  if (seq == std::numeric_limits<std::uint32_t>::max()) seq = 1;
  return seq++;
}

}  // namespace detail
}  // namespace cd_control
}  // namespace kel_upnp
