// What one sender address may hold and whom its events reach, over loopback:
// the bound on its open sessions, a subscription naming another host, and
// the events right after a re-subscription.
#include <gmock/gmock.h>

#include "tests/filetransfer/file_transport_test_support.h"

namespace kel_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const char kBadCallback[] = "HTTP/1.1 412 Precondition Failed\r\nCONTENT-LENGTH: 0 \r\n\r\n";

std::string SidOf(const std::string& reply) {
  const std::size_t at = reply.find("\r\nSID: ");
  if (at == std::string::npos) return "";
  const std::size_t begin = at + 7;
  return reply.substr(begin, reply.find("\r\n", begin) - begin);
}

class BoundsTest : public FileTransportTest {
 protected:
  bool Open(const std::string& id) {
    ftd::SessionInfo info;
    ftd::ItemList items;
    return handler_->GetSessionInfo(id, info, items) == 0;
  }
  std::vector<std::string> Closed() const {
    std::vector<std::string> ids;
    for (const ListenerCall& call : listener_.Of(ListenerCall::kClose)) {
      ids.push_back(call.session.session_id);
    }
    return ids;
  }
  // Offers the session one item whose sender stalls after 10 of 1000 bytes,
  // and waits until its download has asked for it.
  void StartStalledDownload(const std::string& id, ScriptedPeer& peer, std::size_t nth) {
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/item";
    ASSERT_THAT(Offer(id, ItemXml("stalled" + std::to_string(nth) + ".bin", url, "1000")),
                StartsWith("HTTP/1.1 200 OK\r\n"));
    ASSERT_TRUE(peer.WaitRequests(nth));
  }
};

TEST_F(BoundsTest, SenderAtItsSessionBoundLosesItsOldestIdleSessionOthersKeepTheirs) {
  ftd::FileTransportHandler::max_sessions_per_requestor_ = 3;
  const std::string other = Create("127.0.0.2");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Create());
  ASSERT_FALSE(other.empty());
  for (const std::string& id : ids) ASSERT_FALSE(id.empty());

  // The fourth closes the oldest as its CloseSession would: the application
  // hears of it and the id is gone.
  const std::string fourth = Create();
  ASSERT_FALSE(fourth.empty());
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kClose, 1));
  EXPECT_THAT(Closed(), ::testing::ElementsAre(ids[0]));
  EXPECT_FALSE(Open(ids[0]));
  for (const std::string& id : {ids[1], ids[2], fourth, other}) EXPECT_TRUE(Open(id)) << id;
  EXPECT_TRUE(IsFault(Action("CloseSession", {{"SessionID", ids[0]}}), 402));
}

TEST_F(BoundsTest, DownloadingSessionsStayAndABoundFullOfThemRefusesWith501) {
  ftd::FileTransportHandler::max_sessions_per_requestor_ = 3;
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthHead(1000) + "0123456789").KeepOpen());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(Create());
  StartStalledDownload(ids[0], peer, 1);
  StartStalledDownload(ids[2], peer, 2);

  // The oldest is downloading: the idle one after it makes room.
  const std::string fourth = Create();
  ASSERT_FALSE(fourth.empty());
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kClose, 1));
  EXPECT_THAT(Closed(), ::testing::ElementsAre(ids[1]));
  StartStalledDownload(fourth, peer, 3);

  // Every one downloading: refused, nothing closed, and another address
  // still gets its session.
  EXPECT_TRUE(IsFault(Action("CreateSession", {{"SenderFriendlyName", "Phone"},
                                               {"TotalCount", "1"},
                                               {"TotalBytes", "1000"}}),
                      501));
  EXPECT_EQ(Closed().size(), 1u);
  for (const std::string& id : {ids[0], ids[2], fourth}) EXPECT_TRUE(Open(id)) << id;
  EXPECT_FALSE(Create("127.0.0.2").empty());

  // Once a download's session closes, there is room again.
  EXPECT_THAT(Action("CloseSession", {{"SessionID", ids[0]}}), StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_FALSE(Create().empty());
}

TEST_F(BoundsTest, SubscriptionNamingAnotherHostIsRefusedAndTheSenderKeepsItsEvents) {
  EventSink sender;
  const std::string id = ReadySession(sender);
  // A host on the same subnet names the sender's address as its CALLBACK.
  EventSink thief;
  EXPECT_EQ(Subscribe(thief, "127.0.0.2", false), kBadCallback);
  // Past the moment its initial event would have come and taken the
  // sender's entry.
  EXPECT_FALSE(thief.WaitRequests(1, std::chrono::milliseconds(800)));
  EXPECT_EQ(handler_->CancelSession(id), 0);
  EXPECT_TRUE(WaitValue(sender, id + ":CANCELED"));
  EXPECT_TRUE(thief.Requests().empty());
}

TEST_F(BoundsTest, EventsRightAfterAResubscriptionReachTheNewSubscription) {
  EventSink first;
  const std::string old_sid = SidOf(Subscribe(first));
  ASSERT_TRUE(first.WaitRequests(1));
  const std::string id = Create();
  ASSERT_TRUE(WaitValue(first, id + ":READY_FOR_TRANSPORT"));
  ASSERT_THAT(Exchange(std::string("UNSUBSCRIBE ") + kFtEventUrl +
                           " HTTP/1.1\r\nHOST: 127.0.0.1:8387\r\nSID: " + old_sid + "\r\n\r\n",
                       "127.0.0.1"),
              StartsWith("HTTP/1.1 200 OK"));

  EventSink second;
  const std::string sid = SidOf(Subscribe(second));
  ASSERT_FALSE(sid.empty());
  // Within the half second before the new initial event: the offer's
  // TRANSPORTING, then the download's FINISHED and READY_FOR_TRANSPORT.
  const std::string body = RandomBytes(2000, 5);
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse(body)).Close());
  ASSERT_THAT(Offer(id, ItemXml("a.bin", "http://127.0.0.1:" + std::to_string(peer.port()) + "/a",
                                std::to_string(body.size()))),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  for (const char* status : {":TRANSPORTING", ":FINISHED", ":READY_FOR_TRANSPORT"}) {
    EXPECT_TRUE(WaitValue(second, id + status)) << status;
  }
  // The initial event still comes, carrying the latest status; everything
  // went to the new SID.
  ASSERT_TRUE(second.WaitRequests(4));
  for (const std::string& notify : second.Requests()) EXPECT_THAT(notify, HasSubstr("SID: " + sid));
}

}  // namespace
}  // namespace kel_test
