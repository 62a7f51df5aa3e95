// The server manager on the network test bed: configured servers follow the
// interfaces as they are reported, and serve real connections and datagrams.
#include "network/detail/server_manager.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "network/detail/session_context.h"
#include "network/detail/udp_server.h"

#include "tests/network/layer_test_support.h"
#include "tests/support/host_features.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::Exchange;
using kel_test::Fetch;
using kel_test::FetchLocally;
using kel_test::kMask;
using kel_test::Search;
using kel_test::TcpEntries;
using kel_test::UdpEntries;
using kel_test::UdpSocket;
using kel_test::UnicastRefused;
using kel_upnp::network_layer::ALT_MULTICAST_GROUP;
using kel_upnp::network_layer::HTTP_SERVER_PORT;
using kel_upnp::network_layer::LOOPBACK_ADDRESS;
using kel_upnp::network_layer::SSDP_MULTICAST_GROUP;
using kel_upnp::network_layer::SSDP_PORT;
using kel_upnp::network_layer::UNICAST_UDP_PORT;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace nl = kel_upnp::network_layer;

// Fixture for the tests below, on top of LayerTest. The helpers return void and use ASSERT inside,
// and a failed ASSERT leaves just the helper: the calling test is marked failed but runs on, so
// later failures in the same test may be mere consequences.
class ServerManagerTest : public kel_test::LayerTest {
 protected:
  // Sends from the peer and waits until the hub delivered it.
  void Deliver(const kel_test::Peer& peer, const std::string& ip, int port, const std::string& tag,
               const std::string& host = SSDP_MULTICAST_GROUP) {
    std::unique_ptr<UdpSocket> sender = peer.OpenUdp();
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sender->SendTo(ip, static_cast<uint16_t>(port), Search(tag, host)));
    // The wait is also met by a datagram recorded earlier, as the second wait for "search" in the
    // first test shows. A tag used twice in one test could therefore pass without the new datagram
    // having arrived.
    ASSERT_TRUE(datagrams_->WaitFor(tag));
  }
  // Does not wait, which suits datagrams that are expected to go unheard. To prove that one was
  // not heard, a caller must follow it with a Deliver and then look at the tag; an immediate look
  // would pass before the datagram had any time to arrive.
  void Send(const kel_test::Peer& peer, const std::string& ip, int port, const std::string& tag) {
    std::unique_ptr<UdpSocket> sender = peer.OpenUdp();
    ASSERT_TRUE(sender);
    ASSERT_TRUE(sender->SendTo(ip, static_cast<uint16_t>(port), Search(tag)));
  }
  // A connection alone is not enough here: the reply must equal kServed, so a socket that accepts
  // but is no longer attached to the hub fails too.
  void ExpectServed(const kel_test::Peer& peer, const std::string& ip, int port) {
    const Exchange exchange = Fetch(peer, ip, port);
    EXPECT_TRUE(exchange.connected) << ip << ":" << port << " " << strerror(exchange.error);
    EXPECT_EQ(kServed, exchange.reply) << ip << ":" << port;
  }
  // Insists on ECONNREFUSED, meaning the address still answers but no socket listens on the port.
  // A timeout or a missing route would also leave connected false, yet would say nothing about the
  // server.
  void ExpectRefused(const kel_test::Peer& peer, const std::string& ip, int port) {
    const Exchange exchange = Fetch(peer, ip, port);
    EXPECT_FALSE(exchange.connected) << ip << ":" << port;
    EXPECT_EQ(ECONNREFUSED, exchange.error) << ip << ":" << port;
  }
};

