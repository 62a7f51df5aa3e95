// A sender of the tests' own, in a peer namespace of the test bed: an HTTP
// server there (the NOTIFY receiver and the file server the device fetches
// items from), and the requests a control point sends to the device (search,
// description, SOAP actions, SUBSCRIBE). Every socket call is bounded.
#ifndef KEL_TESTS_FILESHARESERVER_PEER_SENDER_H
#define KEL_TESTS_FILESHARESERVER_PEER_SENDER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/network/layer_test_support.h"
#include "tests/support/net_test_bed.h"

namespace kel_test {

constexpr std::chrono::seconds kSenderWaitLimit(20);

// Answers each request with what `respond` makes of it, one request per
// connection, and records the requests before answering.
class PeerHttpServer {
 public:
  typedef std::function<std::string(const std::string& request)> Respond;

  PeerHttpServer(const Peer& peer, Respond respond) : respond_(std::move(respond)) {
    listen_fd_ = peer.Socket(AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, peer.ip().c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "peer server cannot listen";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~PeerHttpServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  PeerHttpServer(const PeerHttpServer&) = delete;
  PeerHttpServer& operator=(const PeerHttpServer&) = delete;

  int port() const { return port_; }

  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Waits until some request holds `fragment`.
  bool WaitFor(const std::string& fragment,
               std::chrono::milliseconds limit = kSenderWaitLimit) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const std::string& request : requests_) {
        if (request.find(fragment) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  void Run() {
    while (!stopping_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      const std::string request = ReadRequest(fd);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
        changed_.notify_all();
      }
      const std::string reply = respond_(request);
      for (std::size_t sent = 0; sent < reply.size();) {
        const ssize_t wrote = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        sent += static_cast<std::size_t>(wrote);
      }
      ::close(fd);
    }
  }

  // The head, then as many body bytes as its Content-Length names.
  static std::string ReadRequest(int fd) {
    std::string request;
    char buffer[4096];
    std::size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
      const std::size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        wanted = end + 4 + ContentLength(request.substr(0, end));
      }
    }
    return request;
  }

  static std::size_t ContentLength(std::string head) {
    for (char& c : head) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
    const std::size_t at = head.find("content-length:");
    if (at == std::string::npos) return 0;
    return static_cast<std::size_t>(std::stoul(head.substr(at + 15)));
  }

  const Respond respond_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;  // requests_
  mutable std::condition_variable changed_;
  std::vector<std::string> requests_;
};

inline std::string OkReply(const std::string& body = "",
                           const std::string& type = "application/octet-stream") {
  return "HTTP/1.1 200 OK\r\nCONTENT-TYPE: " + type +
         "\r\nCONTENT-LENGTH: " + std::to_string(body.size()) + "\r\nCONNECTION: close\r\n\r\n" +
         body;
}

// The value of the first <name>...</name> in text; empty when there is none.
inline std::string ElementText(const std::string& text, const std::string& name) {
  const std::string open = "<" + name + ">";
  const std::size_t begin = text.find(open);
  if (begin == std::string::npos) return "";
  const std::size_t end = text.find("</" + name + ">", begin);
  if (end == std::string::npos) return "";
  return text.substr(begin + open.size(), end - begin - open.size());
}

// The value of a header line of a reply, case as sent; empty without it.
inline std::string HeaderValue(const std::string& reply, const std::string& name) {
  std::string lower = reply;
  for (char& c : lower) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  std::string wanted = "\r\n" + name + ":";
  for (char& c : wanted) c = static_cast<char>(::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find(wanted);
  if (at == std::string::npos) return "";
  std::size_t begin = at + wanted.size();
  while (begin < reply.size() && reply[begin] == ' ') ++begin;
  return reply.substr(begin, reply.find("\r\n", begin) - begin);
}

// Text escaped for an XML element.
inline std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// A control point in `peer` talking to the device at device_ip:port.
class Sender {
 public:
  Sender(const Peer& peer, std::string device_ip, int port)
      : peer_(peer), device_ip_(std::move(device_ip)), port_(port) {}

  std::string Send(const std::string& request) const {
    return ExchangeOn(peer_.Socket(AF_INET, SOCK_STREAM), device_ip_, port_, request).reply;
  }

  std::string Get(const std::string& path) const {
    return Send("GET " + path + " HTTP/1.1\r\nHOST: " + Host() + "\r\n\r\n");
  }

  // One SOAP action; arguments are written as given (escape them first).
  std::string Action(const std::string& control_url, const std::string& service_type,
                     const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& arguments) const {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + service_type + "\">";
    for (const auto& argument : arguments) {
      body += "<" + argument.first + ">" + argument.second + "</" + argument.first + ">";
    }
    body += "</u:" + action + "></s:Body></s:Envelope>";
    return Send("POST " + control_url + " HTTP/1.1\r\nHOST: " + Host() +
                "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + service_type +
                "#" + action + "\"\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
                "\r\n\r\n" + body);
  }

  // SUBSCRIBE with the callback on the peer's server; the reply.
  std::string Subscribe(const std::string& event_url, int callback_port) const {
    return Send("SUBSCRIBE " + event_url + " HTTP/1.1\r\nHOST: " + Host() +
                "\r\nCALLBACK: <http://" + peer_.ip() + ":" + std::to_string(callback_port) +
                "/notify>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n");
  }

  // A unicast search for the device type; the reply's LOCATION, empty when
  // none came.
  std::string SearchLocation(int udp_port, const std::string& search_target) const {
    std::unique_ptr<UdpSocket> socket = peer_.OpenUdp();
    if (!socket) return "";
    const std::string search = "M-SEARCH * HTTP/1.1\r\nHOST: " + device_ip_ + ":" +
                               std::to_string(udp_port) +
                               "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: " + search_target +
                               "\r\n\r\n";
    if (!socket->SendTo(device_ip_, static_cast<uint16_t>(udp_port), search)) return "";
    Datagram reply;
    if (!socket->Receive(&reply, std::chrono::milliseconds(5000))) return "";
    return HeaderValue(reply.data, "LOCATION");
  }

 private:
  std::string Host() const { return device_ip_ + ":" + std::to_string(port_); }

  const Peer& peer_;
  const std::string device_ip_;
  const int port_;
};

}  // namespace kel_test

#endif
