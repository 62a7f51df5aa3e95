// SOAP actions over real loopback connections: what reaches the service, the
// exact replies, the time-out, and what ends pending actions.
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <map>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "control/action_handler.h"
#include "control/cd_control.h"
#include "tests/control/soap_faults.h"
#include "tests/support/control_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::ActionCall;
using kel_test::ActionPost;
using kel_test::Client;
using kel_test::ControlTest;
using kel_test::Envelope;
using kel_test::ServiceRecorder;
using kel_test::SoapAction;
using kel_test::kActionFailedFault;
using kel_test::kControlUrl;
using kel_test::kInvalidActionFault;
using kel_test::kInvalidArgsFault;
using kel_test::kServiceType;
using kel_test::kUdn;
using ::testing::ElementsAre;
using ::testing::Pair;
namespace cc = kel_upnp::cd_control;

// Name and value pairs in the order sent; comparing two of these also compares the order.
typedef std::vector<std::pair<std::string, std::string>> Args;

// The body most tests post. The action is taken from the SOAPACTION header and not from this
// element, so it also serves requests that name another action.
const std::string kCreateSession =
    Envelope("<u:CreateSession xmlns:u=\"urn:orlavin-com:service:FileTransport:1\">"
             "<DeviceName>Sender</DeviceName><ItemCount>2</ItemCount></u:CreateSession>");

// Answers 200 with a body naming the action id, from inside the callback.
void AnswerAtOnce(const ActionCall& call) {
  EXPECT_EQ(0, cc::SendActionResponse(200, "", "<id>" + std::to_string(call.action_id) + "</id>",
                                      call.action_id));
}

// The DATE value of a response when it has the RFC 1123 shape; else empty.
std::string DateOf(const std::string& reply) {
  // The leading line break makes the name match only at the start of a header line.
  const std::string name = "\r\nDATE: ";
  const std::size_t at = reply.find(name);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + name.size();
  const std::string date = reply.substr(begin, reply.find("\r\n", begin) - begin);
  std::tm parsed{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parsed);
  // strptime returns the place where it stopped, so a terminator there means that nothing follows
  // GMT. It would also take a one-digit day; the length rules that out, as "Sun, 06 Nov 1994
  // 08:49:37 GMT" has 29 characters.
  return end != nullptr && *end == '\0' && date.size() == 29 ? date : "";
}

// The whole expected reply, byte for byte, including the header order and the missing blank after
// "SERVER:". The date comes from the reply under test, since it cannot be known beforehand. The
// 192 is the length of the fixed XML around the body, 170 before it and 22 after, so the body "x"
// gives Content-Length 193.
std::string Response(const std::string& status_line, const std::string& date,
                     const std::string& user_agent, const std::string& body) {
  return status_line + "\r\nEXT: \r\nCONNECTION: close\r\n"
         "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
         "SERVER:UPnP/1.0, Orlavin Brindlex Server/1.0\r\nDATE: " + date +
         "\r\nUSER-AGENT: " + user_agent + "\r\nContent-Length: " +
         std::to_string(body.size() + 192) + "\r\n\r\n"
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>" + body +
         "</s:Body></s:Envelope>";
}

// One SOAPACTION header and what the service should be told. For refused rows the last two fields
// are not looked at.
struct SoapActionCase {
  const char* name;
  std::string header;  // whole header line(s), empty for none
  bool accepted;
  std::string service_type;
  std::string action;
};