TEST_F(ServerManagerTest, StartUpConfigurationServesTheFirstInterfaceReported) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ConfigureAsAtStartUp();
  // Configuring without an interface starts nothing; the settings are kept and take effect when
  // AddA reports one.
  EXPECT_THAT(TcpEntries(), IsEmpty());
  AddA();

  ExpectServed(bed().a(), "10.1.0.1", HTTP_SERVER_PORT);
  // An entry reads interface, address, bound port, then configured port. The two ports differ only
  // if the configured one was taken, as in 8388/8387 further down.
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_a 10.1.0.1:8387/8387"));
  // The multicast servers have no entry in this list, although the deliveries below show that they
  // are running.
  EXPECT_THAT(UdpEntries(), ElementsAre("kel_a 10.1.0.1:4842/4842"));

  Deliver(bed().a(), SSDP_MULTICAST_GROUP, SSDP_PORT, "search");
  // Later datagrams to each server; by the time they are in, a second copy of
  // the search would have been too.
  Deliver(bed().a(), ALT_MULTICAST_GROUP, SSDP_PORT, "second group", ALT_MULTICAST_GROUP);
  Deliver(bed().a(), "10.1.0.1", UNICAST_UDP_PORT, "unicast");
  Deliver(bed().a(), SSDP_MULTICAST_GROUP, SSDP_PORT, "last");
  // Both groups use the same port, so a server that also took datagrams for the other group would
  // raise one of these counts to two.
  EXPECT_EQ(1u, datagrams_->Tagged("search").size());
  EXPECT_EQ(1u, datagrams_->Tagged("second group").size());
  EXPECT_EQ(1u, datagrams_->Tagged("unicast").size());

  kel_test::Delivered got;
  ASSERT_TRUE(datagrams_->WaitFor("search", &got));
  EXPECT_EQ(bed().a().ip(), got.client_ip);
  // The search was addressed to the group, yet the address recorded as ours is that of the
  // receiving interface.
  EXPECT_EQ("10.1.0.1", got.my_ip);
}

// The fetches run inside the event callback, so they show the state at the very moment a listener
// is told. Checking after the event would also pass if the servers followed a little later.
TEST_F(ServerManagerTest, AListenerHearsOfAnInterfaceOnlyOnceItsServersFollowed) {
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  Exchange when_added;
  Exchange when_removed;
  // A count that cannot come from this setup, so the zero expected at the end proves that the
  // removal branch ran and stored its result.
  std::size_t endpoints_when_removed = 99;
  // The callback writes to locals by reference. They are declared before the recorder and its
  // registration, and so outlive both. An ASSERT in here returns from the callback alone; the
  // checks after the waits then catch the values it left unset.
  kel_test::EventRecorder recorder([&](const std::string& name, nl::NicEvent event) {
    std::list<boost::shared_ptr<nl::IpInfo>> endpoints;
    nl::GetConfiguredTcpPorts(endpoints);
    if (event == nl::NIC_ADDED) {
      ASSERT_EQ(1u, endpoints.size());
      ASSERT_EQ(name, endpoints.back()->interface_name);
      when_added = FetchLocally(endpoints.back()->ip_address, endpoints.back()->port);
    } else {
      // The return value of the listing is ignored above, since with no server left it is 1; the
      // size of the list is what counts.
      endpoints_when_removed = endpoints.size();
      when_removed = FetchLocally("10.1.0.1", HTTP_SERVER_PORT);
    }
  });
  // Registered before AddA so that the first event is not missed, and destroyed before the
  // recorder it points to.
  kel_test::ScopedRegistration registration(&recorder);
  AddA();
  // The captured results may be read only after this wait, because the callback fills them in.
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_TRUE(when_added.connected) << strerror(when_added.error);
  EXPECT_EQ(kServed, when_added.reply);

  ASSERT_EQ(0, nl::NotifyNICRemoved("kel_a"));
  ASSERT_TRUE(recorder.WaitForCount(2));
  EXPECT_EQ(0u, endpoints_when_removed);
  EXPECT_EQ(ECONNREFUSED, when_removed.error);
}

TEST_F(ServerManagerTest, ARemovedInterfaceLosesItsServersAndEndpointsOnly) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ConfigureAsAtStartUp();
  AddA();
  AddB();
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_a 10.1.0.1:8387/8387", "kel_b 10.2.0.1:8387/8387"));

  // This only reports the removal. The address stays on the host, which is why the peer gets a
  // refusal below and why the test can bind the address itself later on.
  ASSERT_EQ(0, nl::NotifyNICRemoved("kel_a"));
  ExpectRefused(bed().a(), "10.1.0.1", HTTP_SERVER_PORT);
  EXPECT_TRUE(UnicastRefused(bed().a(), "10.1.0.1", UNICAST_UDP_PORT));
  Send(bed().a(), SSDP_MULTICAST_GROUP, SSDP_PORT, "from a");
  Send(bed().a(), ALT_MULTICAST_GROUP, SSDP_PORT, "from a");
  // The other interface is untouched, and its datagrams come after A's.
  ExpectServed(bed().b(), "10.2.0.1", HTTP_SERVER_PORT);
  Deliver(bed().b(), SSDP_MULTICAST_GROUP, SSDP_PORT, "from b");
  Deliver(bed().b(), "10.2.0.1", UNICAST_UDP_PORT, "from b unicast");
  // The two sends from A were not waited for. This check means something because B's datagrams,
  // sent after them, have already been delivered.
  EXPECT_THAT(datagrams_->Tagged("from a"), IsEmpty());
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_b 10.2.0.1:8387/8387"));
  EXPECT_THAT(UdpEntries(), ElementsAre("kel_b 10.2.0.1:4842/4842"));

  // Back, with its port held meanwhile: one entry, the new port.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;  // past connections may linger in TIME_WAIT
  ASSERT_EQ(0, setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(HTTP_SERVER_PORT);
  inet_pton(AF_INET, "10.1.0.1", &address.sin_addr);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address));
  // Listening is what really holds the port: on Linux, a socket that is merely bound with
  // SO_REUSEADDR does not stop another one with that option from binding the same address.
  ASSERT_EQ(0, listen(holder, 1));
  AddA();
  // kel_a now comes after kel_b, because its old entry went with the removal and the new one was
  // appended. With 8387 held, the server took 8387 + 1 = 8388, while the configured port is still
  // listed as 8387.
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_b 10.2.0.1:8387/8387", "kel_a 10.1.0.1:8388/8387"));
  ExpectServed(bed().a(), "10.1.0.1", HTTP_SERVER_PORT + 1);
  close(holder);
}

