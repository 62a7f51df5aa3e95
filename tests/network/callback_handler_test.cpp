#include "network/detail/callback_handler.h"

#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "network/detail/session_context.h"
#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::FakeSession;
using kel_test::Gate;
using kel_test::LogCapture;
using kel_test::NamedTCPListener;
using kel_test::NamedUDPListener;
using kel_test::Outcomes;
using kel_test::ParseMessage;
using kel_test::WaitUntil;
using kel_upnp::utils::HTTPInfo;
using namespace kel_upnp::network_layer;

typedef boost::shared_ptr<HTTPInfo> Message;

// One pattern string holds several tokens separated by commas. It matches when all of them occur
// somewhere in the message text, in whatever order and case.
const char kSearchPattern[] = "M-SEARCH,*,HTTP/1.1,HOST,MX,ST,MAN";

const char kSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\nST: ssdp:all\r\n\r\n";
const char kSearchShuffled[] =
    "M-SEARCH * HTTP/1.1\r\nst: ssdp:all\r\nmx: 2\r\nMan: \"ssdp:discover\"\r\n"
    "host: 239.255.255.250:1900\r\n\r\n";
const char kSearchLowerCaseMethod[] =
    "m-search * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\nST: ssdp:all\r\n\r\n";
const char kSearchVersion10[] =
    "M-SEARCH * HTTP/1.0\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
    "MX: 3\r\nST: ssdp:all\r\n\r\n";