// The first and last characters go before the value is split at its last '#'. That is why the "'#'
// first" and "'#' last" rows fail: the '#' itself is the character dropped, and none is left to
// split at. With the '#' just before the closing quote, the split works but leaves an empty action
// name.
TEST_F(ControlTest, SoapActionTable) {
  const std::string urn = kServiceType;
  const SoapActionCase cases[] = {
      {"quoted", "SOAPACTION: \"" + urn + "#CreateSession\"\r\n", true, urn, "CreateSession"},
      {"header name in any case", "soapAction: \"" + urn + "#CloseSession\"\r\n", true, urn,
       "CloseSession"},
      // Kept: the first and last characters are dropped whatever they are.
      {"unquoted", "SOAPACTION: " + urn + "#CreateSession\r\n", true, urn.substr(1),
       "CreateSessio"},
      {"last '#' splits", "SOAPACTION: \"" + urn + "#x#Cancel\"\r\n", true, urn + "#x", "Cancel"},
      {"no '#'", "SOAPACTION: \"" + urn + "\"\r\n", false, "", ""},
      {"'#' first", "SOAPACTION: #" + urn + "CreateSession\"\r\n", false, "", ""},
      {"'#' before the closing quote", "SOAPACTION: \"" + urn + "#\"\r\n", false, "", ""},
      {"'#' last", "SOAPACTION: \"" + urn + "#\r\n", false, "", ""},
      {"no urn:", "SOAPACTION: \"orlavin-com:service:FileTransport:1#CreateSession\"\r\n", false,
       "", ""},
      {"no service:", "SOAPACTION: \"urn:orlavin-com:FileTransport:1#CreateSession\"\r\n", false,
       "", ""},
      {"one character", "SOAPACTION: \"\r\n", false, "", ""},
      {"empty", "SOAPACTION: \r\n", false, "", ""},
      {"absent", "", false, "", ""},
  };
  for (const SoapActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row with an empty record, which the call counts below rely on.
    ServiceRecorder::Get().Reset(&AnswerAtOnce);
    const std::string reply = Exchange(ActionPost(c.header, kCreateSession));
    if (!c.accepted) {
      // A refusal has two halves: the sender gets the exact fault, and the service hears nothing.
      EXPECT_EQ(kInvalidArgsFault, reply);
      EXPECT_TRUE(ServiceRecorder::Get().Calls().empty());
      continue;
    }
    // An assertion and not an expectation, because the next line reads the first element. A
    // failure here ends the whole table, so later rows do not run.
    ASSERT_EQ(1u, ServiceRecorder::Get().Calls().size());
    const ActionCall call = ServiceRecorder::Get().Calls()[0];
    EXPECT_EQ(c.service_type, call.service_type);
    EXPECT_EQ(c.action, call.action);
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

// One request body and the arguments the service should receive from it; a refused row leaves them
// empty.
struct EnvelopeCase {
  const char* name;
  std::string body;
  bool accepted;
  Args arguments;
};

// The SOAPACTION header stays the same and only the body varies. Argument text arrives as it was
// written, with "&amp;" and "&lt;" not decoded, and both <A></A> and <B/> arrive as a single
// blank. Prefixes are free as long as the Body has that of the Envelope, and the Body has to come
// first: a Header ahead of it is refused.
TEST_F(ControlTest, EnvelopeTable) {
  const std::string action_open = "<u:TransportItem xmlns:u=\"" + std::string(kServiceType) + "\">";
  const std::string action_close = "</u:TransportItem>";
  const EnvelopeCase cases[] = {
      {"arguments in order",
       Envelope(action_open + "<SessionID>7</SessionID><Item>a&amp;b &lt;c&gt;</Item>" +
                action_close),
       true,
       {{"SessionID", "7"}, {"Item", "a&amp;b &lt;c&gt;"}}},
      {"empty arguments become one blank",
       Envelope(action_open + "<A></A><B/>" + action_close), true, {{"A", " "}, {"B", " "}}},
      {"no arguments", Envelope(action_open + action_close), true, {}},
      {"self-closed action", Envelope("<u:TransportItem/>"), true, {}},
      {"other prefix",
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<SOAP-ENV:Body><m:X xmlns:m=\"urn:x\"><In>1</In></m:X></SOAP-ENV:Body></SOAP-ENV:Envelope>",
       true,
       {{"In", "1"}}},
      {"no xmlns: prefix on the root",
       "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><X><In>2</In></X>"
       "</Body></Envelope>",
       true,
       {{"In", "2"}}},
      {"action name not read", Envelope("<u:Other xmlns:u=\"urn:x\"><In>3</In></u:Other>"), true,
       {{"In", "3"}}},
      {"header before the body",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header/>"
       "<s:Body>" + action_open + action_close + "</s:Body></s:Envelope>",
       false,
       {}},
      {"body of the wrong prefix",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><t:Body>" + action_open +
           action_close + "</t:Body></s:Envelope>",
       false,
       {}},
      {"empty body element", Envelope(""), false, {}},
      {"no envelope children",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"></s:Envelope>", false,
       {}},
      {"not XML", "CreateSession please", false, {}},
      {"unclosed", Envelope(action_open + "<SessionID>7</SessionID>").substr(0, 150), false, {}},
      {"empty", "", false, {}},
  };
  for (const EnvelopeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRecorder::Get().Reset(&AnswerAtOnce);
    const std::string reply = Exchange(ActionPost(SoapAction("TransportItem"), c.body));
    if (!c.accepted) {
      EXPECT_EQ(kInvalidArgsFault, reply);
      EXPECT_TRUE(ServiceRecorder::Get().Calls().empty());
      continue;
    }
    ASSERT_EQ(1u, ServiceRecorder::Get().Calls().size());
    // Compares names, values and order at once.
    EXPECT_EQ(c.arguments, ServiceRecorder::Get().Calls()[0].arguments);
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

// Splits the body into two chunks and the request into three writes at places that match neither,
// so the parser has to resume in the middle of a header name and in the middle of chunk data.
TEST_F(ControlTest, ChunkedPostInThreeWritesReachesTheServiceOnce) {
  ServiceRecorder::Get().Reset(&AnswerAtOnce);
  const std::string first = kCreateSession.substr(0, 100);
  const std::string second = kCreateSession.substr(100);
  auto hex = [](std::size_t n) {
    char text[16];
    // Chunk sizes are written in hexadecimal: the first chunk of 100 bytes is announced as "64".
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  const std::string request =
      "POST /FileTransport/control HTTP/1.1\r\nHOST: 127.0.0.1:8387\r\n"
      "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nUser-Agent: Sender/2.0 UPnP/1.0\r\n" +
      SoapAction("CreateSession") + "TRANSFER-ENCODING: chunked\r\n\r\n" + hex(first.size()) +
      "\r\n" + first + "\r\n" + hex(second.size()) + "\r\n" + second + "\r\n0\r\n\r\n";
  // Inside the head, then inside the first chunk's data.
  const std::size_t cuts[] = {40, request.find(first) + 30};
  Client client(23);
  ASSERT_TRUE(client.Connect(port_));
  // The request line takes 38 bytes with its line break, so 40 bytes end after the "HO" of HOST.
  ASSERT_TRUE(client.Send(request.substr(0, cuts[0])));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // separate segments
  ASSERT_TRUE(client.Send(request.substr(cuts[0], cuts[1] - cuts[0])));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The last write carries the other 70 bytes of the first chunk, the whole second chunk and the
  // closing zero chunk.
  ASSERT_TRUE(client.Send(request.substr(cuts[1])));
  const std::string reply = client.ReadToClose();

  const std::vector<ActionCall> calls = ServiceRecorder::Get().Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("CreateSession", calls[0].action);
  EXPECT_EQ(kServiceType, calls[0].service_type);
  EXPECT_THAT(calls[0].arguments, ElementsAre(Pair("DeviceName", "Sender"), Pair("ItemCount", "2")));
  EXPECT_EQ("127.0.1.23", calls[0].client_ip);
  EXPECT_EQ("Sender/2.0 UPnP/1.0", calls[0].user_agent);
  EXPECT_EQ("127.0.0.1", calls[0].interface_ip);
  EXPECT_EQ(1, calls[0].action_id);  // the first of this handler
  EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// One answer by the service and the parts of the reply that depend on it. `sync` picks which of
// the two send functions gives the answer; both must produce the same bytes.
struct ResponseCase {
  int status;
  std::string user_agent;
  std::string body;
  bool sync;
  std::string status_line;
  std::string written_agent;
};

// An empty user agent is replaced by the default one, and any other is written as given. Status
// codes without a reason of their own take one from their hundred: 299 gets OK like 200, 154 gets
// Continue like 100, while 999 belongs to no known class and gets UNKNOWN.
TEST_F(ControlTest, ResponseBytesAreExact) {
  const std::string default_agent = "DLNADOC/1.50 TVO_QRD_Orlavin Mobile/1.0 UPnP/1.0";
  const ResponseCase cases[] = {
      {200, "", "<u:CreateSessionResponse xmlns:u=\"urn:x\"><SessionID>1</SessionID>"
                "</u:CreateSessionResponse>",
       false, "HTTP/1.1 200 OK", default_agent},
      {500, "", "<s:Fault/>", false, "HTTP/1.1 500 Internal Server Error", default_agent},
      {200, "Phone/1.0", "", true, "HTTP/1.1 200 OK", "Phone/1.0"},
      {122, "Phone/1.0", "x", true, "HTTP/1.1 122 Request-URI too long", "Phone/1.0"},
      // Missing from the table: the class's reason.
      {299, "", "x", false, "HTTP/1.1 299 OK", default_agent},
      {451, "", "x", false, "HTTP/1.1 451 Bad Request", default_agent},
      // Rows of the message model that the action response leaves out.
      {154, "", "x", false, "HTTP/1.1 154 Continue", default_agent},
      {999, "", "x", false, "HTTP/1.1 999 UNKNOWN", default_agent},
  };
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.status_line);
    // Here -1 means that the service has not answered yet. The value is atomic because the
    // callback sets it outside the test's own thread.
    std::atomic<int> result{-1};
    // The callback refers to `result` and `c`, which live for one round only; the wait below makes
    // sure that it has stored its result before they go.
    ServiceRecorder::Get().Reset([&](const ActionCall& call) {
      result = c.sync ? cc::SendSyncActionResponse(c.status, c.user_agent, c.body, call.action_id)
                      : cc::SendActionResponse(c.status, c.user_agent, c.body, call.action_id);
    });
    const std::string reply = Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession));
    // The reply may be read before the sender has returned.
    ASSERT_TRUE(kel_test::WaitUntil([&] { return result.load() != -1; }));
    EXPECT_EQ(0, result.load());
    const std::string date = DateOf(reply);
    // DateOf gives an empty string for a malformed date, so this fails with 0 in place of 29.
    EXPECT_EQ(29u, date.size());
    EXPECT_EQ(Response(c.status_line, date, c.written_agent, c.body), reply);
  }
}

// Reset without a callback records the action and leaves it unanswered, so that only the time-out
// can end it.
TEST_F(ControlTest, UnansweredActionGetsActionFailedAfterTheTimeOut) {
  cc::ActionHandler::SetActionTimeout(std::chrono::milliseconds(300));
  ServiceRecorder::Get().Reset();
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession));
  // The clock starts before the request is sent, so the measured time covers the whole time-out.
  // There is no upper bound, because a loaded machine may take much longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(kActionFailedFault, reply);
  ASSERT_EQ(1u, ServiceRecorder::Get().Calls().size());
  const int id = ServiceRecorder::Get().Calls()[0].action_id;
  // Once the fault has gone out, the id is dead for both send functions. An id that was never
  // given out (9999) gets the same result, so a caller cannot tell "too late" from "unknown".
  EXPECT_EQ(cc::CONTROL_ACTION_NOT_PENDING, cc::SendActionResponse(200, "", "late", id));
  EXPECT_EQ(cc::CONTROL_ACTION_NOT_PENDING, cc::SendSyncActionResponse(200, "", "late", id));
  EXPECT_EQ(cc::CONTROL_ACTION_NOT_PENDING, cc::SendActionResponse(200, "", "never", 9999));
  EXPECT_STREQ("ACTION_NOT_PENDING", cc::ControlResultName(cc::CONTROL_ACTION_NOT_PENDING));
}