TEST_F(ServerManagerTest, UdpServersWaitForMulticastSupport) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  AddA();
  // Switched off before the UDP server is configured, so that the server is recorded for kel_a but
  // has to wait for its start.
  ASSERT_EQ(0, nl::ConfigureMulticastSupport(false));
  {
    kel_test::LogCapture& log = Log();
    ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));
    EXPECT_TRUE(log.Contains("Start of udp server blocked as multicasting is disabled"));
  }
  // The entry is there although nothing is bound yet. An entry alone therefore does not prove a
  // running server; the refusal below shows that it is not.
  EXPECT_THAT(UdpEntries(), ElementsAre("kel_a 10.1.0.1:4842/4842"));
  EXPECT_TRUE(UnicastRefused(bed().a(), "10.1.0.1", UNICAST_UDP_PORT));

  // Switching on starts the waiting server without a second configure call. The switch governs
  // unicast datagram servers as well as the group ones.
  ASSERT_EQ(0, nl::ConfigureMulticastSupport(true));
  Deliver(bed().a(), "10.1.0.1", UNICAST_UDP_PORT, "after");
}

TEST_F(ServerManagerTest, TheMulticastSwitchStopsAndRestartsDatagramServersOnly) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ConfigureAsAtStartUp();
  AddA();
  {
    kel_test::LogCapture& log = Log();
    ASSERT_EQ(0, nl::ConfigureMulticastSupport(false));
    EXPECT_TRUE(log.Contains("Disabling udp servers!!!"));
  }
  EXPECT_TRUE(UnicastRefused(bed().a(), "10.1.0.1", UNICAST_UDP_PORT));
  Send(bed().a(), SSDP_MULTICAST_GROUP, SSDP_PORT, "while off");
  // The TCP server must keep serving while the switch is off.
  ExpectServed(bed().a(), "10.1.0.1", HTTP_SERVER_PORT);

  ASSERT_EQ(0, nl::ConfigureMulticastSupport(true));
  Deliver(bed().a(), SSDP_MULTICAST_GROUP, SSDP_PORT, "on again");
  Deliver(bed().a(), "10.1.0.1", UNICAST_UDP_PORT, "unicast on again");
  // Checked after two later deliveries, so a search that had been queued somewhere while the
  // servers were off would have turned up by now.
  EXPECT_THAT(datagrams_->Tagged("while off"), IsEmpty());
}

TEST_F(ServerManagerTest, AUdpServerRestartedOnAnotherPortIsRecordedThere) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  AddA();
  // With the switch off, the configure call below records port 4842 without binding it, which
  // leaves the port free for the holder.
  ASSERT_EQ(0, nl::ConfigureMulticastSupport(false));
  ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));
  // Taken while the server waited; it binds without SO_REUSEADDR, so it moves on.
  std::unique_ptr<UdpSocket> holder = UdpSocket::Open("10.1.0.1", UNICAST_UDP_PORT);
  ASSERT_TRUE(holder);
  ASSERT_EQ(0, nl::ConfigureMulticastSupport(true));
  // The restart finds 4842 taken and binds 4843. The existing entry must be updated with the new
  // bound port, or callers would be pointed at the holder's socket.
  EXPECT_THAT(UdpEntries(), ElementsAre("kel_a 10.1.0.1:4843/4842"));
  Deliver(bed().a(), "10.1.0.1", UNICAST_UDP_PORT + 1, "moved");
}

