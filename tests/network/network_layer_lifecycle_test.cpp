// The whole network layer as the framework core drives it, twice in one
// process: initialise, configure, start, interfaces reported, traffic both
// ways, stop with exchanges in flight, terminate.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "network/detail/client_manager.h"
#include "network/detail/network_interface.h"
#include "network/detail/server_manager.h"
#include "network/network_layer.h"
#include "tests/network/client_test_support.h"
#include "tests/network/layer_test_support.h"
#include "tests/support/host_features.h"
#include "tests/support/log_capture.h"
#include "utils/timer.h"

namespace {

namespace nl = kel_upnp::network_layer;
using kel_test::Datagram;
using kel_test::HttpPeer;
using kel_test::PeerConnection;
using kel_test::UdpSocket;
using ::testing::HasSubstr;

// The length has to match the six bytes of "served", as the client uses it to know where the body
// ends.
const char kServed[] = "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 6\r\n\r\nserved";
const char kAlive[] = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n\r\n";
const char kSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
    "ST: ssdp:all\r\n\r\n";
const char kSearchReply[] = "HTTP/1.1 200 OK\r\nST: ssdp:all\r\n\r\n";

// Answers every request it is given with the fixed reply. The string is made on the heap because
// the layer takes it over when the send returns 0. On any other result it still belongs to this
// side and is deleted here.
class Answering : public nl::TCPRequestListener {
 public:
  void OnTCPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo>,
                            void* session_context) override {
    std::string* reply = new std::string(kServed);
    if (nl::SendResponsePacket(reply, static_cast<int>(reply->size()), session_context) != 0) {
      delete reply;
    }
  }
};

// Answers a search with a datagram to whoever sent it.
class SearchResponder : public nl::UDPRequestListener {
 public:
  void OnUDPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo> search) override {
    std::string ip;
    int port = 0;
    // The address and port noted in the request are those of the searcher, so the answer goes back
    // to the very socket that asked.
    search->GetClientIpAddress(ip);
    search->GetClientPort(port);
    nl::SendUDPPacket(ip, port, kSearchReply, 0);
  }
};

