/*
 * Runs the dispatch hub with its real worker threads and checks it under concurrent registration
 * and under a flood of datagrams. The test thread hands messages to the hub, workers pass them to
 * the registered listeners, and the results come back through FakeSession replies or Outcomes
 * records, for which the test waits. Weak pointers show when the hub has let go of a listener or a
 * message. Workers finish in their own time, so most results are polled for, not read at once.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "network/detail/callback_handler.h"
#include "network/detail/session_context.h"
#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::FakeSession;
using kel_test::Gate;
using kel_test::LogCapture;
using kel_test::NamedUDPListener;
using kel_test::Outcomes;
using kel_test::ParseMessage;
using kel_test::WaitUntil;
using kel_upnp::utils::HTTPInfo;
using namespace kel_upnp::network_layer;

typedef boost::shared_ptr<HTTPInfo> Message;

const char kGet[] = "GET /description.xml HTTP/1.1\r\nHOST: 10.1.0.1:8387\r\n\r\n";

class HubTest : public kel_test::HubFixture {
 protected:
  // Outlives the workers that wait at it.
  Gate gate_;
};

// Answers its first request itself and takes its registration away while it
// is being called; requests after that meet whatever is registered then.
class OneShotListener : public TCPRequestListener {
 public:
  void OnTCPRequestReceived(boost::shared_ptr<HTTPInfo>, void* session_context) override {
    // Called from inside the hub's own call to this listener: a hub that waited here for running
    // calls to end would deadlock. It comes before the reply, so whoever sees the reply knows that
    // the unregistering has returned.
    UnRegisterRequestListener(id);
    std::string* reply = new std::string("one-shot");
    // On success the session takes over the string and frees it; on failure it still belongs to
    // the caller.
    if (SendResponsePacket(reply, static_cast<int>(reply->size()), session_context) != 0) delete reply;
  }
  // Filled in by the registration; the test also uses it to remove listeners that were never
  // called.
  int id = 0;
};

class SilentListener : public TCPRequestListener {
 public:
  void OnTCPRequestReceived(boost::shared_ptr<HTTPInfo>, void* session_context) override {
    ReleaseSessionContext(session_context);
  }
};

TEST_F(HubTest, ListenersUnregisterAndReplyFromInsideTheirCall) {
  std::atomic<bool> done(false);
  // Keeps changing the registrations while workers look listeners up. Its token does not occur in
  // kGet, so the bystander gets no request.
  std::thread churn([&] {
    auto bystander = boost::make_shared<SilentListener>();
    while (!done.load()) {
      int id = 0;
      ASSERT_EQ(0, RegisterTCPRequestListener({"NO-SUCH-TOKEN"}, bystander, id));
      ASSERT_EQ(0, UnRegisterRequestListener(id));
    }
  });

  const int kRounds = 200;
  std::vector<boost::shared_ptr<FakeSession>> sessions;
  std::vector<boost::weak_ptr<OneShotListener>> listeners;
  for (int round = 0; round < kRounds; ++round) {
    auto listener = boost::make_shared<OneShotListener>();
    listeners.push_back(listener);
    ASSERT_EQ(0, RegisterTCPRequestListener({"GET"}, listener, listener->id));
    // Leaves the hub as the owner, so that the weak pointer expires once the hub lets go.
    listener.reset();
    // Two requests for a listener that leaves after its first, 400 in all: the second may meet a
    // listener of another round, or none.
    for (int i = 0; i < 2; ++i) {
      sessions.push_back(boost::make_shared<FakeSession>());
      Message request = ParseMessage(kGet);
      hub_->InvokeTCPRequestHandler(request, CreateSessionContext(sessions.back()));
    }
  }

  for (const auto& session : sessions) {
    ASSERT_TRUE(session->WaitForReply());
    std::vector<std::string> replies = session->Replies();
    // Exactly one reply per connection, neither lost nor doubled, whoever gave it.
    ASSERT_EQ(1u, replies.size());
    // The listener's answer, or the fault once the listeners had gone.
    if (replies[0] != "one-shot") {
      EXPECT_EQ(0u, replies[0].find("HTTP/1.0 400 Bad Request"));
    }
  }
  done = true;
  churn.join();
  // Listeners never called are still registered; every other one is gone.
  for (const auto& weak : listeners) {
    // The locked pointer lives only for this statement, so it does not keep the listener from
    // expiring below.
    if (auto listener = weak.lock()) UnRegisterRequestListener(listener->id);
  }
  for (const auto& listener : listeners) {
    // Polled, because a worker can still hold its reference for a moment after the reply is out.
    EXPECT_TRUE(WaitUntil([&] { return listener.expired(); }));
  }
}

TEST_F(HubTest, DatagramFloodKeepsTheQueueBounded) {
  LogCapture capture;
  // With an hour between log lines, the whole flood may produce just one.
  hub_->SetDatagramDropLogInterval(std::chrono::hours(1));
  Outcomes held;
  Outcomes flood;
  int id = 0;
  ASSERT_EQ(0, RegisterUDPRequestListener({"X-HOLD"},
                                          boost::make_shared<NamedUDPListener>("held", held, &gate_), id));
  // The empty pattern matches every datagram, the flood's empty messages included.
  ASSERT_EQ(0, RegisterUDPRequestListener({""}, boost::make_shared<NamedUDPListener>("f", flood), id));
  const std::string hold = "NOTIFY * HTTP/1.1\r\nX-HOLD: 1\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    Message message = ParseMessage(hold);
    hub_->InvokeUDPRequestHandler(message);
  }
  // Workers parked at the gate take nothing from the queue, which makes the count below exact. The
  // gate gives up after kWaitLimit, 20 seconds, so the flood has to be counted within that time.
  ASSERT_TRUE(gate_.WaitEntered(2));

  const int kFlood = 100000;
  std::vector<boost::weak_ptr<HTTPInfo>> watched;
  watched.reserve(kFlood);
  for (int i = 0; i < kFlood; ++i) {
    Message message = boost::make_shared<HTTPInfo>();
    watched.push_back(message);
    // A dropped datagram is no error to the caller: 0 is expected for the last as for the first.
    EXPECT_EQ(0, hub_->InvokeUDPRequestHandler(message));
  }
  std::size_t alive = 0;
  // The loop kept no strong reference, so a message still alive is one that the hub has queued.
  for (const auto& message : watched) alive += message.expired() ? 0 : 1;
  EXPECT_EQ(kMaxQueuedDatagrams, alive);

  int drop_lines = 0;
  for (const auto& entry : capture.Entries()) {
    if (entry.text.find("UDP dispatch queue full") != std::string::npos) ++drop_lines;
  }
  EXPECT_EQ(1, drop_lines);

  gate_.Open();
  ASSERT_TRUE(WaitUntil([&] { return flood.Count() == kMaxQueuedDatagrams; }));
  // Shows that the hub still takes and dispatches datagrams after it has overflowed.
  Message later = ParseMessage("NOTIFY * HTTP/1.1\r\nX-LATER: 1\r\n\r\n");
  hub_->InvokeUDPRequestHandler(later);
  EXPECT_TRUE(WaitUntil([&] { return flood.Count() == kMaxQueuedDatagrams + 1; }));
  // The held workers record once they leave the gate, on their own time.
  EXPECT_TRUE(WaitUntil([&] { return held.Count() >= 2; }));
  EXPECT_EQ(2u, held.Count());
}

TEST_F(HubTest, DropsAreLoggedAgainOnceTheIntervalHasPassed) {
  LogCapture capture;
  // With room for none, each datagram is dropped, and with a zero interval each drop is logged at
  // once: three lines, each reporting 1 dropped.
  hub_->SetMaxQueuedDatagrams(0);
  hub_->SetDatagramDropLogInterval(std::chrono::milliseconds(0));
  for (int i = 0; i < 3; ++i) {
    Message message = boost::make_shared<HTTPInfo>();
    hub_->InvokeUDPRequestHandler(message);
  }
  EXPECT_TRUE(capture.Contains("UDP dispatch queue full (0 queued), 1 datagrams dropped"));
  int drop_lines = 0;
  for (const auto& entry : capture.Entries()) {
    if (entry.text.find("UDP dispatch queue full") != std::string::npos) ++drop_lines;
  }
  EXPECT_EQ(3, drop_lines);
}

}  // namespace
