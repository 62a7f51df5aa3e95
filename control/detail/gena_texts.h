// Every text of GENA eventing: the fixed replies to SUBSCRIBE and
// UNSUBSCRIBE, the subscribe-accepted reply and the two NOTIFY forms. The
// wire texts live in gena_texts.cpp only.
#ifndef KEL_CONTROL_DETAIL_GENA_TEXTS_H
#define KEL_CONTROL_DETAIL_GENA_TEXTS_H

#include <cstdint>
#include <string>

namespace kel_upnp {
namespace cd_control {
namespace detail {

enum class GenaReply {
  kNoUri,                         // 400
  kBadNt,                         // 412
  kBadCallback,                   // 412
  kUnknownEventUrl,               // 404
  kSidClash,                      // 500, also when the service is full
  kRenewalWithoutHost,            // 412
  kRenewalWithNtOrCallback,       // 400
  kUnknownServiceOrSid,           // 412
  kUnsubscribeWithoutSidOrUri,    // 412
  kUnsubscribeWithNtOrCallback,   // 400
  kUnsubscribed,                  // 200
};

const char* GenaReplyText(GenaReply reply);

// "HTTP/1.0 <status> <reason>" with SERVER and a zero CONTENT-LENGTH.
std::string BadMethodText(int status, const char* reason);

// The 200 reply to a subscription or renewal; timeout 0 is "infinite". An
// empty date leaves the DATE line out.
std::string SubscribeAcceptedText(const std::string& sid, const std::string& date, int timeout_s);

// The NOTIFY to each subscriber of a multicast event, with its event key.
std::string NotifyToAllText(const std::string& callback_path, const std::string& sid,
                            std::uint32_t seq, const std::string& date, const std::string& ip, int port,
                            const std::string& body);
// The NOTIFY to one subscriber, always with event key 0.
std::string NotifyToOneText(const std::string& callback_path, const std::string& sid,
                            const std::string& ip, int port, const std::string& body);

// The key of a subscriber's next multicast event, advancing its stored
// `seq`: 1, 2, ... up to 4294967294, then 1 again.
std::uint32_t TakeEventKey(std::uint32_t& seq);

}  // namespace detail
}  // namespace cd_control
}  // namespace kel_upnp

#endif
