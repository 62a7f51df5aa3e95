// What the datagram server tests share: the servers' io_service with its one
// thread, a dispatch hub whose one listener records every message, and the
// datagrams the peers send.
#ifndef KEL_TESTS_NETWORK_DATAGRAM_TEST_SUPPORT_H
#define KEL_TESTS_NETWORK_DATAGRAM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "network/detail/callback_handler.h"
#include "network/detail/multicast_server.h"
#include "network/detail/server_notify.h"
#include "network/detail/udp_server.h"
#include "network/net_constants.h"
#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "tests/support/net_test_bed.h"
#include "utils/http_info.h"

namespace kel_test {

using kel_upnp::network_layer::ALT_MULTICAST_GROUP;
using kel_upnp::network_layer::SSDP_MULTICAST_GROUP;
using kel_upnp::network_layer::SSDP_PORT;
using kel_upnp::network_layer::UNICAST_UDP_PORT;

// A search whose ST names it, so that tests tell datagrams apart.
inline std::string Search(const std::string& tag, const std::string& host = SSDP_MULTICAST_GROUP) {
  return "M-SEARCH * HTTP/1.1\r\nHOST: " + host +
         ":1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + tag + "\r\n\r\n";
}

// What a listener saw of one delivered message.
struct Delivered {
  std::string tag;  // its ST header
  std::string head;
  std::string body;
  std::string client_ip;
  int client_port = 0;
  std::string my_ip;
};

class RecordingListener : public kel_upnp::network_layer::UDPRequestListener {
 public:
  void OnUDPRequestReceived(boost::shared_ptr<kel_upnp::utils::HTTPInfo> message) override {
    Delivered got;
    message->GetHeaderValue("ST", got.tag);
    message->GetHeader(got.head);
    message->ReadBody(got.body);
    message->GetClientIpAddress(got.client_ip);
    message->GetClientPort(got.client_port);
    message->GetMyIpAddress(got.my_ip);
    std::lock_guard<std::mutex> lock(mutex_);
    delivered_.push_back(std::move(got));
    changed_.notify_all();
  }

  std::vector<Delivered> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }
  std::vector<Delivered> Tagged(const std::string& tag) const {
    std::vector<Delivered> out;
    for (const Delivered& got : All()) {
      if (got.tag == tag) out.push_back(got);
    }
    return out;
  }
  // The first message with that tag, waiting for it at most `limit`.
  ::testing::AssertionResult WaitFor(
      const std::string& tag, Delivered* out = nullptr,
      std::chrono::milliseconds limit = std::chrono::milliseconds(kWaitLimit)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    const Delivered* found = nullptr;
    changed_.wait_for(lock, limit, [&] {
      for (const Delivered& got : delivered_) {
        if (got.tag == tag) found = &got;
      }
      return found != nullptr;
    });
    if (found == nullptr) return ::testing::AssertionFailure() << "nothing tagged " << tag;
    if (out != nullptr) *out = *found;
    return ::testing::AssertionSuccess();
  }

 private:
  mutable std::mutex mutex_;  // delivered_
  mutable std::condition_variable changed_;
  std::vector<Delivered> delivered_;
};

// Every test gets the bed, a running hub whose one registration takes every
// datagram, and an io_service with one thread for its servers, as the server
// manager runs them. Servers made through the fixture are stopped and reset
// at the end.
class DatagramServerTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hub_ = kel_upnp::network_layer::CallBackHandler::GetInstance();
    hub_->StartCallbackThreads();
    listener_ = boost::make_shared<RecordingListener>();
    int id = 0;
    // A pattern without tokens matches every message.
    ASSERT_EQ(0, hub_->RegisterUDPPattern({""}, listener_, id));
    io_thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    for (const boost::shared_ptr<kel_upnp::network_layer::ServerNotify>& server : servers_) {
      server->Stop();
      server->Reset();
    }
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    servers_.clear();
    if (hub_ != nullptr) kel_upnp::network_layer::CallBackHandler::DestroyInstance();
    NetnsTest::TearDown();
  }

  boost::shared_ptr<kel_upnp::network_layer::UDPServer> MakeUdp(const std::string& ip,
                                                                const std::string& name,
                                                                int port = UNICAST_UDP_PORT) {
    auto server = boost::make_shared<kel_upnp::network_layer::UDPServer>(ip, name, port, io_);
    servers_.push_back(server);
    return server;
  }
  boost::shared_ptr<kel_upnp::network_layer::MulticastServer> MakeMulticast(
      const std::string& ip, const std::string& name, const std::string& group,
      int port = SSDP_PORT) {
    auto server =
        boost::make_shared<kel_upnp::network_layer::MulticastServer>(ip, name, group, port, io_);
    servers_.push_back(server);
    return server;
  }

  // Ends every listener call in progress: after it the record is final.
  void DrainHub() { hub_->StopCallbackThreads(); }

  RecordingListener& delivered() { return *listener_; }
  boost::asio::io_service& io() { return io_; }

 private:
  boost::asio::io_service io_;
  std::unique_ptr<boost::asio::io_service::work> work_{new boost::asio::io_service::work(io_)};
  std::thread io_thread_;
  kel_upnp::network_layer::CallBackHandler* hub_ = nullptr;
  boost::shared_ptr<RecordingListener> listener_;
  std::vector<boost::shared_ptr<kel_upnp::network_layer::ServerNotify>> servers_;
};

}  // namespace kel_test

#endif