class LayerLifeCycleTest : public kel_test::NetnsTest {
 protected:
  // Servers and listeners are set up while no interface is known yet, and the interfaces are
  // reported last. That shows that a report alone brings the configured servers up on an
  // interface. An assertion that fails in here leaves only this method.
  void RunOnce() {
    ASSERT_EQ(0, nl::InitializeNetworkLayer());
    // The timers run from before the start until after the stop, so they are there for as long as
    // the layer is at work.
    kel_upnp::utils::Timer::InitializeManager();
    ASSERT_EQ(0, nl::StartNetworkLayer());
    ASSERT_EQ(0, nl::ConfigureTCPServer(nl::HTTP_SERVER_PORT, true));
    ASSERT_EQ(0, nl::ConfigureUPnPMulticastServer(nl::SSDP_PORT, true));
    ASSERT_EQ(0, nl::ConfigureMulticastServer(nl::ALT_MULTICAST_GROUP, nl::SSDP_PORT, true));
    ASSERT_EQ(0, nl::ConfigureUDPServer(nl::UNICAST_UDP_PORT, true));
    int id = 0;
    ASSERT_EQ(0, nl::RegisterTCPRequestListener({"GET"}, boost::make_shared<Answering>(), id));
    // The entry names the parts of the start line and the headers that a search must have, and
    // kSearch carries each of them.
    ASSERT_EQ(0, nl::RegisterUDPRequestListener({"M-SEARCH,*,HTTP/1.1,HOST,MX,ST,MAN"},
                                                boost::make_shared<SearchResponder>(), id));
    ASSERT_EQ(0, nl::NotifyNICAdded("kel_a", "10.1.0.1", kel_test::kMask));
    ASSERT_EQ(0, nl::NotifyNICAdded("kel_b", "10.2.0.1", kel_test::kMask));

    // Incoming HTTP on each interface, at the configured port.
    EXPECT_THAT(kel_test::TcpEntries(),
                ::testing::ElementsAre("kel_a 10.1.0.1:8387/8387", "kel_b 10.2.0.1:8387/8387"));
    EXPECT_THAT(kel_test::Fetch(bed().a(), "10.1.0.1", nl::HTTP_SERVER_PORT).reply,
                HasSubstr("served"));

    // SSDP announcements leave each interface from its unicast UDP server.
    {
      std::unique_ptr<UdpSocket> a = bed().a().OpenMulticastReceiver(nl::SSDP_MULTICAST_GROUP, nl::SSDP_PORT);
      std::unique_ptr<UdpSocket> b = bed().b().OpenMulticastReceiver(nl::SSDP_MULTICAST_GROUP, nl::SSDP_PORT);
      ASSERT_TRUE(a && b);
      ASSERT_EQ(0, nl::SendMulticastPacket(nl::SSDP_MULTICAST_GROUP, "0.0.0.0", kAlive, 0));
      EXPECT_TRUE(kel_test::ReceivedFrom(*a, kAlive, "10.1.0.1", nl::UNICAST_UDP_PORT));
      EXPECT_TRUE(kel_test::ReceivedFrom(*b, kAlive, "10.2.0.1", nl::UNICAST_UDP_PORT));
    }

    // A search on peer A's link is answered from a port the system picks.
    {
      // An ordinary socket that has not joined the group: it can get the answer only if that is
      // sent straight to its own port.
      std::unique_ptr<UdpSocket> searcher = bed().a().OpenUdp();
      ASSERT_TRUE(searcher);
      ASSERT_TRUE(searcher->SendTo(nl::SSDP_MULTICAST_GROUP, nl::SSDP_PORT, kSearch));
      Datagram got;
      ASSERT_TRUE(searcher->Receive(&got));
      EXPECT_EQ(kSearchReply, got.data);
      EXPECT_EQ("10.1.0.1", got.from_ip);
      // Unlike the announcements, the answer must not come from the unicast server's port.
      EXPECT_NE(nl::UNICAST_UDP_PORT, got.from_port);
    }

    std::string local;
    EXPECT_EQ(0, nl::GetOutgoingIPaddress("10.2.0.2", local));
    EXPECT_EQ("10.2.0.1", local);

    // Outgoing HTTP, blocking and asynchronous.
    HttpPeer answering(bed().b(), [](PeerConnection& c) { c.Send(kServed); c.WaitForClientClose(); });
    boost::shared_ptr<kel_upnp::utils::HTTPInfo> response;
    EXPECT_EQ(0, nl::SendSyncTCPPacket("10.2.0.2", answering.port(), kel_test::Get("10.2.0.2", 80),
                                       0, response));
    EXPECT_EQ(200, response->GetStatusCode());
    // The same recorder is used again for the request that is never answered, which makes the
    // count after the stop meaningful.
    auto replies = boost::make_shared<kel_test::ReplyRecorder>();
    ASSERT_EQ(0, nl::SendTCPHTTPPacket("10.2.0.2", answering.port(), kel_test::Get("10.2.0.2", 80),
                                       0, replies, id));
    ASSERT_TRUE(replies->WaitFor(1));
    EXPECT_EQ(200, replies->Replies().at(0).status);

    // Exchanges still in flight when the layer stops.
    HttpPeer silent(bed().a(), [](PeerConnection& c) { EXPECT_TRUE(c.WaitForClientClose()); });
    ASSERT_EQ(0, nl::SendTCPHTTPPacket("10.1.0.2", silent.port(), kel_test::Get("10.1.0.2", 80), 0,
                                       replies, id));
    // The blocking call returns only when the stop breaks it off, so it needs a thread of its own
    // while this one goes on to stop the layer.
    std::future<int> blocking = std::async(std::launch::async, [&silent] {
      boost::shared_ptr<kel_upnp::utils::HTTPInfo> none;
      return nl::SendSyncTCPPacket("10.1.0.2", silent.port(), kel_test::Get("10.1.0.2", 80), 0,
                                   none);
    });
    // Both requests must have reached the peer before the stop. Otherwise there might be nothing
    // in flight yet, and the stop would not be tested.
    ASSERT_TRUE(silent.WaitRequests(2));

    EXPECT_EQ(0, nl::StopNetworkLayer());
    // The peer's script sends nothing and ends only when the client closes, so two finished
    // scripts mean two closed connections.
    ASSERT_TRUE(silent.WaitScriptsDone(2));  // both connections were closed
    kel_upnp::utils::Timer::TerminateManager();
    EXPECT_EQ(0, nl::TerminateNetworkLayer());
    // Waits with a limit first, because get alone would hang the whole run if the stop had failed
    // to wake the caller.
    ASSERT_EQ(std::future_status::ready, blocking.wait_for(kel_test::kPeerWaitLimit));
    EXPECT_EQ(2004, blocking.get());
    // The one entry is the reply with status 200 from before.
    EXPECT_EQ(1u, replies->Settled().size());  // the one in flight was not answered

    EXPECT_EQ(nullptr, nl::ServerManager::FindInstance());
    EXPECT_EQ(nullptr, nl::ClientManager::FindInstance());
    EXPECT_EQ(nullptr, nl::NetworkInterface::FindInstance());
    // A port still held here would keep the servers of the second round from binding.
    EXPECT_TRUE(kel_test::PortFree(SOCK_STREAM, nl::HTTP_SERVER_PORT));
    EXPECT_TRUE(kel_test::PortFree(SOCK_DGRAM, nl::UNICAST_UDP_PORT));
    EXPECT_TRUE(kel_test::PortFree(SOCK_DGRAM, nl::SSDP_PORT));
    // After terminate a report is refused and must not bring the list back.
    EXPECT_EQ(1, nl::NotifyNICAdded("kel_a", "10.1.0.1", kel_test::kMask));
  }
};

// The second round is the real test of the cleanup: leftovers such as a bound port or an old
// instance from the first would upset it.
TEST_F(LayerLifeCycleTest, RunsTwiceInOneProcess) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    RunOnce();
    // A failed assertion in RunOnce returns only from there. Without this check the next round
    // would start on a layer that was never shut down.
    if (HasFatalFailure()) return;
  }
}

}  // namespace