TEST_F(ServerManagerTest, TwoInterfacesGetOneServerEachInOrder) {
  AddA();
  AddB();
  // Here the interfaces come first and the configuration second, the reverse of start-up. One call
  // must start a server on both known interfaces, listed in the order in which they were added.
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_a 10.1.0.1:8387/8387", "kel_b 10.2.0.1:8387/8387"));
  EXPECT_THAT(UdpEntries(), ElementsAre("kel_a 10.1.0.1:4842/4842", "kel_b 10.2.0.1:4842/4842"));
  ExpectServed(bed().a(), "10.1.0.1", HTTP_SERVER_PORT);
  ExpectServed(bed().b(), "10.2.0.1", HTTP_SERVER_PORT);

  // The entries are copies, appended to what the caller had.
  std::list<boost::shared_ptr<nl::IpInfo>> out{boost::make_shared<nl::IpInfo>()};
  ASSERT_EQ(0, nl::GetConfiguredTcpPorts(out));
  // One element was there before and two were appended, 1 + 2 = 3. A call that cleared the list
  // first would leave 2.
  ASSERT_EQ(3u, out.size());
  out.back()->port = 1;
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_a 10.1.0.1:8387/8387", "kel_b 10.2.0.1:8387/8387"));
}

// The outgoing side sends from a server's port through the server found here.
TEST_F(ServerManagerTest, AUdpServerIsFoundByItsAddressAndBoundPort) {
  AddA();
  AddB();
  ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));
  // A second UDP port on the same interfaces, so that the address alone cannot identify a server:
  // two addresses and two ports give the four lookups below.
  ASSERT_EQ(0, nl::ConfigureUDPServer(HTTP_SERVER_PORT, true));
  for (const char* ip : {"10.1.0.1", "10.2.0.1"}) {
    for (int port : {UNICAST_UDP_PORT, HTTP_SERVER_PORT}) {
      const boost::shared_ptr<nl::UDPServer> server = servers_->FindUdpServer(ip, port);
      ASSERT_TRUE(server) << ip << ":" << port;
      EXPECT_EQ(ip, server->GetIP());
      EXPECT_EQ(port, server->GetPort());
    }
  }
  // A lookup that matches just the address or just the port gives a null pointer, not the nearest
  // server.
  EXPECT_FALSE(servers_->FindUdpServer("10.1.0.1", UNICAST_UDP_PORT + 1));
  EXPECT_FALSE(servers_->FindUdpServer("10.3.0.1", UNICAST_UDP_PORT));
  // Neither the TCP server nor a multicast one is a unicast UDP server.
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT + 1, true));
  EXPECT_FALSE(servers_->FindUdpServer("10.1.0.1", HTTP_SERVER_PORT + 1));
  ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, false));
  EXPECT_FALSE(servers_->FindUdpServer("10.1.0.1", UNICAST_UDP_PORT));
  // Disabling 4842 must leave the server on the other port findable.
  EXPECT_TRUE(servers_->FindUdpServer("10.1.0.1", HTTP_SERVER_PORT));
}

// No interface is reported in this test, so both configure calls succeed but have nowhere to start
// a server.
TEST_F(ServerManagerTest, NoEndpointsBeforeAnyServerStarted) {
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));
  kel_test::LogCapture& log = Log();
  std::list<boost::shared_ptr<nl::IpInfo>> out;
  // Having no servers gives 1 and a log line, and leaves the caller's list as it was. Callers have
  // to treat this result as an empty answer.
  EXPECT_EQ(1, nl::GetConfiguredTcpPorts(out));
  EXPECT_TRUE(log.Contains("No configured TCP servers found!!!"));
  EXPECT_EQ(1, servers_->GetConfiguredUdpPorts(out));
  EXPECT_TRUE(log.Contains("No configured UDP servers found!!!"));
  EXPECT_THAT(out, IsEmpty());
}