// The service answers around the moment the time-out fires; each connection
// must carry exactly one whole reply, and the service learns which one.
// Counts the actions that timed out before their dispatch reached the service:
// these never reach it, and their connection has had the fault.
class UndispatchedActions {
 public:
  // Recognises these actions by the wording of a log line. If that wording changes, the count
  // stays at 0, and the racing test below waits in vain whenever such an action occurs.
  std::size_t Count() const {
    std::size_t count = 0;
    for (const kel_test::LogEntry& entry : log_.Entries()) {
      if (entry.text.find("ended before it reached the service") != std::string::npos) ++count;
    }
    return count;
  }

 private:
  kel_test::LogCapture log_;
};

// Every round has to end in one of three consistent ways: the answer was taken and the sender has
// the 200 reply, the answer came too late and the sender has the fault, or the service never saw
// the action and the sender has the fault. Any mix, such as a result of 0 together with a fault,
// fails.
TEST_F(ControlTest, AnswerRacingTheTimeOutGivesOneReplyPerConnection) {
  const auto timeout = std::chrono::milliseconds(3);
  cc::ActionHandler::SetActionTimeout(timeout);
  // Made before the first request, so that no round's log line is missed.
  UndispatchedActions undispatched;
  std::atomic<int> result{-1};
  std::atomic<int> delay_us{0};
  ServiceRecorder::Get().Reset([&](const ActionCall& call) {
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us.load()));
    result = cc::SendActionResponse(200, "", "<ok/>", call.action_id);
  });
  int answered = 0;
  int timed_out = 0;
  std::size_t never_dispatched = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    // Round 0 answers at once, round 20 after 3000 microseconds, exactly the time-out, and round
    // 39 after 5850. The 200 rounds run through this range five times.
    delay_us = (i % 40) * 150;  // 0 to 5.85 ms, across the time-out
    // Cleared before the request goes out; cleared later, it could wipe the new answer.
    result = -1;
    const std::string reply = Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession));
    // On a loaded machine the time-out can also win before the dispatch
    // thread hands the action to the service, which then never sees it.
    ASSERT_TRUE(kel_test::WaitUntil(
        [&] { return result.load() != -1 || undispatched.Count() > never_dispatched; }));
    // No result means that the wait ended through the log count, so this round's action never
    // reached the service.
    if (result.load() == -1) {
      ++never_dispatched;
      EXPECT_EQ(kActionFailedFault, reply);
    } else if (result.load() == 0) {
      ++answered;
      EXPECT_EQ(Response("HTTP/1.1 200 OK", DateOf(reply),
                         "DLNADOC/1.50 TVO_QRD_Orlavin Mobile/1.0 UPnP/1.0", "<ok/>"),
                reply);
    } else {
      ++timed_out;
      EXPECT_EQ(cc::CONTROL_ACTION_NOT_PENDING, result.load());
      EXPECT_EQ(kActionFailedFault, reply);
    }
  }
  // Holds only if no action was logged as undispatched in a round that also had an answer. With 3
  // such actions the service must have seen exactly 197 calls.
  EXPECT_EQ(never_dispatched, undispatched.Count());
  EXPECT_EQ(200u - never_dispatched, ServiceRecorder::Get().Calls().size());
  // How the rounds divide depends on the machine's speed, so the split is recorded and not
  // checked.
  RecordProperty("answered", answered);
  RecordProperty("timed_out", timed_out);
  RecordProperty("never_dispatched", static_cast<int>(never_dispatched));
}

