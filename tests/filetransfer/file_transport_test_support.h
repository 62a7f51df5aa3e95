// The FileTransport service on the real stack: network layer, Timer, device
// control and the streaming engine run inside the test's network namespace
// with one HTTP server on lo, and a FileTransportHandler serves a control
// URL and an event URL. The test plays the sender: a SOAP client bound to a
// source address of its choice (127.0.0.1 or 127.0.0.2), a GENA subscriber
// with its NOTIFY receiver (EventSink), and scripted file servers. A
// recording listener stands in for the application.
#ifndef KEL_TESTS_FILETRANSFER_FILE_TRANSPORT_TEST_SUPPORT_H
#define KEL_TESTS_FILETRANSFER_FILE_TRANSPORT_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/cd_control.h"
#include "filetransfer/file_transport_handler.h"
#include "filetransfer/ftd_error.h"
#include "filetransfer/ftd_http_get_client_session.h"
#include "filetransfer/ftd_streaming_client.h"
#include "network/detail/client_manager.h"
#include "streaming/streaming_api.h"
#include "streaming/streaming_manager.h"
#include "tests/control/call_recorder.h"
#include "tests/control/control_test_support.h"
#include "tests/control/event_sink.h"
#include "tests/filetransfer/download_test_support.h"
#include "tests/streaming/client_test_support.h"
#include "tests/streaming/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "utils/xml_escape.h"

namespace kel_test {

namespace ftd = filesharedevice::ftd;

constexpr const char* kFtControlUrl = "/ftd/control";
constexpr const char* kFtEventUrl = "/ftd/event";

// One call the service made into the application.
struct ListenerCall {
  enum Kind { kCreate, kCancel, kClose, kRequest, kProgress, kFinish, kError };
  Kind kind;
  std::string session_id;  // kCreate
  int total_count = 0;     // kCreate
  std::int64_t total_bytes = 0;  // kCreate
  ftd::SessionInfo session;      // the others
  int reason = 0;                // kError
  std::vector<ftd::ItemDescriptor> items;
};

// The application: records each call before it answers; a create request is
// accepted unless `decide` says otherwise.
class RecordingListener : public ftd::RequestListener, public CallRecorder<ListenerCall> {
 public:
  std::function<bool(const std::string& session_id)> decide;

  void OnCreatSessionRequest(const std::string& session_id, const int& total_count,
                             const std::int64_t& total_bytes, bool& accept) override {
    ListenerCall call{ListenerCall::kCreate, session_id, total_count, total_bytes, {}, 0, {}};
    Record(call);
    accept = decide ? decide(session_id) : true;
  }
  void OnSessionCancelRequest(const ftd::SessionInfo& session) override {
    Take(ListenerCall::kCancel, session, 0, {});
  }
  void OnSessionCloseRequest(const ftd::SessionInfo& session) override {
    Take(ListenerCall::kClose, session, 0, {});
  }
  void OnTransferItemRequest(const ftd::SessionInfo& session, const ftd::ItemList& items) override {
    Take(ListenerCall::kRequest, session, 0, items);
  }
  void OnTransferItemProgress(const ftd::SessionInfo& session,
                              const ftd::ItemList& items) override {
    Take(ListenerCall::kProgress, session, 0, items);
  }
  void OnTransferItemFinish(const ftd::SessionInfo& session, const ftd::ItemList& items) override {
    Take(ListenerCall::kFinish, session, 0, items);
  }
  void OnTransferItemError(const ftd::SessionInfo& session, int reason,
                           const ftd::ItemList& items) override {
    Take(ListenerCall::kError, session, reason, items);
  }

  std::vector<ListenerCall> Of(ListenerCall::Kind kind) const {
    std::vector<ListenerCall> out;
    for (const ListenerCall& call : Calls()) {
      if (call.kind == kind) out.push_back(call);
    }
    return out;
  }
  bool WaitKind(ListenerCall::Kind kind, std::size_t count,
                std::chrono::milliseconds limit = kWaitLimit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (Of(kind).size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      WaitCalls(Calls().size() + 1, std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  void Take(ListenerCall::Kind kind, const ftd::SessionInfo& session, int reason,
            const ftd::ItemList& items) {
    ListenerCall call{kind, "", 0, 0, session, reason, {}};
    for (const auto& item : items) call.items.push_back(*item);
    Record(call);
  }
};

// A listener on an address of its own that only counts connections: a host
// that must never be fetched from.
class CountingServer {
 public:
  explicit CountingServer(const std::string& ip) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "counting server cannot listen on " << ip;
    }
    port_ = ntohs(address.sin_port);
  }
  ~CountingServer() { ::close(fd_); }
  int port() const { return port_; }
  // Connections waiting in the backlog (none are ever accepted).
  int Pending() const {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, 0) > 0 ? 1 : 0;
  }