const char kSearchWithoutMX[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
    "ST: ssdp:all\r\n\r\n";
// This is no search, but it contains all the tokens of kSearchPattern, with M-SEARCH, MX and MAN
// found only in the NT value. It matches because the whole text is searched, not particular
// headers.
const char kNotifyNamingTheTokens[] =
    "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: m-search mx st man\r\n\r\n";
const char kSubscribe[] =
    "SUBSCRIBE /event HTTP/1.1\r\nHOST: 10.1.0.1:8387\r\nCALLBACK: <http://10.1.0.2/cb>\r\n"
    "NT: upnp:event\r\n\r\n";
const char kUnsubscribe[] =
    "UNSUBSCRIBE /event HTTP/1.1\r\nHOST: 10.1.0.1:8387\r\nSID: uuid:1\r\n\r\n";
const char kGet[] = "GET /description.xml HTTP/1.1\r\nHOST: 10.1.0.1:8387\r\n\r\n";
const char kPost[] =
    "POST /control/unknown HTTP/1.1\r\nHOST: 10.1.0.1:8387\r\nCONTENT-LENGTH: 4\r\n\r\nbody";

// UPnP fault 402 "Invalid Args" with status 400, byte for byte.
const std::string kInvalidArgs =
    "HTTP/1.0 400 Bad Request \r\nCONTENT-TYPE: text/xml; charset=\"utf-8\" \r\n"
    "SERVER: UPnP/1.1 Orlavin Brindlex Server/1.0 \r\nCONTENT-LENGTH: 417 \r\n\r\n"
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><s:Fault>"
    "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
    "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>402</errorCode>"
    "<errorDescription>Invalid Args</errorDescription></UPnPError></detail></s:Fault>"
    "</s:Body></s:Envelope>";

class HubTest : public kel_test::HubFixture {
 protected:
  // Queues a request as its connection would, and returns the connection.
  boost::shared_ptr<FakeSession> SendRequest(const std::string& text) {
    auto session = boost::make_shared<FakeSession>();
    Message request = ParseMessage(text);
    // The context keeps its own reference to the session until it is released, which is why
    // ReplyTo can read the end of handling from the session's use count.
    hub_->InvokeTCPRequestHandler(request, CreateSessionContext(session));
    return session;
  }

  // The one reply the connection got, once the handle is gone.
  std::string ReplyTo(const boost::shared_ptr<FakeSession>& session) {
    EXPECT_TRUE(session->WaitForReply());
    // The reply may be visible before the worker has released the handle, so this is a separate
    // wait. It needs the caller to hold exactly one reference; a second copy in the test would
    // keep the count above 1.
    EXPECT_TRUE(WaitUntil([&] { return session.use_count() == 1; })) << "handle not consumed";
    std::vector<std::string> replies = session->Replies();
    // Counted only after the handle is gone, so that a second reply sent by mistake would be
    // noticed.
    EXPECT_EQ(1u, replies.size());
    return replies.empty() ? std::string() : replies.front();
  }

  // Queues a datagram and returns once the hub has let go of it.
  void SendDatagram(const std::string& text) {
    Message message = ParseMessage(text);
    boost::weak_ptr<HTTPInfo> watched = message;
    hub_->InvokeUDPRequestHandler(message);
    // The local reference has to go first, or the weak pointer could never expire. Expiry marks
    // the end of handling whether or not a listener matched, so callers can check for an absent
    // call without sleeping.
    message.reset();
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(WaitUntil([&] { return watched.expired(); })) << "datagram never handled";
  }

  int RegisterTCP(std::vector<std::string> patterns, const std::string& name) {
    int id = 0;
    EXPECT_EQ(0, RegisterTCPRequestListener(patterns, boost::make_shared<NamedTCPListener>(name), id));
    return id;
  }

  LogCapture capture_;
};

TEST_F(HubTest, IdsRunInStepsOfTwoOverTCPAndUDP) {
  Outcomes outcomes;
  // TCP and UDP registrations share one counter that starts at 202 on a fresh hub, so this
  // listener gets 204 and not a first id of its own.
  auto udp_listener = boost::make_shared<NamedUDPListener>("u", outcomes);
  int id = 0;
  EXPECT_EQ(0, RegisterTCPRequestListener({"GET"}, boost::make_shared<NamedTCPListener>("t"), id));
  EXPECT_EQ(202, id);
  EXPECT_EQ(0, RegisterUDPRequestListener({"M-SEARCH"}, udp_listener, id));
  EXPECT_EQ(204, id);

  // Refusals draw no id.
  id = 0;
  // The id is zeroed before each refused call, so the -1 found afterwards must have been written
  // by the call. An empty pattern list and a null listener are both refused with 1.
  EXPECT_EQ(1, RegisterTCPRequestListener({}, boost::make_shared<NamedTCPListener>("t"), id));
  EXPECT_EQ(-1, id);
  EXPECT_TRUE(capture_.Contains("CallBackHandler:RegisterTCPPattern failed"));
  id = 0;
  EXPECT_EQ(1, RegisterUDPRequestListener({"M-SEARCH"}, nullptr, id));
  EXPECT_EQ(-1, id);
  EXPECT_TRUE(capture_.Contains("CallBackHandler:RegisterUDPPattern failed"));

  EXPECT_EQ(0, RegisterTCPRequestListener({"POST"}, boost::make_shared<NamedTCPListener>("t"), id));
  EXPECT_EQ(206, id);
  // Registering on the hub directly draws from the same counter as the free functions: 206 is
  // followed by 208.
  EXPECT_EQ(0, hub_->RegisterUDPPattern({"NOTIFY"}, udp_listener, id));
  EXPECT_EQ(208, id);
}

TEST_F(HubTest, UnregisteringAMiddleEntryKeepsTheOrder) {
  // This entry never matches, while the other three match everything. Once b is gone, c must
  // answer; closing the gap by moving the last entry into it would let d answer instead.
  RegisterTCP({"NO-SUCH-TOKEN"}, "a");
  const int b = RegisterTCP({""}, "b");
  RegisterTCP({""}, "c");
  RegisterTCP({""}, "d");

  EXPECT_EQ(0, UnRegisterRequestListener(b));
  EXPECT_EQ("c", ReplyTo(SendRequest(kGet)));

  // An id is good for one removal. The second attempt returns 1 and logs the failure.
  EXPECT_EQ(1, UnRegisterRequestListener(b));
  EXPECT_TRUE(capture_.Contains("CallBackHandler:UnRegisterPattern failed"));
}

TEST_F(HubTest, UnregisterFindsUDPRegistrationsToo) {
  Outcomes outcomes;
  int id = 0;
  ASSERT_EQ(0, RegisterUDPRequestListener({""}, boost::make_shared<NamedUDPListener>("u", outcomes), id));
  EXPECT_EQ(0, UnRegisterRequestListener(id));
  // The empty pattern would have matched this datagram, so a count of zero shows that the entry is
  // really gone.
  SendDatagram(kSearch);
  EXPECT_EQ(0u, outcomes.Count());
  EXPECT_EQ(1, UnRegisterRequestListener(id));
}

// One table serves both the TCP and the UDP test. Each inner list is one registration, and its
// strings are alternatives, of which one is enough; the tokens within a string must all be found.
struct PatternCase {
  const char* what;
  const char* message;
  std::vector<std::vector<std::string>> registrations;
  int winner;  // index into registrations; -1 when none matches
};

// Matching works on the rendered message, which is why a lower-case method is lost to the pattern.
// A string without tokens, such as "" or ",,,", matches everything. Blanks belong to a token:
// "HOST ,/" asks for HOST followed by a blank, but the request has "HOST:", whereas "GET " is
// found in the request line.
const PatternCase kPatternCases[] = {
    {"search", kSearch, {{kSearchPattern}}, 0},
    {"search, headers in another order and case", kSearchShuffled, {{kSearchPattern}}, 0},
    {"the tokens inside header values", kNotifyNamingTheTokens, {{kSearchPattern}}, 0},
    {"lower-case method renders as UNKNOWN", kSearchLowerCaseMethod, {{kSearchPattern}}, -1},
    {"HTTP/1.0", kSearchVersion10, {{kSearchPattern}}, -1},
    {"no MX anywhere", kSearchWithoutMX, {{kSearchPattern}}, -1},
    {"SUBSCRIBE of the pair", kSubscribe, {{"SUBSCRIBE", "UNSUBSCRIBE"}}, 0},
    {"UNSUBSCRIBE of the pair", kUnsubscribe, {{"SUBSCRIBE", "UNSUBSCRIBE"}}, 0},
    {"empty pattern takes what earlier ones leave", kGet, {{"NOTIFY"}, {""}}, 1},
    {"commas-only pattern", kGet, {{",,,"}}, 0},
    {"earlier registration wins", kGet, {{"GET"}, {"get,/description.xml"}}, 0},
    {"a later registration is tried", kSubscribe, {{"GET"}, {"NT,SUBSCRIBE"}}, 1},
    {"asterisk is literal", kGet, {{"*"}}, -1},
    {"a token keeps its blanks", kGet, {{"HOST ,/"}}, -1},
    {"a token keeps its blanks and matches", kGet, {{"GET ,/"}}, 0},
};

std::string Name(int index) { return "listener " + std::to_string(index); }

TEST_F(HubTest, PatternTableOverTCP) {
  for (const PatternCase& c : kPatternCases) {
    SCOPED_TRACE(c.what);
    std::vector<int> ids;
    for (std::size_t i = 0; i < c.registrations.size(); ++i) {
      ids.push_back(RegisterTCP(c.registrations[i], Name(static_cast<int>(i))));
    }
    // A TCP request is answered in either case: by the winning listener's name, or by the fault
    // when no pattern matches.
    EXPECT_EQ(c.winner < 0 ? kInvalidArgs : Name(c.winner), ReplyTo(SendRequest(c.message)));
    // The rows share one hub and earlier registrations win, so an entry left behind could take the
    // messages of the next row.
    for (int id : ids) EXPECT_EQ(0, UnRegisterRequestListener(id));
  }
}

TEST_F(HubTest, PatternTableOverUDP) {
  for (const PatternCase& c : kPatternCases) {
    SCOPED_TRACE(c.what);
    Outcomes outcomes;
    std::vector<int> ids;
    for (std::size_t i = 0; i < c.registrations.size(); ++i) {
      int id = 0;
      EXPECT_EQ(0, RegisterUDPRequestListener(
                       c.registrations[i],
                       boost::make_shared<NamedUDPListener>(Name(static_cast<int>(i)), outcomes), id));
      ids.push_back(id);
    }
    SendDatagram(c.message);
    std::vector<std::string> expected;
    if (c.winner >= 0) expected.push_back(Name(c.winner));
    // Comparing the whole list also proves that one datagram reaches a single listener, even where
    // two registrations match it.
    EXPECT_EQ(expected, outcomes.Names());
    for (int id : ids) EXPECT_EQ(0, UnRegisterRequestListener(id));
  }
}

TEST_F(HubTest, UnmatchedRequestGetsTheInvalidArgsFault) {
  RegisterTCP({"SUBSCRIBE"}, "gena");
  const std::string reply = ReplyTo(SendRequest(kPost));
  EXPECT_EQ(kInvalidArgs, reply);
  // The sizes check the expected text itself: 140 bytes of head, blank line included, and 417
  // bytes of body, the figure announced in CONTENT-LENGTH.
  EXPECT_EQ(557u, reply.size());
  EXPECT_EQ(417u, reply.size() - (reply.find("\r\n\r\n") + 4));
  EXPECT_TRUE(capture_.Contains("ERROR, no valid listeners found!!"));
}

TEST_F(HubTest, UnmatchedDatagramIsDroppedWithoutAWord) {
  Outcomes outcomes;
  int id = 0;
  ASSERT_EQ(0, RegisterUDPRequestListener({kSearchPattern},
                                          boost::make_shared<NamedUDPListener>("u", outcomes), id));
  // Removes whatever the setup has logged, so that the final check concerns the datagram alone.
  // Unlike an unmatched TCP request, it leaves no log entry.
  capture_.Clear();
  SendDatagram(kGet);
  EXPECT_EQ(0u, outcomes.Count());
  EXPECT_TRUE(capture_.Entries().empty());
}

// A listener that throws must leave its worker serving.
class ThrowingListener : public TCPRequestListener {
 public:
  void OnTCPRequestReceived(boost::shared_ptr<HTTPInfo>, void* session_context) override {
    // Released before the throw, because the test waits for each session's count to fall back to
    // 1.
    ReleaseSessionContext(session_context);
    throw std::runtime_error("listener failed");
  }
};

TEST_F(HubTest, ThrowingListenersLeaveTheWorkersRunning) {
  int id = 0;
  ASSERT_EQ(0, RegisterTCPRequestListener({"POST"}, boost::make_shared<ThrowingListener>(), id));
  RegisterTCP({"GET"}, "get");
  // One failure for each of the two workers, then a request they must serve.
  auto first = SendRequest(kPost);
  auto second = SendRequest(kPost);
  ASSERT_TRUE(WaitUntil([&] { return first.use_count() == 1 && second.use_count() == 1; }));
  EXPECT_EQ("get", ReplyTo(SendRequest(kGet)));
  EXPECT_TRUE(capture_.Contains("Exception in dispatch worker: listener failed"));
}

// Replies of outgoing requests.

class RecordingResponseListener : public ResponseListener {
 public:
  // Without a gate a call is recorded at once; with one, the worker is held in the call until the
  // gate opens.
  explicit RecordingResponseListener(Gate* gate = nullptr) : gate_(gate) {}
  void OnResponseReceived(boost::shared_ptr<HTTPInfo> response, int const& session_id) override {
    // The gate comes before the lock so that several workers can be held in one listener. With the
    // mutex taken first, the second worker would block on it and never be counted at the gate.
    if (gate_ != nullptr) gate_->Enter();
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::make_pair(response, session_id));
  }
  std::vector<std::pair<boost::shared_ptr<HTTPInfo>, int>> Calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  Gate* const gate_;
  mutable std::mutex mutex_;
  std::vector<std::pair<boost::shared_ptr<HTTPInfo>, int>> calls_;
};