TEST_F(ControlTest, TerminationAnswersPendingActionsWithActionFailed) {
  ServiceRecorder::Get().Reset();
  // Exchange blocks until the reply comes, and that takes the termination below, so each request
  // needs a thread of its own. A deferred launch would not even send before get().
  std::future<std::string> first = std::async(std::launch::async, [this] {
    return Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession), 31);
  });
  std::future<std::string> second = std::async(std::launch::async, [this] {
    return Exchange(ActionPost(SoapAction("TransportItem"), kCreateSession), 32);
  });
  // Both actions must be pending first; a request arriving after the termination would get the
  // network layer's reply and not the fault.
  ASSERT_TRUE(ServiceRecorder::Get().WaitCalls(2));
  TerminateControl();
  EXPECT_EQ(kActionFailedFault, first.get());
  EXPECT_EQ(kActionFailedFault, second.get());
  // Answering after the termination is allowed: the call finds nothing pending and says so.
  for (const ActionCall& call : ServiceRecorder::Get().Calls()) {
    EXPECT_EQ(cc::CONTROL_ACTION_NOT_PENDING, cc::SendActionResponse(200, "", "", call.action_id));
  }
  EXPECT_EQ(nullptr, cc::ActionHandler::FindInstance());
  // The URL is no longer registered: the network layer's own reply.
  EXPECT_THAT(Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession)),
              ::testing::HasSubstr("<errorCode>402</errorCode>"));
}

