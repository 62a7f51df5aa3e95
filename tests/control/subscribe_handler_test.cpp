// GENA over real loopback connections: the replies to SUBSCRIBE and
// UNSUBSCRIBE byte for byte, the initial-event request, renewal and expiry,
// and the NOTIFYs a callback server receives.
#include <gmock/gmock.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/cd_control.h"
#include "control/detail/gena_texts.h"
#include "control/subscribe_handler.h"
#include "network/detail/client_manager.h"
#include "tests/control/control_test_support.h"
#include "tests/control/event_sink.h"

namespace {

using kel_test::Client;
using kel_test::EventSink;
using kel_test::InitialRequest;
using kel_test::SubscriptionRecorder;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace cc = kel_upnp::cd_control;
namespace nl = kel_upnp::network_layer;

// Each test sends hand-written request text through the fixture and judges the server by three
// things: the raw reply, the calls the recorder takes when a subscription asks for its initial
// event, and the NOTIFY requests that reach a sink. The fixture registers one service with the
// recorder as its callback, so a subscription leads first to a recorder call and then to whatever
// event the test sends. Multicast events skip a subscriber until that call has happened, so many
// tests wait on the recorder before they send. The recorder is shared by all the tests and is
// reset around each one. Several checks depend on the half-second delay before the initial event,
// so sleeps and time limits are chosen around it.
constexpr const char* kEventUrl = "/FileTransport/event";
// A steady clock keeps the elapsed-time checks right even if the system time is set during a run.
constexpr auto kSteady = std::chrono::steady_clock::now;

const char kBadNt[] = "HTTP/1.1 412 Precondition Failed\r\nCONTENT-LENGTH: 0\r\n\r\n";
// Differs from the NT refusal by the one space after the 0, so an exact comparison also tells
// which check refused the request.
const char kBadCallback[] = "HTTP/1.1 412 Precondition Failed\r\nCONTENT-LENGTH: 0 \r\n\r\n";
const char kUnknownEventUrl[] = "HTTP/1.1 404 Not Found\r\nCONTENT-LENGTH: 0\r\n\r\n";
const char kFull[] = "HTTP/1.1 500 Internal Server Error\r\nCONTENT-LENGTH: 0\r\n\r\n";
// This refusal and the next carry no CONTENT-LENGTH at all, unlike the refusals of a new
// subscription.
const char kRenewalWithoutHost[] = "HTTP/1.1 412 Precondition Failed\r\n\r\n";
const char kRenewalWithNt[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
// Shared by renewal and UNSUBSCRIBE: both answer an unknown SID with these same bytes.
const char kUnknownSid[] = "HTTP/1.1 412 Precondition Failed\r\nConnection: Close\r\n\r\n";
const char kUnsubscribeWithoutSid[] =
    "HTTP/1.1 412 Precondition Failed \r\nCONTENT-LENGTH: 0\r\n\r\n";
const char kUnsubscribeWithNt[] =
    "HTTP/1.1 400 Incompatible header fields \r\nCONTENT-LENGTH: 0\r\n\r\n";
const char kUnsubscribed[] = "HTTP/1.1 200 OK \r\nCONTENT-LENGTH: 0\r\n\r\n";
// The status line says HTTP/1.0 here, and SERVER has no space after its colon; both are part of
// the expected bytes.
const char kBadMethod[] =
    "HTTP/1.0 412 Precondition Failed\r\nSERVER:UPnP/1.1 Orlavin Brindlex Server/1.0\r\n"
    "CONTENT-LENGTH: 0\r\n\r\n";

// The leading line break in the search keeps a name from matching inside another header's name or
// value. The match is case-sensitive and needs one space after the colon, so "SERVER:UPnP/1.1" is
// not found. A missing header and an empty one both give "".
std::string HeaderValue(const std::string& text, const std::string& name) {
  const std::size_t at = text.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  // The 4 covers the line break before the name and the colon and space after it: for SID the
  // value starts 3 + 4 = 7 characters past the match.
  const std::size_t begin = at + name.size() + 4;
  return text.substr(begin, text.find("\r\n", begin) - begin);
}

// strptime alone is lenient about spacing and digit counts, so the length pins the fixed form: a
// one-digit day would give 28 characters, not 29. The end check refuses trailing text, and an
// empty string fails in strptime.
bool IsDate(const std::string& date) {
  std::tm parsed{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
  return end != nullptr && *end == '\0' && date.size() == 29;
}

// The SID and date vary from run to run, so callers pass in the ones read from the reply itself;
// everything around them is then compared exactly.
std::string Accepted(const std::string& sid, const std::string& date, const std::string& timeout) {
  return "HTTP/1.1 200 OK\r\nCONNECTION: close\r\nSID: " + sid + "\r\nDATE: " + date +
         "\r\nSERVER:UPnP/1.1 Orlavin Brindlex Server/1.0\r\nTIMEOUT: Second-" + timeout +
         "\r\nCONTENT-LENGTH: 0\r\n\r\n";
}

class SubscribeTest : public kel_test::ControlTest {
 protected:
  void SetUp() override {
    kel_test::ControlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SubscriptionRecorder::Get().Reset();
    ASSERT_TRUE(cc::RegisterServiceForSubscribe(kel_test::kUdn, kEventUrl, kel_test::kServiceType,
                                                &SubscriptionRecorder::Callback));
  }
  void TearDown() override {
    kel_test::ControlTest::TearDown();
    SubscriptionRecorder::Get().Reset();
    cc::SubscribeHandler::max_subscriptions_per_address_ = cc::kMaxSubscriptionsPerAddress;
  }

  std::string Callback(int port, const std::string& path = "/evt") const {
    return "<http://127.0.0.1:" + std::to_string(port) + path + ">";
  }
  // From the sinks' address unless told otherwise: a control point
  // subscribes for itself.
  std::string Subscribe(const std::string& headers, const std::string& uri = kEventUrl,
                        const std::string& source = "127.0.0.1") {
    return Exchange("SUBSCRIBE " + uri + " HTTP/1.1\r\nHOST: 127.0.0.1:8387\r\n" + headers + "\r\n",
                    source);
  }
  // A subscription for `ip` from `ip`, to a port nobody listens on: the reply.
  std::string SubscribeFrom(const std::string& ip) {
    return Subscribe("CALLBACK: <http://" + ip + ":4000/evt>\r\nNT: upnp:event\r\n", kEventUrl, ip);
  }
  // A subscription to the sink; its SID.
  std::string SubscribeSink(const EventSink& sink, const std::string& timeout = "Second-300") {
    const std::string reply = Subscribe("CALLBACK: " + Callback(sink.port()) +
                                        "\r\nNT: upnp:event\r\nTIMEOUT: " + timeout + "\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
    return HeaderValue(reply, "SID");
  }
  std::string Renew(const std::string& sid, const std::string& extra = "",
                    const std::string& uri = kEventUrl) {
    return Subscribe("SID: " + sid + "\r\nTIMEOUT: Second-60\r\n" + extra, uri);
  }
  std::string Unsubscribe(const std::string& sid, const std::string& extra = "",
                          const std::string& uri = kEventUrl) {
    return Exchange("UNSUBSCRIBE " + uri + " HTTP/1.1\r\nHOST: 127.0.0.1:8387\r\nSID: " + sid +
                    "\r\n" + extra + "\r\n");
  }
};

// An empty reply selects the accepted path, where timeout is compared; in a refused case timeout
// is not looked at.
struct SubscribeCase {
  const char* name;
  std::string headers;
  std::string reply;    // exact, or empty when accepted
  std::string timeout;  // the accepted reply's TIMEOUT value
};

TEST_F(SubscribeTest, SubscribeTable) {
  const std::string good = "CALLBACK: <http://127.0.1.9:4000/evt/x>\r\n";
  const std::string nt = "NT: upnp:event\r\n";
  const SubscribeCase cases[] = {
      {"Second-300", good + nt + "TIMEOUT: Second-300\r\n", "", "300"},
      {"infinite", good + nt + "TIMEOUT: Second-infinite\r\n", "", "infinite"},
      {"no TIMEOUT", good + nt, "", "1800"},
      {"garbage TIMEOUT", good + nt + "TIMEOUT: Second-soon\r\n", "", "1800"},
      {"negative TIMEOUT", good + nt + "TIMEOUT: Second--20\r\n", "", "1800"},
      {"zero TIMEOUT", good + nt + "TIMEOUT: Second-0\r\n", "", "1800"},
      {"huge TIMEOUT", good + nt + "TIMEOUT: Second-99999999999999999999\r\n", "", "86400"},
      {"NT in other case", good + "NT: upnp:Event\r\n", kBadNt, ""},
      {"no NT", good, kBadNt, ""},
      {"no CALLBACK", nt, kBadCallback, ""},
      {"CALLBACK without port", "CALLBACK: <http://127.0.1.9/evt>\r\n" + nt, kBadCallback, ""},
      {"CALLBACK without path", "CALLBACK: <http://127.0.1.9:4000>\r\n" + nt, kBadCallback, ""},
      {"CALLBACK port 0", "CALLBACK: <http://127.0.1.9:0/evt>\r\n" + nt, kBadCallback, ""},
      {"CALLBACK port too large", "CALLBACK: <http://127.0.1.9:65536/evt>\r\n" + nt, kBadCallback,
       ""},
      {"CALLBACK IPv6", "CALLBACK: <http://[::1]:4000/evt>\r\n" + nt, kBadCallback, ""},
      {"CALLBACK host name", "CALLBACK: <http://localhost:4000/evt>\r\n" + nt, kBadCallback, ""},
      {"CALLBACK off the subnet", "CALLBACK: <http://10.1.0.2:4000/evt>\r\n" + nt, kBadCallback,
       ""},
      // Another host on the same subnet: it would take that host's events.
      {"CALLBACK of another host", "CALLBACK: <http://127.0.1.8:4000/evt>\r\n" + nt, kBadCallback,
       ""},
      {"CALLBACK short", "CALLBACK: <http>\r\n" + nt, kBadCallback, ""},
      {"SID with NT", "SID: uuid:x\r\n" + nt, kRenewalWithNt, ""},
      {"SID with CALLBACK", "SID: uuid:x\r\n" + good, kRenewalWithNt, ""},
      {"unknown SID", "SID: uuid:x\r\n", kUnknownSid, ""},
  };
  std::map<std::string, std::string> accepted;  // SID -> case
  for (const SubscribeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reply = Subscribe(c.headers, kEventUrl, "127.0.1.9");
    if (!c.reply.empty()) {
      EXPECT_EQ(c.reply, reply);
      continue;
    }
    const std::string sid = HeaderValue(reply, "SID");
    EXPECT_EQ(41u, sid.size());
    EXPECT_EQ(0u, sid.find("uuid:"));
    EXPECT_TRUE(IsDate(HeaderValue(reply, "DATE")));
    EXPECT_EQ(Accepted(sid, HeaderValue(reply, "DATE"), c.timeout), reply);
    EXPECT_TRUE(accepted.emplace(sid, c.name).second) << "SID issued twice";
  }
  // What was stored: each accepted subscription asks for its initial event
  // with the CALLBACK's parts.
  ASSERT_TRUE(SubscriptionRecorder::Get().WaitCalls(accepted.size()));
  for (const InitialRequest& request : SubscriptionRecorder::Get().Calls()) {
    EXPECT_EQ(1u, accepted.count(request.sid));
    EXPECT_EQ("127.0.1.9", request.ip);
    EXPECT_EQ(4000, request.port);
    EXPECT_EQ("/evt/x", request.callback_path);
    EXPECT_EQ(kel_test::kServiceType, request.service_type);
  }
}

TEST_F(SubscribeTest, OtherRepliesAreExact) {
  // Unknown event URL, a renewal without HOST, a method that only mentions
  // SUBSCRIBE, and the UNSUBSCRIBE refusals.
  EXPECT_EQ(kUnknownEventUrl,
            Subscribe("CALLBACK: <http://127.0.0.1:4000/evt>\r\nNT: upnp:event\r\n", "/other"));
  EXPECT_EQ(kRenewalWithoutHost,
            Exchange(std::string("SUBSCRIBE ") + kEventUrl + " HTTP/1.1\r\nSID: uuid:x\r\n\r\n"));
  EXPECT_EQ(kBadMethod, Exchange("NOTIFY /x HTTP/1.1\r\nX-WHY: SUBSCRIBE\r\n\r\n"));
  EXPECT_EQ(kUnsubscribeWithoutSid,
            Exchange(std::string("UNSUBSCRIBE ") + kEventUrl + " HTTP/1.1\r\nHOST: x\r\n\r\n"));
  EXPECT_EQ(kUnknownSid, Unsubscribe("uuid:x"));
  EventSink sink;
  const std::string sid = SubscribeSink(sink);
  EXPECT_EQ(kUnsubscribeWithNt, Unsubscribe(sid, "NT: upnp:event\r\n"));
  // Accepted with CONTENT-LENGTH and USER-AGENT.
  EXPECT_EQ(kUnsubscribed, Unsubscribe(sid, "CONTENT-LENGTH: 0\r\nUSER-AGENT: cp/1.0\r\n"));
  EXPECT_EQ(kUnknownSid, Unsubscribe(sid));
}

TEST_F(SubscribeTest, ServiceTakesAtMostItsCapOfSubscribers) {
  // Spread over addresses, each within its own bound.
  const std::size_t per_address = cc::kMaxSubscriptionsPerAddress;
  for (std::size_t i = 0; i < cc::kMaxSubscribersPerService; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(SubscribeFrom("127.0.2." + std::to_string(1 + i / per_address)),
                StartsWith("HTTP/1.1 200 OK\r\n"));
  }
  EXPECT_EQ(kFull, SubscribeFrom("127.0.3.1"));
}

TEST_F(SubscribeTest, OneAddressTakesAtMostItsBoundOfSubscriptions) {
  cc::SubscribeHandler::max_subscriptions_per_address_ = 3;
  const std::string greedy = "127.0.2.1";
  std::vector<std::string> sids;
  for (int i = 0; i < 3; ++i) {
    const std::string reply = SubscribeFrom(greedy);
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
    sids.push_back(HeaderValue(reply, "SID"));
  }
  EXPECT_EQ(kFull, SubscribeFrom(greedy));
  // Others still subscribe, and the address gets a place back when it frees one.
  EXPECT_THAT(SubscribeFrom("127.0.2.2"), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(kUnsubscribed, Unsubscribe(sids[0]));
  EXPECT_THAT(SubscribeFrom(greedy), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(kFull, SubscribeFrom(greedy));
}

TEST_F(SubscribeTest, InitialEventIsRequestedOnceAfterHalfASecond) {
  EventSink sink;
  // Taken before the request is sent, so the time measured includes the exchange and cannot come
  // out shorter than the server's own delay.
  const auto start = kSteady();
  const std::string sid = SubscribeSink(sink);
  ASSERT_TRUE(SubscriptionRecorder::Get().WaitCalls(1));
  EXPECT_GE(SubscriptionRecorder::Get().Calls()[0].when - start, std::chrono::milliseconds(500));
  EXPECT_EQ(sid, SubscriptionRecorder::Get().Calls()[0].sid);
  // Passes by timing out: a second request within 800 ms would make the wait succeed.
  EXPECT_FALSE(SubscriptionRecorder::Get().WaitCalls(2, std::chrono::milliseconds(800)));
}

TEST_F(SubscribeTest, EarlyUnsubscribeRequestsTheInitialEventOnceAtOnce) {
  EventSink sink;
  const auto start = kSteady();
  const std::string sid = SubscribeSink(sink);
  // Aims at 100 ms after the start, whatever the SUBSCRIBE took: after a 30 ms exchange it sleeps
  // 70 ms, and a negative rest does not sleep at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(100) - (kSteady() - start));
  EXPECT_EQ(kUnsubscribed, Unsubscribe(sid));
  // Checked without waiting, because the request must have been made by the time the UNSUBSCRIBE
  // reply arrives.
  ASSERT_EQ(1u, SubscriptionRecorder::Get().Calls().size());
  // Below 500 ms, the call must come from the UNSUBSCRIBE and not from the timer. The wait after
  // it runs past the timer's moment, so a timer left behind would show as a second call.
  EXPECT_LT(SubscriptionRecorder::Get().Calls()[0].when - start, std::chrono::milliseconds(500));
  EXPECT_FALSE(SubscriptionRecorder::Get().WaitCalls(2, std::chrono::milliseconds(800)));
}

TEST_F(SubscribeTest, UnsubscribeRightAfterTheReplyStillRequestsTheInitialEvent) {
  EventSink sink;
  // Repeated because the UNSUBSCRIBE follows the reply so closely that an ordering mistake might
  // show only now and then. Each round must add exactly one call.
  for (std::size_t i = 1; i <= 20; ++i) {
    EXPECT_EQ(kUnsubscribed, Unsubscribe(SubscribeSink(sink)));
    EXPECT_EQ(i, SubscriptionRecorder::Get().Calls().size());
  }
  EXPECT_FALSE(SubscriptionRecorder::Get().WaitCalls(21, std::chrono::milliseconds(800)));
}

TEST_F(SubscribeTest, NotifyBytesAreExactAndKeysCount) {
  EventSink sink;
  const std::string path = "/evt";
  // The recorder now sends the initial event from within the callback, as a real service would,
  // which also shows that the sender can be called from there.
  SubscriptionRecorder::Get().Reset([&](const InitialRequest& r) {
    EXPECT_EQ(0, cc::SendSingleEvent(r.ip, r.port, r.sid, "<e:initial/>", r.callback_path, kEventUrl));
  });
  const std::string sid = SubscribeSink(sink);
  ASSERT_TRUE(sink.WaitRequests(1));
  const std::string host = "127.0.0.1:" + std::to_string(sink.port());
  // The length of 50 is 38 for the XML declaration, which the sender adds, and 12 for the body.
  EXPECT_EQ("NOTIFY /evt HTTP/1.1\r\nSID: " + sid + "\r\nSEQ: 0\r\nHOST: " + host +
                "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONNECTION: close\r\n"
                "NTS: upnp:propchange\r\nNT: upnp:event\r\nCONTENT-LENGTH: 50\r\n\r\n"
                "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:initial/>",
            sink.Requests()[0]);

  // A second subscriber still waits for its initial event: skipped.
  const std::string waiting = SubscribeSink(sink);
  const std::string bodies[] = {"<e:one/>", "<e:two>2</e:two>"};
  // Must run within half a second of the second SUBSCRIBE, or that subscriber would be served as
  // well and the count of three requests would be wrong.
  for (const std::string& body : bodies) ASSERT_EQ(0, cc::SendMulticastEvent("", body, kEventUrl));
  ASSERT_TRUE(sink.WaitRequests(3));
  // Each event goes out on its own connection, so the two may arrive in
  // either order; the key says which is which.
  std::map<std::string, std::string> by_key;
  for (std::size_t i = 1; i < 3; ++i) by_key[HeaderValue(sink.Requests()[i], "SEQ")] = sink.Requests()[i];
  for (int key = 1; key <= 2; ++key) {
    const std::string got = by_key[std::to_string(key)];
    const std::string& body = bodies[key - 1];
    EXPECT_TRUE(IsDate(HeaderValue(got, "DATE")));
    // Multicast NOTIFYs carry DATE, CACHE-CONTROL and USER-AGENT and place HOST later than the
    // initial one does, so the two layouts are spelled out separately. For the first body the
    // length is 8 + 38 = 46.
    EXPECT_EQ("NOTIFY /evt HTTP/1.1\r\nSID: " + sid + "\r\nSEQ: " + std::to_string(key) +
                  "\r\nDATE: " + HeaderValue(got, "DATE") +
                  "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nCONNECTION: close\r\n"
                  "CACHE-CONTROL: no-cache\r\nNTS: upnp:propchange\r\nNT: upnp:event\r\nHOST: " +
                  host + "\r\nUSER-AGENT: Orlavin Server UPnP/1.0\r\nCONTENT-LENGTH: " +
                  std::to_string(body.size() + 38) + "\r\n\r\n"
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?>" + body,
              got);
  }
  // A renewal keeps the SID and the key.
  const std::string renewed = Renew(sid);
  EXPECT_EQ(sid, HeaderValue(renewed, "SID"));
  EXPECT_EQ("Second-300", HeaderValue(renewed, "TIMEOUT"));  // the stored time, not the asked one
  ASSERT_TRUE(SubscriptionRecorder::Get().WaitCalls(2));  // the waiting one had its turn
  // One initial event, two multicasts and the second subscriber's initial event make four.
  ASSERT_TRUE(sink.WaitRequests(4));
  ASSERT_EQ(0, cc::SendSyncMulticastEvent("", "<e:three/>", kEventUrl));
  ASSERT_TRUE(sink.WaitRequests(6));
  // By SID this time: one event goes to two subscribers, and the order in which they arrive is not
  // relied on.
  std::map<std::string, std::string> key_of;
  for (std::size_t i = 4; i < 6; ++i) {
    key_of[HeaderValue(sink.Requests()[i], "SID")] = HeaderValue(sink.Requests()[i], "SEQ");
  }
  // This subscriber has used keys 0, 1 and 2, and the renewal did not restart them. The other has
  // used 0 alone, as the events it was skipped for took no key from it.
  EXPECT_EQ("3", key_of[sid]);
  EXPECT_EQ("1", key_of[waiting]);
}

// The argument is the stored counter, advanced in place. With 4294967295 stored the next key is 1,
// not 0, so a wrapped key cannot be mistaken for the 0 of an initial event.
TEST(EventKeyTest, KeysWrapFromTheLargestToOne) {
  std::uint32_t seq = 4294967294u;
  EXPECT_EQ(4294967294u, cc::detail::TakeEventKey(seq));
  EXPECT_EQ(4294967295u, seq);
  EXPECT_EQ(1u, cc::detail::TakeEventKey(seq));
  EXPECT_EQ(2u, cc::detail::TakeEventKey(seq));
}

TEST_F(SubscribeTest, SenderCodes) {
  EventSink sink;
  EXPECT_EQ(cc::CONTROL_NO_SERVICE, cc::SendMulticastEvent("", "x", "/other"));
  // Both the URL and the SID are unknown here, and the service is the one reported: it is looked
  // up first.
  EXPECT_EQ(cc::CONTROL_NO_SERVICE, cc::SendSingleEvent("127.0.0.1", sink.port(), "uuid:x", "x",
                                                        "/evt", "/other"));
  EXPECT_EQ(cc::CONTROL_NO_SUBSCRIBER, cc::SendSingleEvent("127.0.0.1", sink.port(), "uuid:x",
                                                           "x", "/evt", kEventUrl));
  EXPECT_EQ(cc::CONTROL_NO_SUBSCRIBER, cc::SendSyncSingleEvent("127.0.0.1", sink.port(),
                                                               "uuid:x", "x", "/evt", kEventUrl));
  // The initial event needs only the service.
  EXPECT_EQ(0, cc::SendInitialEvent("127.0.0.1", sink.port(), "uuid:x", "x", "/evt", kEventUrl));
  // Before any initial event: nobody, and 0.
  SubscribeSink(sink);
  EXPECT_EQ(0, cc::SendMulticastEvent("", "x", kEventUrl));
  // This one request is from the direct initial event above; the multicast adds none.
  ASSERT_TRUE(sink.WaitRequests(1));
  // Kept to 200 ms so that the service is unregistered before the half-second timer of the new
  // subscription is due.
  EXPECT_FALSE(sink.WaitRequests(2, std::chrono::milliseconds(200)));
  EXPECT_FALSE(cc::RegisterServiceForSubscribe(kel_test::kUdn, kEventUrl, "x", nullptr));
  EXPECT_TRUE(cc::UnRegisterServiceFromSubscribe(kEventUrl));
  EXPECT_FALSE(cc::UnRegisterServiceFromSubscribe(kEventUrl));
  // Its initial-event timer went with it.
  EXPECT_FALSE(SubscriptionRecorder::Get().WaitCalls(1, std::chrono::milliseconds(800)));
}

TEST_F(SubscribeTest, ShortSubscriptionExpires) {
  EventSink sink;
  const auto start = kSteady();
  const std::string sid = SubscribeSink(sink, "Second-1");
  // Doubles as a probe: 0 while the subscription is stored, CONTROL_NO_SUBSCRIBER once it is gone.
  auto send = [&] {
    return cc::SendSingleEvent("127.0.0.1", sink.port(), sid, "x", "/evt", kEventUrl);
  };
  EXPECT_EQ(0, send());
  ASSERT_TRUE(kel_test::WaitUntil([&] { return send() == cc::CONTROL_NO_SUBSCRIBER; }));
  // The start was taken before the SUBSCRIBE, so a full second must have passed. The upper limit
  // leaves two seconds for scheduling and polling.
  EXPECT_GE(kSteady() - start, std::chrono::seconds(1));
  EXPECT_LT(kSteady() - start, std::chrono::seconds(3));
  EXPECT_EQ(kUnknownSid, Renew(sid));
}

// Renewals sent around the moment each subscription expires: one answered
// 200 leaves a subscription in place, one answered 412 finds none.
TEST_F(SubscribeTest, RenewalRacingTheExpiryNeverAnswers200ForAGoneSubscription) {
  cc::SubscribeHandler::max_subscriptions_per_address_ = 40;  // all from the one sink
  EventSink sink;
  std::vector<std::string> sids;
  std::vector<std::chrono::steady_clock::time_point> made;
  for (int i = 0; i < 40; ++i) {
    sids.push_back(SubscribeSink(sink, "Second-1"));
    made.push_back(kSteady());
  }
  int renewed = 0;
  int gone = 0;
  for (std::size_t i = 0; i < sids.size(); ++i) {
    SCOPED_TRACE(i);
    // 960 ms to 1038 ms after each subscription.
    std::this_thread::sleep_until(made[i] + std::chrono::milliseconds(960 + 2 * i));
    const std::string reply = Renew(sids[i]);
    const int event = cc::SendSingleEvent("127.0.0.1", sink.port(), sids[i], "x", "/evt", kEventUrl);
    if (reply == kUnknownSid) {
      ++gone;
      EXPECT_EQ(cc::CONTROL_NO_SUBSCRIBER, event);
    } else {
      ++renewed;
      EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
      EXPECT_EQ(0, event);
    }
  }
  RecordProperty("renewed", renewed);
  RecordProperty("gone", gone);
}

TEST_F(SubscribeTest, SuffixUriSubscriptionLivesUnderItsService) {
  ASSERT_TRUE(cc::RegisterServiceForSubscribe(kel_test::kUdn, "/device/1/Other/event", "urn:x",
                                              &SubscriptionRecorder::Callback));
  EventSink sink;
  const std::string reply = Subscribe("CALLBACK: " + Callback(sink.port()) +
                                          "\r\nNT: upnp:event\r\nTIMEOUT: Second-1\r\n",
                                      "/Other/event");
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  const std::string sid = HeaderValue(reply, "SID");
  ASSERT_TRUE(SubscriptionRecorder::Get().WaitCalls(1));
  // Only this service was registered with "urn:x", so the type shows that the shorter URI was
  // resolved to it and not to the fixture's own service.
  EXPECT_EQ("urn:x", SubscriptionRecorder::Get().Calls()[0].service_type);
  // The full URL finds the subscription made through the suffix, and the wait below shows that it
  // also expires under that URL.
  EXPECT_THAT(Renew(sid, "", "/device/1/Other/event"), StartsWith("HTTP/1.1 200 OK\r\n"));
  ASSERT_TRUE(kel_test::WaitUntil([&] {
    return cc::SendSingleEvent("127.0.0.1", sink.port(), sid, "x", "/evt",
                               "/device/1/Other/event") == cc::CONTROL_NO_SUBSCRIBER;
  }));
}

// Renewal and UNSUBSCRIBE find the subscription under the service their URI
// names, as SUBSCRIBE found it; a URI naming another service or none finds
// nothing.
TEST_F(SubscribeTest, SuffixUriSubscriptionIsRenewedAndCancelledAtThatUri) {
  ASSERT_TRUE(cc::RegisterServiceForSubscribe(kel_test::kUdn, "/device/1/Other/event", "urn:x",
                                              &SubscriptionRecorder::Callback));
  EventSink sink;
  auto subscribe_at = [&](const std::string& uri) {
    const std::string reply = Subscribe("CALLBACK: " + Callback(sink.port()) +
                                            "\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n",
                                        uri);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n")) << uri;
    return HeaderValue(reply, "SID");
  };
  auto subscribed = [&](const std::string& sid) {
    return cc::SendSingleEvent("127.0.0.1", sink.port(), sid, "x", "/evt", kEventUrl) == 0;
  };
  for (const std::string uri : {"/event", "event", "/FileTransport/event", kEventUrl}) {
    SCOPED_TRACE(uri);
    const std::string sid = subscribe_at(uri);
    for (const std::string other : {"/Other/event", "/nothing", "/FileTransport/event/"}) {
      EXPECT_EQ(kUnknownSid, Renew(sid, "", other)) << other;
      EXPECT_EQ(kUnknownSid, Unsubscribe(sid, "", other)) << other;
    }
    const std::string renewed = Renew(sid, "", uri);
    EXPECT_EQ(sid, HeaderValue(renewed, "SID"));
    EXPECT_THAT(renewed, HasSubstr("\r\nTIMEOUT: Second-300\r\n"));
    EXPECT_TRUE(subscribed(sid));
    EXPECT_EQ(kUnsubscribed, Unsubscribe(sid, "", uri));
    EXPECT_FALSE(subscribed(sid));
  }
}

TEST_F(SubscribeTest, SilentCallbackServerCostsOneBoundedExchangePerEvent) {
  nl::ExchangeLimits limits;
  // Cuts each exchange to 300 ms, so three unanswered ones end well within the 3000 ms allowed for
  // closing. It is set before any event is sent.
  limits.deadline_ms = 300;
  nl::ClientManager::GetInstance()->SetExchangeLimits(limits);
  EventSink silent(true);
  SubscriptionRecorder::Get().Reset();
  const std::string sid = SubscribeSink(silent);
  ASSERT_TRUE(SubscriptionRecorder::Get().WaitCalls(1));  // initial event now counts as sent
  // The recorder sends nothing itself here, so these three are all the NOTIFYs there are. Each
  // call returns 0 although no answer comes back.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, cc::SendMulticastEvent("", "<e/>", kEventUrl));
  ASSERT_TRUE(silent.WaitRequests(3));
  // Exactly one connection per event: a retry after the deadline would raise the count.
  EXPECT_EQ(3u, silent.Accepted());
  ASSERT_TRUE(silent.WaitClosed(3, std::chrono::milliseconds(3000)));
  ASSERT_TRUE(kel_test::WaitUntil([] { return nl::ClientManager::GetInstance()->GetSessionCount() == 0; }));
}

TEST_F(SubscribeTest, TerminateSoonAfterSubscribeThenInitialiseServesAgain) {
  EventSink sink;
  SubscribeSink(sink);
  // Leaves the initial-event timer pending, as 100 ms is well short of its half second.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  TerminateControl();
  EXPECT_EQ(nullptr, cc::SubscribeHandler::FindInstance());
  cc::InitializeCDControl();
  // The registration went with the terminated handler, so the service has to be registered again
  // before it can be subscribed to.
  ASSERT_TRUE(cc::RegisterServiceForSubscribe(kel_test::kUdn, kEventUrl, kel_test::kServiceType,
                                              &SubscriptionRecorder::Callback));
  const std::string sid = SubscribeSink(sink);
  EXPECT_EQ(41u, sid.size());
  // Only the new subscription asks for its initial event.
  ASSERT_TRUE(SubscriptionRecorder::Get().WaitCalls(1));
  // A timer surviving from the first run would have fired earlier and put the old SID here.
  EXPECT_EQ(sid, SubscriptionRecorder::Get().Calls()[0].sid);
  EXPECT_FALSE(SubscriptionRecorder::Get().WaitCalls(2, std::chrono::milliseconds(800)));
  // Matches the initialisation this test made itself.
  cc::TerminateCDControl();
}

}  // namespace
