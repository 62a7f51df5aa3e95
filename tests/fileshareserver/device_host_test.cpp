// The stack in one process as the application drives it: the framework core
// started as the Java binding starts it, the device initialised on a copy of
// the project's description folder and started with a recording callback
// table, and a sender of the tests' own in a peer namespace that finds the
// device, fetches its description, calls its actions, subscribes and serves
// the files it offers.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "control/cd_control.h"
#include "core/framework_core.h"
#include "filetransfer/ftd_api.h"
#include "filetransfer/ftd_error.h"
#include "filetransfer/ftd_records.h"
#include "network/net_constants.h"
#include "tests/support/device_description.h"
#include "tests/support/host_features.h"
#include "tests/support/http_peer.h"
#include "tests/support/net_test_bed.h"
#include "tests/support/peer_sender.h"
#include "tests/support/recording_table.h"
#include "tests/support/temp_dir.h"
#include "utils/xml_escape.h"

namespace {

namespace fc = kel_upnp::framework_core;
namespace ftd = filesharedevice::ftd;
namespace nl = kel_upnp::network_layer;
using kel_test::RecordingTable;
using kel_test::Report;
using kel_test::Sender;
using kel_test::Text;
using ::testing::HasSubstr;
using ::testing::Not;

const char kDeviceIp[] = "10.1.0.1";
const char kDeviceType[] = "urn:orlavin-com:device:FileTransferServer:1";
const char kServiceType[] = "urn:orlavin-com:service:FileTransport:1";
// The fixture description's URLs.
const char kControlUrl[] = "/FileTransport/control";
const char kEventUrl[] = "/FileTransport/event";

std::string Escaped(const std::string& text) {
  std::string escaped;
  kel_upnp::utils::XmlEscapeValue(text, escaped);
  return escaped;
}

// A peer server that answers every request with 200 and `body`.
std::unique_ptr<kel_test::HttpPeer> Serving(const kel_test::Peer& peer, const std::string& body) {
  return std::make_unique<kel_test::HttpPeer>(
      peer, [body](kel_test::PeerConnection& connection) { connection.Send(kel_test::OkReply(body)); });
}

std::string StatusText(ftd::FTTransferStatus status) { return std::string(1, static_cast<char>(status)); }

class DeviceHostTest : public kel_test::NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
    RecordingTable::Get().Reset();
    ASSERT_EQ(0, fc::InitFrameworkCore("KEL_FTD"));
    core_started_ = true;
    ASSERT_EQ(0, fc::ConfigureServers(nl::HTTP_SERVER_PORT, nl::SSDP_PORT, nl::UNICAST_UDP_PORT,
                                      true));
    ASSERT_EQ(0, fc::StartFrameworkCore());
    ASSERT_EQ(0, fc::InitializeUPnP(fc::INIT_CD_DISCOVERY_AND_CONTROL));
    ASSERT_EQ(0, fc::NotifyNICAdded("kel_a", kDeviceIp, kel_test::kMask));
    kel_test::CopyDescriptionFixture(folder_.path());
    std::filesystem::create_directory(downloads_.path() / "in");
  }

  void TearDown() override {
    if (core_started_) {
      StopFtd();
      TerminateFtd();
      fc::TerminateUPnP();
      fc::StopFrameworkCore();
      fc::TerminateFrameworkCore();
    }
    NetnsTest::TearDown();
  }

  std::string folder() const { return folder_.path().string(); }
  std::string download_dir() const { return (downloads_.path() / "in").string(); }
  Sender sender() { return Sender(bed().a(), kDeviceIp, nl::HTTP_SERVER_PORT); }

  int StartDevice() {
    const ftdinitcallback table = RecordingTable::Table();
    return StartFtd(&table, download_dir().c_str());
  }

  std::string Udn() {
    char* udn = nullptr;
    EXPECT_EQ(0, GetFtdUdn(&udn));
    const std::string text = udn != nullptr ? udn : "";
    std::free(udn);
    return text;
  }

  // CreateSession; the SessionID answered, empty on failure.
  std::string CreateSession(const std::string& sender_name, int64_t total_bytes) {
    const std::string reply = sender().Action(
        kControlUrl, kServiceType, "CreateSession",
        {{"SenderFriendlyName", sender_name}, {"Message", "from the test"}, {"TotalCount", "1"},
         {"TotalBytes", std::to_string(total_bytes)}});
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK"));
    return kel_test::ElementText(reply, "SessionID");
  }

  std::string ItemDescriptor(const std::string& name, const std::string& url, size_t length) {
    return Escaped("<Item><Name>" + name + "</Name><Type>text/plain</Type><Length>" +
                             std::to_string(length) + "</Length><Location><SourceURL>" + url +
                             "</SourceURL><TargetURL>" + name +
                             "</TargetURL></Location></Item>");
  }

  std::string SessionAction(const std::string& action, const std::string& session_id,
                            const std::string& descriptor = "") {
    std::vector<std::pair<std::string, std::string>> arguments = {{"SessionID", session_id}};
    if (!descriptor.empty()) arguments.push_back({"ItemDescriptor", descriptor});
    return sender().Action(kControlUrl, kServiceType, action, arguments);
  }

  bool core_started_ = false;
  kel_test::TempDir folder_;
  kel_test::TempDir downloads_;
};