// Must equal the number of reply workers in the hub. With a smaller number a free worker could
// deliver too early; with a larger one the surplus blocker would never reach the gate and the hold
// would fail.
const int kResponseWorkers = 5;

class ResponseTest : public HubTest {
 protected:
  // Outlives the workers that wait at it.
  Gate& NewGate() {
    // A list keeps references to its earlier elements valid as it grows, so a gate that workers
    // still wait at isn't moved by the next call.
    gates_.emplace_back();
    return gates_.back();
  }
  // Holds all reply workers in listeners of fresh ids. Every delivery queued
  // before has run once they are all held, since the queue runs in order.
  void HoldResponseWorkers(Gate& gate) {
    auto blocker = boost::make_shared<RecordingResponseListener>(&gate);
    for (int i = 0; i < kResponseWorkers; ++i) {
      // Each blocker needs an id of its own. Two replies queued for one id merge into a single
      // delivery, which would hold one worker instead of two.
      const int id = next_blocker_id_++;
      ASSERT_EQ(0, hub_->RegisterResponseListener(id, blocker));
      Message response = boost::make_shared<HTTPInfo>();
      hub_->InvokeResponseHandler(id, response);
    }
    ASSERT_TRUE(gate.WaitEntered(kResponseWorkers));
  }
  // Returns once everything queued so far has been delivered.
  void Flush() {
    Gate& gate = NewGate();
    HoldResponseWorkers(gate);
    // Reached even if the hold failed, since its ASSERT leaves only the helper; workers already at
    // the gate are therefore let go.
    gate.Open();
  }

