// A stand-in for the network layer under the announcements: it records every
// datagram with the time it was handed over (before it answers), and serves
// the endpoints and interfaces the test scripts.
#ifndef KEL_TESTS_DISCOVERY_RECORDING_LAYER_H
#define KEL_TESTS_DISCOVERY_RECORDING_LAYER_H

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "discovery/detail/announce_layer.h"

namespace kel_test {

struct SentDatagram {
  std::string group;
  std::string from;
  std::string data;
  std::chrono::steady_clock::time_point at;

  bool IsAlive() const { return data.find("NTS: ssdp:alive\r\n") != std::string::npos; }
  bool IsByeBye() const { return data.find("NTS: ssdp:byebye\r\n") != std::string::npos; }
  // The value of one header line, or "".
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = data.find(key);
    if (at == std::string::npos) return "";
    const size_t begin = at + key.size();
    return data.substr(begin, data.find("\r\n", begin) - begin);
  }
};

// The text with its DATE value replaced by "<date>".
inline std::string MaskDate(const std::string& text) {
  static const std::regex kDate("\r\nDATE: [^\r]*\r\n");
  return std::regex_replace(text, kDate, "\r\nDATE: <date>\r\n");
}

class RecordingLayer : public kel_upnp::cd_discovery::detail::AnnounceLayer {
 public:
  RecordingLayer() { kel_upnp::cd_discovery::detail::SetAnnounceLayer(this); }
  ~RecordingLayer() override { kel_upnp::cd_discovery::detail::SetAnnounceLayer(nullptr); }

  // An interface that is up and selected, with an HTTP server on port.
  void AddInterface(const std::string& name, const std::string& ip, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    kel_upnp::network_layer::NetInfo info;
    info.interface_name = name;
    info.ip_address = ip;
    info.subnet_mask = "255.255.255.0";
    interfaces_.push_back(info);
    AddServerLocked(ip, port);
  }
  // An HTTP server whose interface is not among the active selected ones.
  void AddServer(const std::string& ip, int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    AddServerLocked(ip, port);
  }

  int SendMulticastPacket(std::string const& group, std::string const& interface_ip,
                          std::string const& data) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({group, interface_ip, data, std::chrono::steady_clock::now()});
    changed_.notify_all();
    return send_result_;
  }
  int GetConfiguredTcpPorts(
      std::list<boost::shared_ptr<kel_upnp::network_layer::IpInfo>>& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& server : servers_) {
      out.push_back(boost::make_shared<kel_upnp::network_layer::IpInfo>(server));
    }
    return servers_.empty() ? 1 : 0;
  }
  void GetActiveSelectedNetworkInterfaces(
      std::vector<kel_upnp::network_layer::NetInfo>* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    *out = interfaces_;
  }
  int GetNetworkInterface(std::string const& name,
                          kel_upnp::network_layer::NetInfo& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& info : interfaces_) {
      if (info.interface_name == name) {
        out = info;
        return 0;
      }
    }
    return 1;
  }

  void SetSendResult(int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    send_result_ = result;
  }
  std::vector<SentDatagram> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }
  // Waits until at least n datagrams were sent; false when the limit passed.
  bool WaitForCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
  }

 private:
  void AddServerLocked(const std::string& ip, int port) {
    kel_upnp::network_layer::IpInfo server;
    server.ip_address = ip;
    server.port = port;
    server.configured_port = 8387;
    server.server_type = 1;
    servers_.push_back(server);
  }

  mutable std::mutex mutex_;  // everything below
  mutable std::condition_variable changed_;
  std::vector<SentDatagram> sent_;
  std::vector<kel_upnp::network_layer::IpInfo> servers_;
  std::vector<kel_upnp::network_layer::NetInfo> interfaces_;
  int send_result_ = 0;
};

}  // namespace kel_test

#endif
