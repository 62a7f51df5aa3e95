// What the server manager and interface list tests share: a listener that
// records interface events, a TCP client, and a fixture that runs the layer's
// singletons (hub, server manager with its threads, interface list) on the
// network test bed.
#ifndef KEL_TESTS_NETWORK_LAYER_TEST_SUPPORT_H
#define KEL_TESTS_NETWORK_LAYER_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "network/detail/callback_handler.h"
#include "network/detail/network_interface.h"
#include "network/detail/server_manager.h"
#include "network/ip_info.h"
#include "network/net_constants.h"
#include "network/network_layer.h"
#include "tests/network/datagram_test_support.h"
#include "tests/network/hub_fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_test_bed.h"

namespace kel_test {

namespace nl = kel_upnp::network_layer;

using kel_upnp::network_layer::HTTP_SERVER_PORT;
constexpr const char* kMask = "255.255.255.0";

struct HeardEvent {
  std::string name;
  nl::NicEvent event;
  std::chrono::steady_clock::time_point when;
  bool operator==(const HeardEvent& other) const {
    return name == other.name && event == other.event;
  }
};

inline std::ostream& operator<<(std::ostream& out, const HeardEvent& heard) {
  static const char* const kNames[] = {"ADDED", "REMOVED", "IPCHANGED"};
  return out << heard.name << ":" << kNames[heard.event];
}

inline HeardEvent Heard(std::string name, nl::NicEvent event) {
  return HeardEvent{std::move(name), event, {}};
}

// Records every event it hears; `during` runs inside each call.
class EventRecorder : public nl::NetworkEventListener {
 public:
  explicit EventRecorder(std::function<void(const std::string&, nl::NicEvent)> during = nullptr)
      : during_(std::move(during)) {}

  void OnNetworkChanged(std::string& interface_name, nl::NicEvent event) override {
    if (during_) during_(interface_name, event);
    std::lock_guard<std::mutex> lock(mutex_);
    heard_.push_back(HeardEvent{interface_name, event, std::chrono::steady_clock::now()});
    changed_.notify_all();
  }

  std::vector<HeardEvent> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  // Waits, at most kWaitLimit, until `count` events were heard.
  bool WaitForCount(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return heard_.size() >= count; });
  }
  bool WaitFor(const HeardEvent& wanted) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] {
      return std::find(heard_.begin(), heard_.end(), wanted) != heard_.end();
    });
  }

 private:
  const std::function<void(const std::string&, nl::NicEvent)> during_;
  mutable std::mutex mutex_;  // heard_
  mutable std::condition_variable changed_;
  std::vector<HeardEvent> heard_;
};

// Registered for its lifetime; declare it after the listener.
class ScopedRegistration {
 public:
  explicit ScopedRegistration(nl::NetworkEventListener* listener) {
    EXPECT_EQ(0, nl::RegisterNetworkEventListener(listener, id_));
  }
  ~ScopedRegistration() { nl::UnRegisterEventListener(id_); }
  ScopedRegistration(const ScopedRegistration&) = delete;
  ScopedRegistration& operator=(const ScopedRegistration&) = delete;
  int id() const { return id_; }

 private:
  int id_ = -1;
};

struct Exchange {
  bool connected = false;
  int error = 0;  // errno of a failed connect
  std::string reply;
};

// One HTTP request over a fresh connection from fd's namespace; reads until
// the server closes. Every call on the socket is bounded.
inline Exchange ExchangeOn(int fd, const std::string& ip, int port, const std::string& request) {
  Exchange result;
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    result.error = errno;
    close(fd);
    return result;
  }
  result.connected = true;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      result.reply.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  return result;
}

inline std::string Get(const std::string& ip, int port) {
  return "GET /description.xml HTTP/1.1\r\nHOST: " + ip + ":" + std::to_string(port) + "\r\n\r\n";
}

// From the peer's namespace.
inline Exchange Fetch(const Peer& peer, const std::string& ip, int port) {
  return ExchangeOn(peer.Socket(AF_INET, SOCK_STREAM), ip, port, Get(ip, port));
}

// From the device's own namespace.
inline Exchange FetchLocally(const std::string& ip, int port) {
  return ExchangeOn(socket(AF_INET, SOCK_STREAM, 0), ip, port, Get(ip, port));
}