  std::list<Gate> gates_;
  // Starts far above the ids used in the tests, so a blocker can't take the place of a
  // registration under test.
  int next_blocker_id_ = 1000;
};

TEST_F(ResponseTest, TwoRepliesBeforeDeliveryGiveOneCallWithTheLatest) {
  auto listener = boost::make_shared<RecordingResponseListener>();
  ASSERT_EQ(0, hub_->RegisterResponseListener(7, listener));
  Message first = boost::make_shared<HTTPInfo>();
  Message latest = boost::make_shared<HTTPInfo>();
  Gate& gate = NewGate();
  // With all workers held, neither reply can be delivered before both are queued, which makes the
  // outcome independent of timing.
  HoldResponseWorkers(gate);
  EXPECT_EQ(0, hub_->InvokeResponseHandler(7, first));
  EXPECT_EQ(0, hub_->InvokeResponseHandler(7, latest));
  // Must come before Flush, which needs all five workers free in order to hold them anew.
  gate.Open();
  Flush();
  auto calls = listener->Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(latest, calls[0].first);
  EXPECT_EQ(7, calls[0].second);
}

TEST_F(ResponseTest, EmptyListenerConsumesTheEntry) {
  // A null listener is accepted. Its reply leads to no call, but uses up the registration as any
  // other reply would.
  ASSERT_EQ(0, hub_->RegisterResponseListener(8, boost::shared_ptr<ResponseListener>()));
  Message response = boost::make_shared<HTTPInfo>();
  hub_->InvokeResponseHandler(8, response);
  Flush();
  // Were the empty entry still pending, it would take this reply first.
  auto listener = boost::make_shared<RecordingResponseListener>();
  ASSERT_EQ(0, hub_->RegisterResponseListener(8, listener));
  hub_->InvokeResponseHandler(8, response);
  Flush();
  EXPECT_EQ(1u, listener->Calls().size());
}