 private:
  int fd_;
  int port_ = 0;
};

// The escaped form a sender puts into the SOAP argument.
inline std::string Escaped(const std::string& text) {
  std::string out;
  kel_upnp::utils::XmlEscapeValue(text, out);
  return out;
}

inline std::string ItemXml(const std::string& name, const std::string& url,
                           const std::string& length) {
  std::string xml = "<Item><Name>" + Escaped(name) + "</Name><Type>image/jpeg</Type>";
  if (!length.empty()) xml += "<Length>" + length + "</Length>";
  return xml + "<Location><SourceURL>" + Escaped(url) + "</SourceURL><TargetURL>" +
         Escaped(name) + "</TargetURL></Location></Item>";
}

// The "TransportStatus" value of a NOTIFY; "" for the empty property.
inline std::string StatusValue(const std::string& notify) {
  const std::string open = "<TransportStatus>";
  const std::size_t at = notify.find(open);
  if (at == std::string::npos) return "";
  const std::size_t begin = at + open.size();
  return notify.substr(begin, notify.find("</TransportStatus>", begin) - begin);
}

inline bool IsFault(const std::string& reply, int code) {
  return reply.rfind("HTTP/1.1 500 ", 0) == 0 &&
         reply.find("<errorCode>" + std::to_string(code) + "</errorCode>") != std::string::npos;
}

class FileTransportTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(kel_upnp::streaming::InitializeStreamingManager(), 0);
    streaming_up_ = true;
    download_dir_ = (temp_.path() / "downloads").string();
    std::filesystem::create_directory(download_dir_);
    handler_.reset(new ftd::FileTransportHandler);
    Current() = handler_.get();
    handler_->set_filetransport_service_type(kServiceType);
    handler_->set_filetransport_control_url(kFtControlUrl);
    handler_->set_filetransport_event_url(kFtEventUrl);
    ASSERT_TRUE(kel_upnp::cd_control::AddActionRequestHandler(kUdn, kFtControlUrl, kServiceType,
                                                              &ForwardAction));
    ASSERT_TRUE(kel_upnp::cd_control::RegisterServiceForSubscribe(
        kUdn, kFtEventUrl, kServiceType, &ForwardSubscription, &ForwardAccepted));
    handler_->SetRequestListner(&listener_, download_dir_);
  }

  void TearDown() override {
    if (handler_) {
      handler_->SetRequestListner(nullptr, "");
      handler_->Stop();
      client_.StopAllActiveSessions();
      EXPECT_TRUE(ftd::FTDStreamingClient::WaitForCompletions(std::chrono::seconds(20)));
    }
    if (streaming_up_) {
      kel_upnp::streaming::StreamingManager::GetInstance()->SetClientLimits(
          kel_upnp::streaming::ClientLimits());
      EXPECT_EQ(kel_upnp::streaming::TerminateStreamingManager(), 0);
    }
    // An action the control layer already took (one a time-out answered,
    // say) may still be on its way into the handler.
    Current() = nullptr;
    EXPECT_TRUE(kel_test::WaitUntil([] { return CallsUnderWay() == 0; }))
        << "a call into the handler did not end";
    handler_.reset();
    ftd::FTDHttpGetClientSession::tcp_timeout_ = 60000;
    ftd::FileTransportHandler::ready_delay_ = std::chrono::milliseconds(200);
    ftd::FileTransportHandler::max_sessions_per_requestor_ =
        ftd::FileTransportHandler::kMaxSessionsPerRequestor;
    ftd::FTDStreamingClient::max_concurrent_downloads_ = 8;
    if (auto* clients = kel_upnp::network_layer::ClientManager::GetInstance()) {
      clients->SetExchangeLimits(kel_upnp::network_layer::ExchangeLimits());
    }
    ControlTest::TearDown();
  }

  // One action from `source`: the whole reply.
  std::string Action(const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& arguments,
                     const std::string& source = "127.0.0.1") {
    std::string inside = "<u:" + action + " xmlns:u=\"" + kServiceType + "\">";
    for (const auto& argument : arguments) {
      inside += "<" + argument.first + ">" + argument.second + "</" + argument.first + ">";
    }
    inside += "</u:" + action + ">";
    return Exchange(ActionPost(SoapAction(action), Envelope(inside), kFtControlUrl), source);
  }

  // CreateSession with valid counts: the SessionID answered, "" for none.
  // The answer comes before the application decides; unless told not to,
  // this waits (bounded) until the decision has been taken.
  std::string Create(const std::string& source = "127.0.0.1", const std::string& count = "1",
                     const std::string& bytes = "1000", bool await_decision = true) {
    const std::string reply = Action(
        "CreateSession", {{"SenderFriendlyName", "Phone"}, {"Message", "hello"},
                          {"TransportDescription", "photos"}, {"TotalCount", count},
                          {"TotalBytes", bytes}},
        source);
    const std::string id = SessionIdOf(reply);
    if (await_decision && !id.empty()) {
      EXPECT_TRUE(kel_test::WaitUntil([&] {
        ftd::SessionInfo session;
        ftd::ItemList items;
        // Accepted sessions become ready; refused ones leave the table.
        return handler_->GetSessionInfo(id, session, items) != 0 ||
               session.status == "READY_FOR_TRANSPORT";
      })) << "no decision for " << id;
    }
    return id;
  }

  static std::string SessionIdOf(const std::string& reply) {
    const std::size_t at = reply.find("<SessionID>");
    if (at == std::string::npos) return "";
    const std::size_t begin = at + 11;
    return reply.substr(begin, reply.find("</SessionID>", begin) - begin);
  }

  std::string Offer(const std::string& session_id, const std::string& descriptor,
                    const std::string& source = "127.0.0.1",
                    const std::string& action = "TransportItems") {
    return Action(action, {{"SessionID", session_id}, {"ItemDescriptors", Escaped(descriptor)}},
                  source);
  }

  // The sink subscribed, then a session with valid counts from 127.0.0.1
  // that the sender has seen become ready: its id.
  std::string ReadySession(const EventSink& sink, const std::string& count = "1") {
    Subscribe(sink);
    const std::string id = Create("127.0.0.1", count);
    EXPECT_TRUE(WaitValue(sink, id + ":READY_FOR_TRANSPORT")) << id;
    return id;
  }

  // Subscribes the sink (on 127.0.0.1) to the service from `source`; the
  // reply.
  std::string Subscribe(const EventSink& sink, const std::string& source = "127.0.0.1",
                        bool expect_accepted = true) {
    return SubscribeFrom(sink, "127.0.0.1", source, expect_accepted);
  }
  // The same with the sink's CALLBACK naming `callback_host`.
  std::string SubscribeFrom(const EventSink& sink, const std::string& callback_host,
                            const std::string& source, bool expect_accepted = true) {
    const std::string reply = Exchange(
        std::string("SUBSCRIBE ") + kFtEventUrl + " HTTP/1.1\r\nHOST: 127.0.0.1:8387\r\nCALLBACK: <http://" +
            callback_host + ":" + std::to_string(sink.port()) +
            "/evt>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n",
        source);
    if (expect_accepted) {
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    }
    return reply;
  }

  // The "TransportStatus" values the sink has received, in order.
  static std::vector<std::string> Values(const EventSink& sink) {
    std::vector<std::string> values;
    for (const std::string& notify : sink.Requests()) values.push_back(StatusValue(notify));
    return values;
  }
  // Waits until the sink has received `value` (true) or the limit passes.
  static bool WaitValue(const EventSink& sink, const std::string& value,
                        std::chrono::milliseconds limit = kWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = 0;;) {
      const std::vector<std::string> values = Values(sink);
      for (; seen < values.size(); ++seen) {
        if (values[seen] == value) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      sink.WaitRequests(seen + 1, std::chrono::milliseconds(50));
    }
  }

  // Each piece the sender writes reaches the service as a piece of its own
  // (the engine otherwise gathers a slow body for seconds).
  void DeliverEachPiece() {
    kel_upnp::streaming::ClientLimits limits;
    limits.pieceInterval = std::chrono::milliseconds(2);
    kel_upnp::streaming::StreamingManager::GetInstance()->SetClientLimits(limits);
  }

  std::string InDownloads(const std::string& name) const { return download_dir_ + "/" + name; }

  // The handler the control layer's callbacks reach. A call counts itself
  // before it reads the handler, so that TearDown, having cleared it, can
  // wait for the calls under way before deleting it.
  static std::atomic<ftd::FileTransportHandler*>& Current() {
    static std::atomic<ftd::FileTransportHandler*> handler{nullptr};
    return handler;
  }
  static std::atomic<int>& CallsUnderWay() {
    static std::atomic<int> calls{0};
    return calls;
  }
  struct CallUnderWay {
    CallUnderWay() { ++CallsUnderWay(); }
    ~CallUnderWay() { --CallsUnderWay(); }
  };
  static void ForwardAction(const std::string& action_name, const std::string& service_type,
                            const std::vector<boost::shared_ptr<cc::StrArgument>>& arguments,
                            boost::shared_ptr<cc::stCpDeviceDetails> control_point,
                            const std::string& interface_ip, const int& action_id) {
    (void)service_type;
    CallUnderWay counted;
    if (ftd::FileTransportHandler* handler = Current()) {
      handler->DispatchAction(action_id, action_name, control_point->ip, interface_ip, arguments);
    }
  }
  static void ForwardSubscription(const std::string& ip, const int& port, const std::string& sid,
                                  const std::string& callback_path,
                                  const std::string& service_type) {
    (void)service_type;
    CallUnderWay counted;
    if (ftd::FileTransportHandler* handler = Current()) {
      handler->DispatchInitialEvent(ip, port, sid, callback_path);
    }
  }

  static void ForwardAccepted(const std::string& ip, const int& port, const std::string& sid,
                              const std::string& callback_path, const std::string& service_type) {
    (void)service_type;
    CallUnderWay counted;
    if (ftd::FileTransportHandler* handler = Current()) {
      handler->OnSubscriptionAccepted(ip, port, sid, callback_path);
    }
  }

  TempDir temp_;
  std::string download_dir_;
  RecordingListener listener_;
  std::unique_ptr<ftd::FileTransportHandler> handler_;
  ftd::FTDStreamingClient client_;  // for the front end's shared table

 private:
  bool streaming_up_ = false;
};

}  // namespace kel_test

#endif