// The UDN is created into the description on the first start and read from
// it on the next; the friendly name round-trips through its escaped form.
TEST_F(DeviceHostTest, TheUdnIsWrittenOnTheFirstStartAndReadBackOnTheNext) {
  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  // The port of the last sender's URL is kept for the process: 0 unless an
  // earlier test (or repetition) of this process made a transfer.
  int port_before = -1;
  ASSERT_EQ(0, GetFtdHttpPort(&port_before));
  ASSERT_EQ(0, StartDevice());
  const std::string udn = Udn();
  EXPECT_THAT(udn, ::testing::MatchesRegex("uuid:[0-9a-f-]{36}"));
  const std::string description = kel_test::ReadFileBytes(folder_.PathOf("DeviceDescription.xml"));
  EXPECT_THAT(description, HasSubstr("<UDN>" + udn + "</UDN>"));

  ASSERT_EQ(0, SetFtdName("A&B <phone>"));
  char* name = nullptr;
  EXPECT_EQ(0, GetFtdFriendlyName(&name));
  ASSERT_NE(nullptr, name);
  EXPECT_STREQ("A&B <phone>", name);
  std::free(name);
  EXPECT_THAT(kel_test::ReadFileBytes(folder_.PathOf("DeviceDescription.xml")),
              HasSubstr("<friendlyName>A&amp;B &lt;phone&gt;</friendlyName>"));

  StopFtd();
  EXPECT_EQ(nullptr, gstFtdinitcallback);
  // The port getter still answers after the stop.
  int port = 77;
  EXPECT_EQ(0, GetFtdHttpPort(&port));
  EXPECT_EQ(port_before, port);
  ASSERT_EQ(0, TerminateFtd());

  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  ASSERT_EQ(0, StartDevice());
  EXPECT_EQ(udn, Udn());
  name = nullptr;
  EXPECT_EQ(0, GetFtdFriendlyName(&name));
  ASSERT_NE(nullptr, name);
  EXPECT_STREQ("A&B <phone>", name);
  std::free(name);
}

struct DescriptionRow {
  const char* name;
  std::vector<std::string> services;  // service elements in document order
  std::string uri;
  std::string service_type;  // the FileTransport type as written
  std::string control_url, event_url;  // where MakeAbsoluteURLs puts them
};

std::string ServiceElement(const std::string& type, const std::string& control,
                           const std::string& event) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>urn:x:serviceId:" +
         std::to_string(type.size()) + "</serviceId><SCPDURL>/FileTransport/scpd.xml</SCPDURL>"
         "<controlURL>" + control + "</controlURL><eventSubURL>" + event +
         "</eventSubURL></service>";
}

