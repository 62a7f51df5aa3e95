// Control on the real network layer: the layer, the Timer and control run as
// the framework core runs them, inside the test's own network namespace, with
// one TCP server on lo. A recorder stands in for the service, and a client
// talks to the server from an address of its own in 127.0.1.0/24.
#ifndef KEL_TESTS_SUPPORT_CONTROL_TEST_SUPPORT_H
#define KEL_TESTS_SUPPORT_CONTROL_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "control/action_handler.h"
#include "control/cd_control.h"
#include "network/network_layer.h"
#include "tests/support/call_recorder.h"
#include "tests/support/hub_fakes.h"
#include "tests/support/net_test_bed.h"
#include "utils/timer.h"

namespace kel_test {

namespace cc = kel_upnp::cd_control;
namespace nl = kel_upnp::network_layer;

constexpr const char* kUdn = "uuid:5a2f0c3e-0d3b-4c55-9a3e-6b1f2d7c8e90";
constexpr const char* kControlUrl = "/FileTransport/control";
constexpr const char* kServiceType = "urn:orlavin-com:service:FileTransport:1";

// One action as the service received it.
struct ActionCall {
  std::string action;
  std::string service_type;
  std::vector<std::pair<std::string, std::string>> arguments;
  std::string client_ip;
  std::string user_agent;
  std::string interface_ip;
  int action_id = 0;
  int url = 0;  // which registered callback got it
};

// The service of the action tests.
class ServiceRecorder : public CallRecorder<ActionCall> {
 public:
  static ServiceRecorder& Get() {
    static ServiceRecorder recorder;
    return recorder;
  }

  // The callbacks handed to control, one per control URL of a test.
  static void First(const std::string& action, const std::string& service_type,
                    const std::vector<boost::shared_ptr<cc::StrArgument>>& arguments,
                    boost::shared_ptr<cc::stCpDeviceDetails> control_point,
                    const std::string& interface_ip, const int& action_id) {
    Get().Take(0, action, service_type, arguments, control_point, interface_ip, action_id);
  }
  static void Second(const std::string& action, const std::string& service_type,
                     const std::vector<boost::shared_ptr<cc::StrArgument>>& arguments,
                     boost::shared_ptr<cc::stCpDeviceDetails> control_point,
                     const std::string& interface_ip, const int& action_id) {
    Get().Take(1, action, service_type, arguments, control_point, interface_ip, action_id);
  }

 private:
  void Take(int url, const std::string& action, const std::string& service_type,
            const std::vector<boost::shared_ptr<cc::StrArgument>>& arguments,
            const boost::shared_ptr<cc::stCpDeviceDetails>& control_point,
            const std::string& interface_ip, int action_id) {
    ActionCall call;
    call.action = action;
    call.service_type = service_type;
    for (const auto& argument : arguments) call.arguments.emplace_back(argument->name, argument->value);
    call.client_ip = control_point->ip;
    call.user_agent = control_point->user_agent;
    call.interface_ip = interface_ip;
    call.action_id = action_id;
    call.url = url;
    Record(call);
  }
};

// One client connection from 127.0.1.<host>, or from a loopback address of
// the test's choice.
class Client {
 public:
  explicit Client(int host = 7) : Client("127.0.1." + std::to_string(host)) {}
  explicit Client(const std::string& source_ip) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    bound_ = ::inet_pton(AF_INET, source_ip.c_str(), &from.sin_addr) == 1 &&
             ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0;
    ip_ = source_ip;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& ip() const { return ip_; }

  ::testing::AssertionResult Connect(int port) {
    if (!bound_) return ::testing::AssertionFailure() << "bind: " << std::strerror(errno);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      return ::testing::AssertionFailure() << "connect: " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
  }

  bool Send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Everything until the server closes (or the receive limit passes).
  std::string ReadToClose() {
    std::string reply;
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(got));
    }
    return reply;
  }

 private:
  int fd_;
  bool bound_ = false;
  std::string ip_;
};

// A POST to the control URL with a Content-Length body.
inline std::string ActionPost(const std::string& soapaction_line, const std::string& body,
                              const std::string& url = kControlUrl) {
  return "POST " + url + " HTTP/1.1\r\n"
         "HOST: 127.0.0.1:8387\r\n"
         "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
         "User-Agent: Sender/2.0 UPnP/1.0\r\n" +
         soapaction_line + "CONTENT-LENGTH: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string SoapAction(const std::string& action,
                              const std::string& service_type = kServiceType) {
  return "SOAPACTION: \"" + service_type + "#" + action + "\"\r\n";
}

inline std::string Envelope(const std::string& inside_body) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
         inside_body + "</s:Body></s:Envelope>";
}

// Control on the network layer, with kControlUrl registered for
// ServiceRecorder::First; by default one TCP server on lo and no links.
class ControlTest : public NetnsTest {
 protected:
  bool WithLinks() const override { return false; }
  // The servers, then the interfaces they run on.
  virtual void ConfigureServers() { ASSERT_EQ(0, nl::ConfigureTCPServer(8387, true)); }
  virtual void AddInterfaces() { ASSERT_EQ(0, nl::NotifyNICAdded("lo", "127.0.0.1", "255.0.0.0")); }

  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ServiceRecorder::Get().Reset();
    ASSERT_EQ(0, nl::InitializeNetworkLayer());
    kel_upnp::utils::Timer::InitializeManager();
    started_ = true;
    ASSERT_EQ(0, nl::StartNetworkLayer());
    ConfigureServers();
    if (HasFatalFailure()) return;
    AddInterfaces();
    if (HasFatalFailure()) return;
    std::list<boost::shared_ptr<nl::IpInfo>> servers;
    ASSERT_EQ(0, nl::GetConfiguredTcpPorts(servers));
    ASSERT_EQ(1u, servers.size());
    port_ = servers.front()->port;
    cc::InitializeCDControl();
    control_up_ = true;
    ASSERT_TRUE(cc::AddActionRequestHandler(kUdn, kControlUrl, kServiceType, &ServiceRecorder::First));
  }

  void TearDown() override {
    if (control_up_) cc::TerminateCDControl();
    if (started_) {
      nl::StopNetworkLayer();
      kel_upnp::utils::Timer::TerminateManager();
      nl::TerminateNetworkLayer();
    }
    cc::ActionHandler::SetActionTimeout(cc::kActionTimeout);
    ServiceRecorder::Get().Reset();
    NetnsTest::TearDown();
  }

  // Sends the request whole and reads the reply.
  std::string Exchange(const std::string& request, int host = 7) {
    return Exchange(request, "127.0.1." + std::to_string(host));
  }
  std::string Exchange(const std::string& request, const std::string& source_ip) {
    Client client(source_ip);
    EXPECT_TRUE(client.Connect(port_));
    EXPECT_TRUE(client.Send(request));
    return client.ReadToClose();
  }

  // Ends control as the framework core does, before the test ends.
  void TerminateControl() {
    control_up_ = false;
    cc::TerminateCDControl();
  }

  int port_ = 0;

 private:
  bool started_ = false;
  bool control_up_ = false;
};

}  // namespace kel_test

#endif