// Whether a datagram from the peer to ip:port finds no socket there: the
// kernel answers port unreachable, which the connected sender reads as
// ECONNREFUSED.
inline bool UnicastRefused(const Peer& peer, const std::string& ip, int port) {
  const int fd = peer.Socket(AF_INET, SOCK_DGRAM);
  if (fd < 0) return false;
  // The kernel rate-limits its port-unreachable answers machine-wide, so a
  // loaded machine may drop one: probe again until one answers or 5 s pass.
  timeval limit{0, 250000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  bool refused = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    for (int probe = 0; probe < 20 && !refused; ++probe) {
      if (send(fd, "probe", 5, 0) != 5) {
        refused = errno == ECONNREFUSED;
        break;
      }
      char byte;
      refused = recv(fd, &byte, 1, 0) < 0 && errno == ECONNREFUSED;
    }
  }
  close(fd);
  return refused;
}

// Whether a socket of that kind can take the port on every address: no
// server holds it. Stream sockets reuse the address, since connections the
// servers closed linger in TIME_WAIT.
inline bool PortFree(int type, int port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  const int on = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// The per-interface entries as "name ip:port/configured".
inline std::vector<std::string> Describe(const std::list<boost::shared_ptr<nl::IpInfo>>& entries) {
  std::vector<std::string> out;
  for (const boost::shared_ptr<nl::IpInfo>& entry : entries) {
    out.push_back(entry->interface_name + " " + entry->ip_address + ":" +
                  std::to_string(entry->port) + "/" + std::to_string(entry->configured_port));
  }
  return out;
}

inline std::vector<std::string> TcpEntries() {
  std::list<boost::shared_ptr<nl::IpInfo>> entries;
  nl::ServerManager::GetInstance()->GetConfiguredTcpPorts(entries);
  return Describe(entries);
}

inline std::vector<std::string> UdpEntries() {
  std::list<boost::shared_ptr<nl::IpInfo>> entries;
  nl::ServerManager::GetInstance()->GetConfiguredUdpPorts(entries);
  return Describe(entries);
}

// The layer as the framework core runs it, on the bed: the hub with its
// workers (every TCP request answered "served", every datagram recorded),
// the interface list, and the server manager with 3, 1 and 1 threads.
class LayerTest : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hub_ = nl::CallBackHandler::GetInstance();
    hub_->StartCallbackThreads();
    int id = 0;
    ASSERT_EQ(0, hub_->RegisterTCPPattern({""}, boost::make_shared<NamedTCPListener>(kServed), id));
    datagrams_ = boost::make_shared<RecordingListener>();
    ASSERT_EQ(0, hub_->RegisterUDPPattern({""}, datagrams_, id));
    interfaces_ = nl::NetworkInterface::GetInstance();
    servers_ = nl::ServerManager::GetInstance();
    servers_->StartServerThreads(3, 1, 1);
  }

  // In the order the layer's own stop keeps: the hub's workers are stopped,
  // and the connections they still hold released, while the servers' io
  // service those connections use still exists.
  void TearDown() override {
    if (hub_ != nullptr) {
      nl::NetworkInterface::DestroyInstance();
      if (nl::ServerManager* servers = nl::ServerManager::FindInstance()) {
        servers->StopServerThreads();
      }
      hub_->StopCallbackThreads();
      nl::ServerManager::DestroyInstance();
      nl::CallBackHandler::DestroyInstance();
    }
    NetnsTest::TearDown();
  }

  // The start-up configuration of the framework core.
  void ConfigureAsAtStartUp() {
    ASSERT_EQ(0, nl::ConfigureTCPServer(HTTP_SERVER_PORT, true));
    ASSERT_EQ(0, nl::ConfigureUPnPMulticastServer(SSDP_PORT, true));
    ASSERT_EQ(0, nl::ConfigureMulticastServer(ALT_MULTICAST_GROUP, SSDP_PORT, true));
    ASSERT_EQ(0, nl::ConfigureUDPServer(UNICAST_UDP_PORT, true));
  }

  void AddA() { ASSERT_EQ(0, nl::NotifyNICAdded("kel_a", bed().a().link().device_ip, kMask)); }
  void AddB() { ASSERT_EQ(0, nl::NotifyNICAdded("kel_b", bed().b().link().device_ip, kMask)); }

  // Cleared at each call. It outlives the layer's threads, which may log up
  // to the end of the test.
  LogCapture& Log() {
    log_.Clear();
    return log_;
  }

  static constexpr const char* kServed = "served";

  nl::CallBackHandler* hub_ = nullptr;
  nl::NetworkInterface* interfaces_ = nullptr;
  nl::ServerManager* servers_ = nullptr;
  boost::shared_ptr<RecordingListener> datagrams_;

 private:
  LogCapture log_;
};

}  // namespace kel_test

#endif