TEST_F(ResponseTest, IdBelowOneIsRefused) {
  auto listener = boost::make_shared<RecordingResponseListener>();
  // Ids start at 1. Zero and negative ids are refused with 1, and a reply sent to such an id later
  // is dropped.
  EXPECT_EQ(1, hub_->RegisterResponseListener(0, listener));
  EXPECT_TRUE(capture_.Contains("Invalid Params for session 0!"));
  EXPECT_EQ(1, hub_->RegisterResponseListener(-3, listener));
  Message response = boost::make_shared<HTTPInfo>();
  hub_->InvokeResponseHandler(0, response);
  Flush();
  EXPECT_TRUE(listener->Calls().empty());
}

TEST_F(ResponseTest, RepliesWithoutAPendingEntryProduceNoCall) {
  auto listener = boost::make_shared<RecordingResponseListener>();
  ASSERT_EQ(0, hub_->RegisterResponseListener(9, listener));
  // Both ids share one listener, so a call wrongly made for the forgotten id would appear in the
  // same record.
  ASSERT_EQ(0, hub_->RegisterResponseListener(10, listener));
  hub_->UnRegisterResponseListener(10);
  Message response = boost::make_shared<HTTPInfo>();
  // The result is 0 whether or not anyone waits for the reply, so it says nothing about delivery.
  EXPECT_EQ(0, hub_->InvokeResponseHandler(11, response));  // never registered
  EXPECT_EQ(0, hub_->InvokeResponseHandler(10, response));  // forgotten
  EXPECT_EQ(0, hub_->InvokeResponseHandler(9, response));
  Flush();
  // A registration serves one reply. The Flush before this line matters: without it the second
  // reply could replace the first and still give one call, and the test would prove nothing.
  EXPECT_EQ(0, hub_->InvokeResponseHandler(9, response));  // already delivered
  Flush();
  auto calls = listener->Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(9, calls[0].second);
}