// Removing a single URL ends its actions just as termination does, while the handler stays in
// place.
TEST_F(ControlTest, RemovingTheControlUrlAnswersItsPendingActions) {
  ServiceRecorder::Get().Reset();
  std::future<std::string> pending = std::async(std::launch::async, [this] {
    return Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession));
  });
  ASSERT_TRUE(ServiceRecorder::Get().WaitCalls(1));
  EXPECT_TRUE(cc::RemoveActionRequestHandler(kControlUrl));
  EXPECT_EQ(kActionFailedFault, pending.get());
  // The URL is gone by now, so removing it again reports false.
  EXPECT_FALSE(cc::RemoveActionRequestHandler(kControlUrl));
  EXPECT_EQ(cc::CONTROL_ACTION_NOT_PENDING,
            cc::SendActionResponse(200, "", "", ServiceRecorder::Get().Calls()[0].action_id));
}

TEST_F(ControlTest, UnknownControlUrlGetsInvalidAction) {
  ServiceRecorder::Get().Reset(&AnswerAtOnce);
  // The network layer matches the URL ignoring case, the handler does not.
  const std::string reply = Exchange(
      ActionPost(SoapAction("CreateSession"), kCreateSession, "/FILETRANSPORT/CONTROL"));
  // This fault comes from the handler, which shows that the request got past the network layer's
  // lookup and failed only at the handler's own.
  EXPECT_EQ(kInvalidActionFault, reply);
  EXPECT_TRUE(ServiceRecorder::Get().Calls().empty());
}