TEST_F(ServerManagerTest, ConfigurationNeedsTheInterfaceList) {
  // Removes the interface list while the manager lives on, so each configure call below has to
  // notice that it is gone and return 1.
  nl::NetworkInterface::DestroyInstance();
  kel_test::LogCapture& log = Log();
  EXPECT_EQ(1, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  EXPECT_EQ(1, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));
  EXPECT_TRUE(log.Contains("ServerManager: ConfigureUdpServer failed"));
  EXPECT_EQ(1, nl::ConfigureUPnPMulticastServer(SSDP_PORT, true));
  EXPECT_EQ(1, nl::ConfigureMulticastServer(ALT_MULTICAST_GROUP, SSDP_PORT, true));
  EXPECT_TRUE(log.Contains("Instance of network interface is null."));
  // Nothing was recorded: the list that comes later starts nothing.
  AddA();
  EXPECT_THAT(TcpEntries(), IsEmpty());
}

// The manager hears a list made after it first, as it hears one made before.
TEST_F(ServerManagerTest, AnInterfaceListMadeAfterTheManagerStartsItsServers) {
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  nl::NetworkInterface::DestroyInstance();
  AddA();  // the layer makes the list again
  EXPECT_THAT(TcpEntries(), ElementsAre("kel_a 10.1.0.1:8387/8387"));
  ExpectServed(bed().a(), "10.1.0.1", HTTP_SERVER_PORT);
}

TEST_F(ServerManagerTest, PerInterfaceServersNeedAKnownAddress) {
  AddA();
  kel_test::LogCapture& log = Log();
  // No reported interface has this address, so the call gives 2008 and starts nothing. The check
  // for empty UDP entries below confirms that no half-made record stays behind.
  EXPECT_EQ(2008, servers_->ConfigureUdpServerOnInterface("10.9.9.9", UNICAST_UDP_PORT));
  EXPECT_EQ(2008, servers_->ConfigureMulticastServerOnInterface("10.9.9.9", SSDP_MULTICAST_GROUP, SSDP_PORT));
  // Loopback is refused for a group but accepted for plain UDP further down; the two calls do not
  // share that exception.
  EXPECT_EQ(2008,
            servers_->ConfigureMulticastServerOnInterface(LOOPBACK_ADDRESS, SSDP_MULTICAST_GROUP, SSDP_PORT));
  EXPECT_TRUE(log.Contains("Network Info Not found"));
  EXPECT_THAT(UdpEntries(), IsEmpty());
  // The loopback address needs no interface.
  EXPECT_EQ(0, servers_->ConfigureUdpServerOnInterface(LOOPBACK_ADDRESS, UNICAST_UDP_PORT));
  // The loopback entry carries the name localhost, not that of a reported interface.
  EXPECT_THAT(UdpEntries(), ElementsAre("localhost 127.0.0.1:4842/4842"));
}

TEST_F(ServerManagerTest, DisablingAPortForgetsItsServersAndEntriesOfThatKindOnly) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  AddA();
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
  ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));
  ASSERT_EQ(0, nl::ConfigureUDPServer(HTTP_SERVER_PORT, true));  // the same number over UDP

  // Of the three servers, one UDP and one TCP are now disabled. The survivor shares its number
  // with the disabled TCP server and its kind with the disabled UDP one, so removal by number
  // alone or by kind alone would be caught.
  ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, false));
  EXPECT_TRUE(UnicastRefused(bed().a(), "10.1.0.1", UNICAST_UDP_PORT));
  ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, false));
  ExpectRefused(bed().a(), "10.1.0.1", HTTP_SERVER_PORT);
  EXPECT_THAT(TcpEntries(), IsEmpty());
  EXPECT_THAT(UdpEntries(), ElementsAre("kel_a 10.1.0.1:8387/8387"));
  Deliver(bed().a(), "10.1.0.1", HTTP_SERVER_PORT, "udp on the tcp number");

  // No template left to start on a later interface.
  AddB();
  // An interface added now would get servers from any setting that outlived its disabling.
  ExpectRefused(bed().b(), "10.2.0.1", HTTP_SERVER_PORT);
  EXPECT_TRUE(UnicastRefused(bed().b(), "10.2.0.1", UNICAST_UDP_PORT));
}

TEST_F(ServerManagerTest, AGroupIsJoinedOnInterfacesAddedLaterOnItsOwnPort) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  // A port other than SSDP_PORT, configured before an interface exists. Were the kept setting
  // started on the usual port instead, the datagram sent to 1901 would find no socket and the wait
  // below would fail.
  ASSERT_EQ(0, nl::ConfigureMulticastServer(ALT_MULTICAST_GROUP, 1901, true));
  AddA();
  std::unique_ptr<UdpSocket> sender = bed().a().OpenUdp();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(sender->SendTo(ALT_MULTICAST_GROUP, 1901, Search("1901", ALT_MULTICAST_GROUP)));
  ASSERT_TRUE(datagrams_->WaitFor("1901"));
}

