// Around the client manager: a listener that records the replies it is
// given, routes the tests choose, and a fixture with the hub and the client
// threads running in the namespace test bed.
#ifndef KEL_TESTS_NETWORK_CLIENT_TEST_SUPPORT_H
#define KEL_TESTS_NETWORK_CLIENT_TEST_SUPPORT_H

#include <chrono>
#include <list>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "network/detail/callback_handler.h"
#include "network/detail/client_manager.h"
#include "network/detail/udp_server.h"
#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "tests/network/http_peer.h"
#include "tests/support/net_test_bed.h"
#include "utils/http_info.h"
#include "utils/timer.h"

namespace kel_test {

// How long "nothing more arrives" is watched.
constexpr std::chrono::milliseconds kQuietPeriod(300);

struct RecordedReply {
  int session_id = 0;
  int status = 0;
  int state = 0;
  std::string body;
  std::string client_ip;
  int client_port = 0;
  std::string my_ip;
};

class ReplyRecorder : public kel_upnp::network_layer::ResponseListener {
 public:
  void OnResponseReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo> response,
                          int const& session_id) override {
    RecordedReply reply;
    reply.session_id = session_id;
    if (response) {
      reply.status = response->GetStatusCode();
      reply.state = response->GetState();
      response->ReadBody(reply.body);
      response->GetClientIpAddress(reply.client_ip);
      response->GetClientPort(reply.client_port);
      response->GetMyIpAddress(reply.my_ip);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(reply);
    changed_.notify_all();
  }

  std::vector<RecordedReply> Replies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_;
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kPeerWaitLimit, [&] { return replies_.size() >= count; });
  }
  // The replies once nothing more came for a while.
  std::vector<RecordedReply> Settled() {
    std::this_thread::sleep_for(kQuietPeriod);
    return Replies();
  }

 private:
  mutable std::mutex mutex_;  // replies_
  std::condition_variable changed_;
  std::vector<RecordedReply> replies_;
};

// A unicast UDP server as the routes report it: interface address, bound port.
struct UdpServerAt {
  std::string ip;
  int port;
};

// Interfaces and unicast UDP servers as a test lays them out; `running` are
// the server objects behind some of the servers.
class FixedRoutes : public kel_upnp::network_layer::OutgoingRoutes {
 public:
  FixedRoutes(std::vector<kel_upnp::network_layer::NetInfo> interfaces,
              std::vector<UdpServerAt> servers,
              std::vector<boost::shared_ptr<kel_upnp::network_layer::UDPServer>> running = {})
      : interfaces_(std::move(interfaces)),
        servers_(std::move(servers)),
        running_(std::move(running)) {}
  int GetConfiguredUdpPorts(
      std::list<boost::shared_ptr<kel_upnp::network_layer::IpInfo>>& out) override {
    for (const UdpServerAt& server : servers_) {
      auto entry = boost::make_shared<kel_upnp::network_layer::IpInfo>();
      entry->ip_address = server.ip;
      entry->port = server.port;
      entry->configured_port = server.port;
      entry->server_type = kel_upnp::network_layer::SERVER_TYPE_UDP;
      out.push_back(entry);
    }
    return servers_.empty() ? 1 : 0;
  }
  bool GetActiveSelectedNetworkInterfaces(
      std::vector<kel_upnp::network_layer::NetInfo>* out) override {
    out->insert(out->end(), interfaces_.begin(), interfaces_.end());
    return true;
  }
  boost::shared_ptr<kel_upnp::network_layer::UDPServer> FindUdpServer(std::string const& ip,
                                                                      int port) override {
    for (const auto& server : running_) {
      if (server->GetIP() == ip && server->GetPort() == port) return server;
    }
    return nullptr;
  }

 private:
  const std::vector<kel_upnp::network_layer::NetInfo> interfaces_;
  const std::vector<UdpServerAt> servers_;
  const std::vector<boost::shared_ptr<kel_upnp::network_layer::UDPServer>> running_;
};

// The next datagram on socket is `data` from ip:port.
inline ::testing::AssertionResult ReceivedFrom(UdpSocket& socket, const std::string& data,
                                               const std::string& ip, int port) {
  Datagram got;
  if (!socket.Receive(&got)) return ::testing::AssertionFailure() << "nothing received";
  if (got.data != data || got.from_ip != ip || got.from_port != port) {
    return ::testing::AssertionFailure() << "received from " << got.from_ip << ":" << got.from_port
                                         << ": " << got.data;
  }
  return ::testing::AssertionSuccess();
}

// The hub with its workers, the client manager with its 3 threads and the
// timer service, fresh for each test.
class ClientTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hub_ = kel_upnp::network_layer::CallBackHandler::GetInstance();
    hub_->StartCallbackThreads();
    client_ = kel_upnp::network_layer::ClientManager::GetInstance();
    client_->StartClientThreads(3);
    listener_ = boost::make_shared<ReplyRecorder>();
  }
  void TearDown() override {
    if (client_ != nullptr) {
      client_->StopClientThreads();
      kel_upnp::network_layer::ClientManager::DestroyInstance();
    }
    if (hub_ != nullptr) {
      hub_->StopCallbackThreads();
      kel_upnp::network_layer::CallBackHandler::DestroyInstance();
    }
    kel_upnp::utils::Timer::TerminateManager();
    NetnsTest::TearDown();
  }

  // Asynchronous request of a fixed text to the peer.
  int Send(int port, int& id, const std::string& host = "10.1.0.2") {
    return client_->SendTCPPacket(host, port, Request(), listener_, id);
  }
  static std::string Request() {
    return "NOTIFY /event HTTP/1.1\r\nHOST: 10.1.0.2\r\nCONTENT-LENGTH: 4\r\n\r\nbody";
  }
  bool NoSessionLeft() {
    return WaitUntil([this] { return client_->GetSessionCount() == 0; });
  }
  // True when the hub holds no pending reply for the id any more: a reply
  // handed in for it reaches nobody.
  bool NoPendingReply(int id) {
    const std::size_t before = listener_->Replies().size();
    auto probe = boost::make_shared<kel_upnp::utils::HTTPInfo>();
    hub_->InvokeResponseHandler(id, probe);
    return listener_->Settled().size() == before;
  }

  kel_upnp::network_layer::CallBackHandler* hub_ = nullptr;
  kel_upnp::network_layer::ClientManager* client_ = nullptr;
  boost::shared_ptr<ReplyRecorder> listener_;
};

}  // namespace kel_test

#endif