TEST_F(ControlTest, ConcurrentRequestsGetDistinctIdsAndTheirOwnReplies) {
  ServiceRecorder::Get().Reset();
  std::vector<std::future<std::string>> replies;
  for (int host = 40; host < 46; ++host) {
    replies.push_back(std::async(std::launch::async, [this, host] {
      return Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession), host);
    }));
  }
  ASSERT_TRUE(ServiceRecorder::Get().WaitCalls(replies.size()));
  std::map<std::string, int> id_of_client;
  std::set<int> ids;
  for (const ActionCall& call : ServiceRecorder::Get().Calls()) {
    ids.insert(call.action_id);
    // Calls may arrive in any order, so the client's address is what links an id to the reply that
    // must carry it.
    id_of_client[call.client_ip] = call.action_id;
    EXPECT_EQ(0, cc::SendActionResponse(200, "", "<id>" + std::to_string(call.action_id) + "</id>",
                                        call.action_id));
  }
  // The set drops duplicates, so an id given out twice would leave fewer than six.
  EXPECT_EQ(replies.size(), ids.size());
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // Rebuilds the address from the order in which the requests were started: replies[0] belongs
    // to 127.0.1.40. A reply sent to the wrong connection would carry another client's id.
    const std::string client = "127.0.1." + std::to_string(40 + i);
    EXPECT_THAT(replies[i].get(),
                ::testing::HasSubstr("<id>" + std::to_string(id_of_client[client]) + "</id>"));
  }
}

// Registers a second URL that is the first one with "2" added, and posts to it. The call still
// reaches the first registration, recorded as url 0: the shorter URL is the beginning of the
// requested one and sorts ahead of it. Two control URLs should therefore not begin alike if each
// needs its own service.
TEST_F(ControlTest, LongerControlUrlGoesToWhicheverSortsFirst) {
  ASSERT_TRUE(cc::AddActionRequestHandler(kUdn, std::string(kControlUrl) + "2", kServiceType,
                                          &ServiceRecorder::Second));
  ServiceRecorder::Get().Reset(&AnswerAtOnce);
  Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession, std::string(kControlUrl) + "2"));
  ASSERT_EQ(1u, ServiceRecorder::Get().Calls().size());
  EXPECT_EQ(0, ServiceRecorder::Get().Calls()[0].url);
}

// Each refused call has one thing wrong and is valid otherwise, so the refusal can only come from
// that: a URL already taken, an empty device name, URL or service type, or no callback.
TEST_F(ControlTest, RegistrationRefusesDuplicatesAndEmptyArguments) {
  EXPECT_FALSE(cc::AddActionRequestHandler(kUdn, kControlUrl, kServiceType, &ServiceRecorder::Second));
  EXPECT_FALSE(cc::AddActionRequestHandler("", "/other", kServiceType, &ServiceRecorder::Second));
  EXPECT_FALSE(cc::AddActionRequestHandler(kUdn, "", kServiceType, &ServiceRecorder::Second));
  EXPECT_FALSE(cc::AddActionRequestHandler(kUdn, "/other", "", &ServiceRecorder::Second));
  EXPECT_FALSE(cc::AddActionRequestHandler(kUdn, "/other", kServiceType, nullptr));
  // The first registration still serves, and only it.
  ServiceRecorder::Get().Reset(&AnswerAtOnce);
  Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession));
  ASSERT_EQ(1u, ServiceRecorder::Get().Calls().size());
  EXPECT_EQ(0, ServiceRecorder::Get().Calls()[0].url);
  // A refused registration must leave no trace: "/other" was turned down three times, and a
  // request for it gets the reply for an unregistered URL.
  EXPECT_THAT(Exchange(ActionPost(SoapAction("CreateSession"), kCreateSession, "/other")),
              ::testing::HasSubstr("<errorCode>402</errorCode>"));
}

}  // namespace