// Life cycle.

struct QueuedEntries {
  std::vector<boost::shared_ptr<FakeSession>> sessions;
  // Held weakly, as are the listeners of replies, so that this record doesn't keep alive the
  // objects whose release is being tested. The sessions are held strongly because their counts and
  // replies are read afterwards.
  std::vector<boost::weak_ptr<HTTPInfo>> messages;
  boost::weak_ptr<ResponseListener> response_listener;
};

// Fills every queue of a hub whose workers never run.
QueuedEntries QueueOneOfEach(CallBackHandler* hub) {
  QueuedEntries queued;
  int id = 0;
  // This listener would answer any request that reached it, so a session without replies shows
  // that its request was never dispatched.
  EXPECT_EQ(0, hub->RegisterTCPPattern({""}, boost::make_shared<NamedTCPListener>("t"), id));
  for (int i = 0; i < 3; ++i) {
    auto session = boost::make_shared<FakeSession>();
    Message request = ParseMessage(kGet);
    queued.messages.push_back(request);
    hub->InvokeTCPRequestHandler(request, CreateSessionContext(session));
    queued.sessions.push_back(session);

    Message datagram = ParseMessage(kSearch);
    queued.messages.push_back(datagram);
    hub->InvokeUDPRequestHandler(datagram);
  }
  // The local references end with this function, which leaves the hub as the only owner of the
  // listener and the messages.
  auto listener = boost::make_shared<RecordingResponseListener>();
  queued.response_listener = listener;
  EXPECT_EQ(0, hub->RegisterResponseListener(5, listener));
  Message response = boost::make_shared<HTTPInfo>();
  queued.messages.push_back(response);
  hub->InvokeResponseHandler(5, response);
  return queued;
}

void ExpectReleasedWithoutReply(const QueuedEntries& queued) {
  for (const auto& session : queued.sessions) {
    // The one remaining reference is the copy in the record itself.
    EXPECT_EQ(1, session.use_count()) << "handle still held";
    EXPECT_TRUE(session->Replies().empty());
  }
  for (const auto& message : queued.messages) EXPECT_TRUE(message.expired());
  EXPECT_TRUE(queued.response_listener.expired());
}

TEST(HubLifecycleTest, StopReleasesQueuedEntries) {
  // An instance left by an earlier test could have running workers, which would empty the queues
  // before the check.
  CallBackHandler::DestroyInstance();
  CallBackHandler* hub = CallBackHandler::GetInstance();
  QueuedEntries queued = QueueOneOfEach(hub);
  hub->StopCallbackThreads();
  // Checked before the hub is destroyed, so the release can only be the work of the stop, here on
  // a hub that was never started.
  ExpectReleasedWithoutReply(queued);
  CallBackHandler::DestroyInstance();
}

TEST(HubLifecycleTest, DestroyReleasesQueuedEntries) {
  CallBackHandler::DestroyInstance();
  QueuedEntries queued = QueueOneOfEach(CallBackHandler::GetInstance());
  CallBackHandler::DestroyInstance();
  ExpectReleasedWithoutReply(queued);
}