std::string Description(const std::vector<std::string>& services) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><device><deviceType>" +
      std::string(kDeviceType) +
      "</deviceType><friendlyName>Phone</friendlyName><UDN></UDN><serviceList>";
  for (const std::string& service : services) xml += service;
  return xml + "</serviceList></device></root>\n";
}

// For each description the device is found, its description is served at
// the LOCATION it announces, and the FileTransport actions and subscriptions
// are served at the URLs made absolute under the description URI.
TEST_F(DeviceHostTest, ServesEachDescriptionAtTheUrlsItNames) {
  const std::string other = ServiceElement("urn:schemas-upnp-org:service:ConnectionManager:1",
                                           "cm/control", "cm/event");
  const std::string mixed_case = "urn:orlavin-com:service:fileTRANSPORT:1";
  const std::vector<DescriptionRow> rows = {
      {"relative URLs, URI ftd", {ServiceElement(kServiceType, "control", "event")}, "ftd",
       kServiceType, "/ftd/control", "/ftd/event"},
      {"URI /ftd/", {ServiceElement(kServiceType, "control", "event")}, "/ftd/", kServiceType,
       "/ftd/control", "/ftd/event"},
      {"empty URI", {ServiceElement(kServiceType, "control", "event")}, "", kServiceType,
       "/control", "/event"},
      {"type in other letter case", {ServiceElement(mixed_case, "c", "e")}, "ftd", mixed_case,
       "/ftd/c", "/ftd/e"},
      {"second service before", {other, ServiceElement(kServiceType, "control", "event")}, "ftd",
       kServiceType, "/ftd/control", "/ftd/event"},
      {"second service after", {ServiceElement(kServiceType, "/ft/control", "/ft/event"), other},
       "ftd", kServiceType, "/ft/control", "/ft/event"},
  };
  for (const DescriptionRow& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingTable::Get().Reset();
    std::ofstream(folder_.PathOf("DeviceDescription.xml")) << Description(row.services);
    ASSERT_EQ(0, InitializeFtd(folder().c_str(), row.uri.c_str()));
    ASSERT_EQ(0, StartDevice());

    const std::string location = sender().SearchLocation(nl::UNICAST_UDP_PORT, kDeviceType);
    const std::string prefix = "http://" + std::string(kDeviceIp) + ":8387";
    ASSERT_EQ(0u, location.find(prefix)) << location;
    const std::string description = sender().Get(location.substr(prefix.size()));
    EXPECT_THAT(description, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(description, HasSubstr(row.service_type));

    const std::string created = sender().Action(
        row.control_url, row.service_type, "CreateSession",
        {{"SenderFriendlyName", "S"}, {"TotalCount", "1"}, {"TotalBytes", "10"}});
    EXPECT_THAT(created, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_NE("", kel_test::ElementText(created, "SessionID"));
    EXPECT_TRUE(RecordingTable::Get().WaitForSlot(kel_test::kCreateSession));
    // A SOAPACTION type that differs in letter case is not this service's.
    std::string wrong_case = row.service_type;
    wrong_case[4] = static_cast<char>(::toupper(static_cast<unsigned char>(wrong_case[4])));
    const std::string refused = sender().Action(row.control_url, wrong_case, "CreateSession",
                                                {{"TotalCount", "1"}, {"TotalBytes", "10"}});
    EXPECT_THAT(refused, HasSubstr("HTTP/1.1 500 "));
    EXPECT_THAT(refused, HasSubstr("<errorCode>402</errorCode>"));

    std::unique_ptr<kel_test::HttpPeer> sink = Serving(bed().a(), "");
    const std::string subscribed = sender().Subscribe(row.event_url, sink->port());
    EXPECT_THAT(subscribed, HasSubstr("HTTP/1.1 200 OK"));
    EXPECT_THAT(subscribed, HasSubstr("SID: uuid:"));
    EXPECT_TRUE(sink->WaitForRequestWith("TransportStatus"));

    StopFtd();
    ASSERT_EQ(0, TerminateFtd());
  }

  // No FileTransport service: refused, and nothing to start.
  std::ofstream(folder_.PathOf("DeviceDescription.xml")) << Description({other});
  EXPECT_EQ(ftd::FTD_INVALID_DESCRIPTION, InitializeFtd(folder().c_str(), "ftd"));
}

// One real transfer, then a session whose item cannot start and that the
// sender cancels: each of the seven slots is called with the right records,
// and the session query hands out records the caller owns.
TEST_F(DeviceHostTest, ReportsEveryCallbackOfRealTransfers) {
  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  ASSERT_EQ(0, StartDevice());
  std::string payload;
  for (int i = 0; payload.size() < 200000; ++i) payload += "line " + std::to_string(i) + "\n";
  std::unique_ptr<kel_test::HttpPeer> files = Serving(bed().a(), payload);
  std::unique_ptr<kel_test::HttpPeer> sink = Serving(bed().a(), "");
  ASSERT_THAT(sender().Subscribe(kEventUrl, sink->port()), HasSubstr("HTTP/1.1 200 OK"));

  const std::string id = CreateSession("Sender &amp; Co", static_cast<int64_t>(payload.size()));
  ASSERT_NE("", id);
  ASSERT_TRUE(sink->WaitForRequestWith(id + ":READY_FOR_TRANSPORT"));
  std::vector<Report> created = RecordingTable::Get().Reports(kel_test::kCreateSession);
  ASSERT_EQ(1u, created.size());
  EXPECT_EQ(Text(id), created[0].session_id);
  EXPECT_EQ(1, created[0].total_count);
  EXPECT_EQ(static_cast<int64_t>(payload.size()), created[0].total_bytes);

  // Queried before any item: a record, and no list.
  sessioninfo* session = nullptr;
  transportitem* items = reinterpret_cast<transportitem*>(0x2);
  ASSERT_EQ(0, GetFtdSessionInfo(id.c_str(), &session, &items));
  ASSERT_NE(nullptr, session);
  EXPECT_STREQ("READY_FOR_TRANSPORT", session->status);
  EXPECT_STREQ("Sender & Co", session->friendly_name);
  EXPECT_EQ(nullptr, session->transport_description);
  EXPECT_EQ(nullptr, items);
  __FreeSessionInfo(session);

  const std::string url = "http://" + bed().a().ip() + ":" + std::to_string(files->port()) + "/a.txt";
  EXPECT_THAT(SessionAction("TransportItems", id, ItemDescriptor("a.txt", url, payload.size())),
              HasSubstr("HTTP/1.1 200 OK"));
  ASSERT_TRUE(RecordingTable::Get().WaitForSlot(kel_test::kItemFinish));
  ASSERT_TRUE(sink->WaitForRequestWith(id + ":FINISHED"));
  EXPECT_EQ(payload, kel_test::ReadFileBytes(download_dir() + "/a.txt"));

  const std::vector<Report> offered = RecordingTable::Get().Reports(kel_test::kItemRequest);
  ASSERT_EQ(1u, offered.size());
  ASSERT_EQ(1u, offered[0].items.size());
  EXPECT_EQ(Text(url), offered[0].items[0].source_url);
  EXPECT_EQ(Text("a.txt"), offered[0].items[0].target_url);
  EXPECT_EQ(static_cast<int64_t>(payload.size()), offered[0].items[0].length);
  EXPECT_EQ(Text(StatusText(ftd::READY_FOR_TRANSPORT)), offered[0].status);
  const std::vector<Report> progress = RecordingTable::Get().Reports(kel_test::kItemProgress);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(Text(StatusText(ftd::TRANSPORTING)), progress[0].status);
  const std::vector<Report> finished = RecordingTable::Get().Reports(kel_test::kItemFinish);
  ASSERT_EQ(1u, finished.size());
  ASSERT_EQ(1u, finished[0].items.size());
  EXPECT_EQ(static_cast<int64_t>(payload.size()), finished[0].items[0].download_length);
  EXPECT_EQ(Text(id), finished[0].session_id);

  int port = 0;
  EXPECT_EQ(0, GetFtdHttpPort(&port));
  EXPECT_EQ(files->port(), port);

  // Queried after the transfer: the item with its bytes, owned by the caller.
  session = nullptr;
  items = nullptr;
  ASSERT_EQ(0, GetFtdSessionInfo(id.c_str(), &session, &items));
  ASSERT_NE(nullptr, items);
  EXPECT_STREQ("a.txt", items->name);
  EXPECT_EQ(static_cast<int64_t>(payload.size()), items->download_length);
  EXPECT_EQ(nullptr, items->next);
  __FreeSessionInfo(session);
  FreeTransportItemList(items);

  EXPECT_THAT(SessionAction("CloseSession", id), HasSubstr("HTTP/1.1 200 OK"));
  const std::vector<Report> closed = RecordingTable::Get().Reports(kel_test::kSessionClose);
  ASSERT_EQ(1u, closed.size());
  EXPECT_EQ(Text(id), closed[0].session_id);
  // Closed: the query no longer finds it, and leaves the outputs alone. The
  // session leaves the table just after the answer is handed over.
  int found = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    session = reinterpret_cast<sessioninfo*>(0x1);
    items = reinterpret_cast<transportitem*>(0x2);
    found = GetFtdSessionInfo(id.c_str(), &session, &items);
    if (found != 0) break;
    __FreeSessionInfo(session);
    FreeTransportItemList(items);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(ftd::FTD_SESSION_NOT_FOUND, found);
  EXPECT_EQ(reinterpret_cast<sessioninfo*>(0x1), session);
  EXPECT_EQ(reinterpret_cast<transportitem*>(0x2), items);

  // An item from a host other than the sender's is never fetched: the error
  // slot with "not started"; then the sender cancels.
  const std::string second = CreateSession("Sender", 10);
  ASSERT_NE("", second);
  ASSERT_TRUE(sink->WaitForRequestWith(second + ":READY_FOR_TRANSPORT"));
  EXPECT_THAT(SessionAction("TransportItems", second,
                            ItemDescriptor("b.txt", "http://10.2.0.2:9/b.txt", 10)),
              HasSubstr("HTTP/1.1 200 OK"));
  ASSERT_TRUE(RecordingTable::Get().WaitForSlot(kel_test::kItemError));
  const std::vector<Report> failed = RecordingTable::Get().Reports(kel_test::kItemError);
  ASSERT_EQ(1u, failed.size());
  EXPECT_EQ(ftd::REASON_NOT_STARTED, failed[0].reason);
  EXPECT_EQ(Text(second), failed[0].session_id);
  EXPECT_EQ(Text(StatusText(ftd::ERROR)), failed[0].status);
  EXPECT_THAT(SessionAction("CancelSession", second), HasSubstr("HTTP/1.1 200 OK"));
  const std::vector<Report> cancelled = RecordingTable::Get().Reports(kel_test::kSessionCancel);
  ASSERT_EQ(1u, cancelled.size());
  EXPECT_EQ(Text(second), cancelled[0].session_id);

  for (int slot = 0; slot <= 6; ++slot) {
    EXPECT_FALSE(RecordingTable::Get().Reports(slot).empty()) << "slot " << slot;
  }
}

// StopFtd while the application's session request is still running returns
// at once; the running call finishes, and no call comes after it.
// A sender that unsubscribes and subscribes again hears the events that
// follow at once, not only the last of them with its new initial event.
TEST_F(DeviceHostTest, EventsRightAfterAResubscriptionReachTheNewSubscription) {
  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  ASSERT_EQ(0, StartDevice());
  std::unique_ptr<kel_test::HttpPeer> first = Serving(bed().a(), "");
  const std::string subscribed = sender().Subscribe(kEventUrl, first->port());
  ASSERT_THAT(subscribed, HasSubstr("HTTP/1.1 200 OK"));
  const std::string a = CreateSession("Phone", 100);
  ASSERT_TRUE(first->WaitForRequestWith(a + ":READY_FOR_TRANSPORT"));
  ASSERT_THAT(sender().Send("UNSUBSCRIBE " + std::string(kEventUrl) + " HTTP/1.1\r\nHOST: x\r\nSID: " +
                            kel_test::HeaderValue(subscribed, "SID") + "\r\n\r\n"),
              HasSubstr("HTTP/1.1 200 OK"));

  std::unique_ptr<kel_test::HttpPeer> second = Serving(bed().a(), "");
  ASSERT_THAT(sender().Subscribe(kEventUrl, second->port()), HasSubstr("HTTP/1.1 200 OK"));
  // Two events well within the half second before the new initial event.
  const std::string b = CreateSession("Phone", 100);
  EXPECT_THAT(SessionAction("CancelSession", a), HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_TRUE(second->WaitForRequestWith(b + ":READY_FOR_TRANSPORT"));
  EXPECT_TRUE(second->WaitForRequestWith(a + ":CANCELED"));
}

TEST_F(DeviceHostTest, StopWhileASlowCallbackIsInFlight) {
  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  ASSERT_EQ(0, StartDevice());
  RecordingTable::Get().HoldNext(kel_test::kCreateSession);
  std::string id;
  std::thread create([&] { id = CreateSession("Slow", 10); });
  ASSERT_TRUE(RecordingTable::Get().WaitUntilHolding());
  StopFtd();
  EXPECT_TRUE(RecordingTable::Get().Holding());
  EXPECT_EQ(nullptr, gstFtdinitcallback);
  EXPECT_EQ(nullptr, filetransfer_request_listner);
  RecordingTable::Get().Release();
  create.join();
  EXPECT_NE("", id);
  ASSERT_TRUE(RecordingTable::Get().WaitReturned(kel_test::kCreateSession, 1));
  // The device is gone from control: nothing reaches the application.
  EXPECT_THAT(sender().Action(kControlUrl, kServiceType, "CreateSession",
                              {{"TotalCount", "1"}, {"TotalBytes", "10"}}),
              Not(HasSubstr("<SessionID>")));
  EXPECT_EQ(1u, RecordingTable::Get().Reports().size());
}

// StopFtd while a download is running: the download ends, and at most the
// one report that was already under way reaches the application after it.
TEST_F(DeviceHostTest, StopDuringATransfer) {
  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  ASSERT_EQ(0, StartDevice());
  // 1 MB paced at 10 KB every 10 ms: about a second, one report per percent.
  constexpr size_t kLength = 1000000, kPiece = 10000;
  kel_test::HttpPeer files(bed().a(), [&](kel_test::PeerConnection& connection) {
    if (!connection.Send("HTTP/1.1 200 OK\r\nCONTENT-LENGTH: " + std::to_string(kLength) +
                         "\r\n\r\n")) {
      return;
    }
    for (size_t sent = 0; sent < kLength; sent += kPiece) {
      if (!connection.Send(std::string(kPiece, 'x'))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::unique_ptr<kel_test::HttpPeer> sink = Serving(bed().a(), "");
  ASSERT_THAT(sender().Subscribe(kEventUrl, sink->port()), HasSubstr("HTTP/1.1 200 OK"));
  const std::string id = CreateSession("Sender", static_cast<int64_t>(kLength));
  ASSERT_NE("", id);
  ASSERT_TRUE(sink->WaitForRequestWith(id + ":READY_FOR_TRANSPORT"));
  const std::string url = "http://" + bed().a().ip() + ":" + std::to_string(files.port()) + "/big";
  ASSERT_THAT(SessionAction("TransportItems", id, ItemDescriptor("big.bin", url, kLength)),
              HasSubstr("HTTP/1.1 200 OK"));
  // Progress under way: the start's report and at least one percentage.
  ASSERT_TRUE(RecordingTable::Get().WaitFor([](const std::vector<Report>& reports) {
    int progress = 0;
    for (const Report& report : reports) progress += report.slot == kel_test::kItemProgress;
    return progress >= 2;
  }));
  StopFtd();
  const size_t at_stop = RecordingTable::Get().Reports().size();
  const auto grown = [&](const std::vector<Report>& reports) {
    return reports.size() > at_stop + 1;
  };
  EXPECT_FALSE(RecordingTable::Get().WaitFor(grown, std::chrono::milliseconds(500)));
  EXPECT_TRUE(RecordingTable::Get().Reports(kel_test::kItemFinish).empty());
  // The unfinished file does not stay.
  EXPECT_FALSE(std::filesystem::exists(download_dir() + "/big.bin"));
  EXPECT_TRUE(files.WaitScriptsDone(1));
}

// The application stops the device from inside its own session request,
// on the thread that delivers it: the stop returns there, and the request's
// sender still gets its answer.
TEST_F(DeviceHostTest, StopFromInsideACallback) {
  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  ASSERT_EQ(0, StartDevice());
  std::atomic<bool> stopped{false};
  RecordingTable::Get().RunInNext(kel_test::kCreateSession, [&] {
    StopFtd();
    stopped = true;
  });
  EXPECT_NE("", CreateSession("Inside", 10));
  ASSERT_TRUE(RecordingTable::Get().WaitReturned(kel_test::kCreateSession, 1));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(nullptr, gstFtdinitcallback);
  EXPECT_THAT(sender().Action(kControlUrl, kServiceType, "CreateSession",
                              {{"TotalCount", "1"}, {"TotalBytes", "10"}}),
              Not(HasSubstr("<SessionID>")));
  // Started again from the application's own thread.
  ASSERT_EQ(0, StartDevice());
  EXPECT_NE("", CreateSession("Again", 10));
}

// Start, stop and start again; a second start while started is refused; a
// start that control refuses leaves nothing registered, so the next works;
// terminating a started device stops it first.
TEST_F(DeviceHostTest, StartsAgainAfterAStopAndAfterAFailedStart) {
  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  ASSERT_EQ(0, StartDevice());
  const std::string udn = Udn();
  ftdinitcallback* table = gstFtdinitcallback;
  EXPECT_EQ(1, StartDevice());
  EXPECT_EQ(table, gstFtdinitcallback);
  StopFtd();
  ASSERT_EQ(0, StartDevice());
  EXPECT_EQ(udn, Udn());
  EXPECT_THAT(sender().Action(kControlUrl, kServiceType, "CreateSession",
                              {{"TotalCount", "1"}, {"TotalBytes", "10"}}),
              HasSubstr("<SessionID>"));
  StopFtd();

  // The control URL is taken: control refuses it, the start fails whole.
  ASSERT_TRUE(kel_upnp::cd_control::AddActionRequestHandler(
      "uuid:other", kControlUrl, kServiceType,
      [](const std::string&, const std::string&,
         const std::vector<boost::shared_ptr<kel_upnp::cd_control::StrArgument>>&,
         boost::shared_ptr<kel_upnp::cd_control::stCpDeviceDetails>, const std::string&,
         const int& action_id) {
        kel_upnp::cd_control::SendActionResponse(200, "", "", action_id);
      }));
  EXPECT_EQ(ftd::FTD_CONTROL_REGISTRATION_FAILED, StartDevice());
  EXPECT_EQ(nullptr, gstFtdinitcallback);
  EXPECT_EQ(nullptr, filetransfer_request_listner);
  ASSERT_TRUE(kel_upnp::cd_control::RemoveActionRequestHandler(kControlUrl));
  ASSERT_EQ(0, StartDevice());
  EXPECT_THAT(sender().Action(kControlUrl, kServiceType, "CreateSession",
                              {{"TotalCount", "1"}, {"TotalBytes", "10"}}),
              HasSubstr("<SessionID>"));

  EXPECT_EQ(1, InitializeFtd(folder().c_str(), "ftd"));
  EXPECT_EQ(0, TerminateFtd());
  EXPECT_EQ(nullptr, ftd_service);
  EXPECT_EQ(nullptr, gstFtdinitcallback);
  EXPECT_THAT(sender().Get("/ftd/"), Not(HasSubstr("HTTP/1.1 200 OK")));
}

}  // namespace