TEST_F(ServerManagerTest, AGroupSwitchedOffAndOnIsJoinedOnce) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ASSERT_EQ(0, nl::ConfigureUPnPMulticastServer(SSDP_PORT, true));
  AddA();
  // Switching off has to drop both the running server and the kept setting. If either survived,
  // switching on again would add a second one and a search would arrive twice.
  ASSERT_EQ(0, nl::ConfigureUPnPMulticastServer(SSDP_PORT, false));
  Send(bed().a(), SSDP_MULTICAST_GROUP, SSDP_PORT, "while off");
  ASSERT_EQ(0, nl::ConfigureUPnPMulticastServer(SSDP_PORT, true));
  AddB();
  // The first peer's interface went through off and on, which tests the running servers; the
  // second was added afterwards, which tests the kept settings.
  for (const kel_test::Peer* peer : {&bed().a(), &bed().b()}) {
    SCOPED_TRACE(peer->ip());
    Deliver(*peer, SSDP_MULTICAST_GROUP, SSDP_PORT, "once " + peer->ip());
    // Sent the same way after the first search, so by the time it is in, a second copy of the
    // first would be in as well.
    Deliver(*peer, SSDP_MULTICAST_GROUP, SSDP_PORT, "later " + peer->ip());
    EXPECT_EQ(1u, datagrams_->Tagged("once " + peer->ip()).size());
  }
  EXPECT_THAT(datagrams_->Tagged("while off"), IsEmpty());
}

TEST_F(ServerManagerTest, StoppingTheThreadsClosesEveryServer) {
  ConfigureAsAtStartUp();
  AddA();
  ExpectServed(bed().a(), "10.1.0.1", HTTP_SERVER_PORT);
  // Called with servers still running; both the TCP and the unicast UDP port must be closed when
  // it returns, since the checks follow at once.
  servers_->StopServerThreads();
  ExpectRefused(bed().a(), "10.1.0.1", HTTP_SERVER_PORT);
  EXPECT_TRUE(UnicastRefused(bed().a(), "10.1.0.1", UNICAST_UDP_PORT));
}

TEST_F(ServerManagerTest, RepliesConsumeTheirHandleAndANullOneIsRefused) {
  auto session = boost::make_shared<kel_test::FakeSession>();
  std::string* reply = new std::string("HTTP/1.1 200 OK\r\n\r\n");
  // On success the call takes over the string made with new, as the next one takes over the malloc
  // buffer, so the test frees neither. The blocking call is given a literal and therefore must not
  // take over its data.
  ASSERT_EQ(0, servers_->SendResponsePacket(reply, static_cast<int>(reply->size()),
                                            nl::CreateSessionContext(session)));
  char* binary = static_cast<char*>(malloc(3));
  memcpy(binary, "abc", 3);
  ASSERT_EQ(0, servers_->SendBinaryResponsePacket(binary, 3, nl::CreateSessionContext(session)));
  ASSERT_EQ(0, servers_->SendSyncResponsePacket("sync", 4, nl::CreateSessionContext(session)));
  EXPECT_THAT(session->Replies(), ElementsAre("HTTP/1.1 200 OK\r\n\r\n", "abc", "sync"));
  EXPECT_EQ(1, session.use_count());  // every handle is gone

  kel_test::LogCapture& log = Log();
  // An array on the stack: a refused call that tried to free it would be an invalid free. The
  // string below, also not made with new, checks the same for the other call.
  char kept[] = "kept";
  EXPECT_EQ(1, servers_->SendBinaryResponsePacket(kept, 4, nullptr));
  EXPECT_TRUE(log.Contains("session_context is NULL"));
  std::string caller_owned = "mine";
  EXPECT_EQ(1, servers_->SendResponsePacket(&caller_owned, 4, nullptr));
  EXPECT_EQ("mine", caller_owned);
}

TEST_F(ServerManagerTest, DestroyingARunningManagerEndsItsThreadsAndServers) {
  ConfigureAsAtStartUp();
  AddA();
  AddB();
  // Destroyed without stopping the threads first. One server of either kind is then probed, on
  // different interfaces.
  nl::ServerManager::DestroyInstance();
  ExpectRefused(bed().a(), "10.1.0.1", HTTP_SERVER_PORT);
  EXPECT_TRUE(UnicastRefused(bed().b(), "10.2.0.1", UNICAST_UDP_PORT));
}

}  // namespace
