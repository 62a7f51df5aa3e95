// A sender of the tests' own, in a peer namespace of the test bed: the
// requests a control point sends to the device (search, description, SOAP
// actions, SUBSCRIBE) and the reading of its answers. Its NOTIFY receiver and
// file server are HttpPeers (tests/support/http_peer.h). Every socket call is
// bounded.
#ifndef KEL_TESTS_SUPPORT_PEER_SENDER_H
#define KEL_TESTS_SUPPORT_PEER_SENDER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/layer_test_support.h"
#include "tests/support/net_test_bed.h"

namespace kel_test {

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