TEST(HubLifecycleTest, StopWithBusyWorkersReleasesWhatIsLeft) {
  CallBackHandler::DestroyInstance();
  CallBackHandler* hub = CallBackHandler::GetInstance();
  hub->StartCallbackThreads();
  Gate gate;
  int id = 0;
  ASSERT_EQ(0, hub->RegisterTCPPattern({""}, boost::make_shared<NamedTCPListener>("held", &gate), id));
  std::vector<boost::shared_ptr<FakeSession>> sessions;
  for (int i = 0; i < 6; ++i) {
    sessions.push_back(boost::make_shared<FakeSession>());
    Message request = ParseMessage(kGet);
    hub->InvokeTCPRequestHandler(request, CreateSessionContext(sessions.back()));
  }
  // Two is the number of TCP workers. Once both are held, the remaining four of the six requests
  // can only wait in the queue.
  ASSERT_TRUE(gate.WaitEntered(2));
  // Open the gate only once the stop is under way, so the two held requests
  // are answered and the other four are released.
  std::thread stopper([hub] { hub->StopCallbackThreads(); });
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.Open();
  });
  stopper.join();
  opener.join();
  int answered = 0;
  for (const auto& session : sessions) {
    EXPECT_EQ(1, session.use_count());
    answered += static_cast<int>(session->Replies().size());
  }
  // The sleep makes it likely, not certain, that the stop comes first. The two held requests are
  // answered in any case and the other four may be, so a range is checked, while the release of
  // each handle must hold exactly.
  EXPECT_LE(answered, 6);
  EXPECT_GE(answered, 2);
  CallBackHandler::DestroyInstance();
}

TEST(HubLifecycleTest, InstanceIsSharedAndFreshAfterDestroy) {
  CallBackHandler::DestroyInstance();
  // Each thread writes only its own element, so the vector needs no lock, and the joins come
  // before it is read.
  std::vector<CallBackHandler*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = CallBackHandler::GetInstance(); });
  }
  for (auto& thread : threads) thread.join();
  for (CallBackHandler* hub : seen) EXPECT_EQ(seen[0], hub);

  int id = 0;
  ASSERT_EQ(0, RegisterTCPRequestListener({"GET"}, boost::make_shared<NamedTCPListener>("t"), id));
  EXPECT_EQ(202, id);
  CallBackHandler::DestroyInstance();
  // The free function creates the hub again when there is none. The id shows that it is a new one;
  // its address would not, since memory can be reused.
  ASSERT_EQ(0, RegisterTCPRequestListener({"GET"}, boost::make_shared<NamedTCPListener>("t"), id));
  EXPECT_EQ(202, id);
  CallBackHandler::DestroyInstance();
}

TEST(HubLifecycleTest, ConcurrentCreationAndDestruction) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // Even and odd threads run in opposite phase, so creation and destruction overlap. The
        // returned pointer is left unused because another thread may destroy that hub at once.
        if ((i + t) % 2 == 0) {
          CallBackHandler::GetInstance();
        } else {
          CallBackHandler::DestroyInstance();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The last call of the race may have been either kind, so this brings the hub to a known state
  // before its first id is checked.
  CallBackHandler::DestroyInstance();

  // What is left is a fresh hub that dispatches as any other.
  CallBackHandler* hub = CallBackHandler::GetInstance();
  hub->StartCallbackThreads();
  int id = 0;
  ASSERT_EQ(0, hub->RegisterTCPPattern({"GET"}, boost::make_shared<NamedTCPListener>("t"), id));
  EXPECT_EQ(202, id);
  auto session = boost::make_shared<FakeSession>();
  Message request = ParseMessage(kGet);
  hub->InvokeTCPRequestHandler(request, CreateSessionContext(session));
  ASSERT_TRUE(session->WaitForReply());
  EXPECT_EQ(std::vector<std::string>{"t"}, session->Replies());
  hub->StopCallbackThreads();
  CallBackHandler::DestroyInstance();
}

}  // namespace
