// The device end to end, as a user runs it: scripts/run-device.sh starts the
// Java host program, which loads the library through the Java binding and
// serves on the test's namespace. A sender of the test's own in peer A's
// namespace (10.1.0.2, over a veth link to the device's 10.1.0.1) finds the
// device, reads its description, subscribes, opens a session and offers files
// from its own HTTP server; a GUPnP 1.6 control point does the same from
// Python. The host's output shows what reached Java.
#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_process.h"
#include "tests/support/host_features.h"
#include "tests/support/http_peer.h"
#include "tests/support/net_test_bed.h"
#include "tests/support/peer_sender.h"
#include "tests/support/temp_dir.h"
#include "utils/xml_escape.h"

namespace {

using kel_test::HostProcess;
using kel_test::HttpPeer;
using kel_test::PeerConnection;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives a running device host from a peer's network namespace and checks three views of each
// session: the replies the sender gets, the events it hears and the lines the host prints. The
// fixture listens for announcements, starts the host, finds it by SSDP, takes the control and
// event paths from its description and subscribes an EventSink. Only then can a test send actions,
// since the control path comes from that description. FileServer supplies the offered files, and
// the stored copies are compared with the originals. Each test ends in StopHost, which also looks
// for JNI and sanitizer findings in the output.
constexpr const char* kDeviceType = "urn:orlavin-com:device:FileTransferServer:1";
constexpr const char* kServiceType = "urn:orlavin-com:service:FileTransport:1";
constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr const char* kDeviceIp = "10.1.0.1";

// The JVM's start-up and the first announcement; then each step of a session.
constexpr std::chrono::seconds kStartLimit(60);
// Bounds a single wait, not a whole test: each WaitLine that is given it starts with the full 20
// seconds.
constexpr std::chrono::seconds kStepLimit(20);
// Ctrl-C to the end of the process. A sanitizer's runtime (preloaded into the
// VM) makes the VM's own exit several seconds slower on a loaded machine.
constexpr std::chrono::seconds kShutdownLimit(sizeof(KEL_HOST_PRELOAD) > 1 ? 15 : 5);

// Returns what follows the first blank line of an HTTP message. A message without that blank line
// gives an empty string, so later element lookups work on no text instead of on headers.
std::string Body(const std::string& message) {
  const std::size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}

// Holds the parts the sender needs to connect and ask. The path keeps its leading slash, so it can
// go into a request line as it is.
struct Url {
  std::string host;
  int port = 0;
  std::string path;
};

bool ParseUrl(const std::string& url, Url* out) {
  const std::string scheme = "http://";
  if (url.rfind(scheme, 0) != 0) return false;
  const std::size_t colon = url.find(':', scheme.size());
  const std::size_t slash = url.find('/', scheme.size());
  if (colon == std::string::npos || slash == std::string::npos || colon > slash) return false;
  out->host = url.substr(scheme.size(), colon - scheme.size());
  out->port = std::stoi(url.substr(colon + 1, slash - colon - 1));
  out->path = url.substr(slash);
  return true;
}

// Bytes that no two items share, so a mixed-up file shows.
std::string Content(std::size_t size, uint32_t seed) {
  std::string data(size, '\0');
  for (char& c : data) {
    // The unsigned arithmetic wraps at 32 bits, which is well defined, and the same seed gives the
    // same bytes on each run. The byte is taken from the top of the state because the low bits of
    // such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return data;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string, so
// a missing download shows up as a failed comparison.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Serves the given files by path, with their length: whole, or for a file
// held, the first half until Release().
class FileServer {
 public:
  FileServer(const kel_test::Peer& peer, std::map<std::string, std::string> files,
             std::set<std::string> held = {})
      : files_(std::move(files)), held_(std::move(held)),
        http_(peer, [this](PeerConnection& connection) { Serve(connection); }), ip_(peer.ip()) {}
  ~FileServer() { Release(); }

  std::string UrlOf(const std::string& path) const {
    return "http://" + ip_ + ":" + std::to_string(http_.port()) + path;
  }
  int port() const { return http_.port(); }
  std::vector<std::string> Requests() const { return http_.Requests(); }
  bool WaitForRequestWith(const std::string& fragment) { return http_.WaitForRequestWith(fragment); }

  // The held files' second halves go out.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    release_.notify_all();
  }

 private:
  void Serve(PeerConnection& connection) {
    const std::string& request = connection.request();
    const std::size_t space = request.find(' ');
    const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    const auto file = files_.find(path);
    if (file == files_.end()) {
      connection.Send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (held_.count(path) == 0) {
      connection.Send(kel_test::OkReply(file->second));
      return;
    }
    const std::string reply = kel_test::OkReply(file->second);
    const std::size_t half = reply.size() - file->second.size() / 2;
    connection.Send(reply.substr(0, half));
    {
      std::unique_lock<std::mutex> lock(mutex_);
      release_.wait_for(lock, kStepLimit, [this] { return released_; });
    }
    connection.Send(reply.substr(half));
  }

  const std::map<std::string, std::string> files_;
  const std::set<std::string> held_;
  std::mutex mutex_;
  std::condition_variable release_;
  bool released_ = false;
  HttpPeer http_;
  const std::string ip_;
};

// Takes the device's NOTIFY requests and keeps their "TransportStatus" values.
class EventSink {
 public:
  // Answers each request with a plain OK and lets HttpPeer keep the request. The statuses are
  // worked out later from that record, so the handler needs no state of its own.
  explicit EventSink(const kel_test::Peer& peer)
      : http_(peer, [](PeerConnection& connection) { connection.Send(kel_test::OkReply()); }) {}

  int port() const { return http_.port(); }

  // Rebuilds the list from the recorded requests on each call, in the order they were recorded.
  // Requests other than NOTIFY are passed over.
  std::vector<std::string> Values() const {
    std::vector<std::string> values;
    for (const std::string& request : http_.Requests()) {
      if (request.rfind("NOTIFY ", 0) != 0) continue;
      const std::string body = Body(request);
      // An empty status arrives as a self-closing element and is kept as an empty value, so it
      // still takes its place in the sequence.
      values.push_back(body.find("<TransportStatus/>") != std::string::npos ? ""
                                                                            : kel_test::ElementText(body, "TransportStatus"));
    }
    return values;
  }

  // Waits until the values so far hold `value` `times` times.
  bool WaitValue(const std::string& value, std::size_t times = 1) {
    for (;;) {
      // The count is read before the values. A request that lands between the two reads makes the
      // wait below return at once and the values are looked at again; with the order reversed,
      // that request could be missed until another one came.
      const std::size_t requests = http_.Requests().size();
      const std::vector<std::string> values = Values();
      if (static_cast<std::size_t>(std::count(values.begin(), values.end(), value)) >= times) return true;
      // Waits for one request more than was seen, then checks again. When none comes the answer is
      // false, so the limit applies to each new request and not to the whole wait.
      if (!http_.WaitRequests(requests + 1)) return false;
    }
  }

  std::vector<std::string> Requests() const { return http_.Requests(); }

 private:
  HttpPeer http_;
};

class DeviceHostTest : public kel_test::NetnsTest {
 protected:
  // Runs scripts/run-device.sh on this build, with the folders of this test.
  // The library's log stays on standard error, with the host's lines, unless
  // `log` names its file (kept below `log_limit` bytes).
  void StartHost(const std::vector<std::string>& options, const std::string& java_options = "",
                 const std::string& log = "", std::uint64_t log_limit = 0) {
    std::vector<std::string> argv = {KEL_RUN_DEVICE_SCRIPT, "--download-dir", download_dir(),
                                     "--desc-dir", desc_dir()};
    argv.insert(argv.end(), options.begin(), options.end());
    std::vector<std::string> environment = {
        "KEL_DEVICE_NO_BUILD=1", "KEL_DEVICE_LOG=" + log,
        "KEL_DEVICE_LOG_LIMIT=" + (log_limit > 0 ? std::to_string(log_limit) : std::string()),
        std::string("KEL_DEVICE_BUILD_DIR=") + KEL_DEVICE_BUILD_DIR,
        "KEL_JAVA_OPTIONS=-Xcheck:jni -Xmx128m -Dkel.host.pollMillis=200 " + java_options};
    if (KEL_HOST_PRELOAD[0] != '\0') {
      // The library carries the sanitizer, the java launcher does not (and
      // the shell of the script must not get it).
      environment.push_back(std::string("KEL_JAVA_PRELOAD=") + KEL_HOST_PRELOAD);
      // The VM takes its own faults (null checks, safepoints) and signals.
      environment.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:allow_user_segv_handler=1:"
                            "halt_on_error=1:abort_on_error=1");
      environment.push_back(std::string("LSAN_OPTIONS=suppressions=") + KEL_HOST_LSAN_SUPPRESSIONS);
      environment.push_back(std::string("TSAN_OPTIONS=report_signal_unsafe=0:halt_on_error=1:suppressions=") +
                            KEL_HOST_TSAN_SUPPRESSIONS);
    }
    host_ = std::make_unique<HostProcess>(argv, environment);
    ASSERT_TRUE(host_->started()) << "cannot run " << KEL_RUN_DEVICE_SCRIPT;
  }

  // Interrupts the host as Ctrl-C does and checks that it stops in time.
  void StopHost() {
    // The clock starts after the interrupt is sent, so took covers the shutdown alone and not the
    // session before it.
    host_->Interrupt();
    int status = 0;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(host_->WaitExit(kShutdownLimit, &status)) << host_->Output();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    // The process has already ended here; this checks that it announced a finished shutdown rather
    // than just going away. The exit status is printed for information and not compared with a
    // value.
    EXPECT_TRUE(host_->WaitLine("device stopped", kStepLimit)) << host_->Output();
    ExpectNoFindings();
    std::cout << "host stopped " << took.count() << " ms after Ctrl-C, status " << status << "\n";
  }

  // Neither the VM's JNI checks nor a sanitizer found anything in the host
  // (in its output, or in `log`, where its standard error went).
  void ExpectNoFindings(const std::string& log = "") {
    for (const char* finding : {"WARNING in native method", "WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                                "ERROR: LeakSanitizer", "runtime error:"}) {
      EXPECT_TRUE(host_->Lines(finding).empty()) << host_->Output();
      EXPECT_EQ(std::string::npos, log.find(finding)) << log;
    }
  }

  // Every item shown failed is the one named `name`.
  void ExpectOnlyFailed(const std::string& name) {
    const std::vector<std::string> failed = host_->Lines(" failed after ");
    EXPECT_EQ(failed.size(), 1u) << host_->Output();
    for (const std::string& line : failed) EXPECT_THAT(line, HasSubstr("  item \"" + name + "\" failed after "));
  }

  // No progress line for the item `name` of session `id` comes after the line
  // holding `final_report` (the item's stored or failed line).
  void ExpectNothingAfter(const std::string& id, const std::string& name, const std::string& final_report) {
    std::istringstream lines(host_->Output());
    bool ended = false;
    for (std::string line; std::getline(lines, line);) {
      if (ended) {
        EXPECT_EQ(std::string::npos, line.find("onTransferItemProgressReceived session " + id + " \"" + name + "\""))
            << "after " << final_report << ":\n" << host_->Output();
      }
      ended = ended || line.find(final_report) != std::string::npos;
    }
    EXPECT_TRUE(ended) << final_report << " never came:\n" << host_->Output();
  }

  // Waits for the device's alive announcement in peer A, then searches for
  // it and returns the LOCATION of the reply.
  std::string Discover() {
    std::string location;
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    kel_test::Datagram datagram;
    bool alive = false;
    // Also ends when the host is no longer running, so a failed start is reported at once rather
    // than after the 60 seconds of kStartLimit.
    while (!alive && host_->running() && std::chrono::steady_clock::now() < deadline) {
      // Half-second waits let the loop look at the host and the deadline regularly even when the
      // network is silent.
      if (!announcements_->Receive(&datagram, std::chrono::milliseconds(500))) continue;
      // A device announces itself under several NT values, and other messages reach the group too.
      // Only an alive message for this exact device type counts.
      alive = datagram.data.rfind("NOTIFY * HTTP/1.1", 0) == 0 &&
              kel_test::HeaderValue(datagram.data, "NTS") == "ssdp:alive" && kel_test::HeaderValue(datagram.data, "NT") == kDeviceType;
    }
    // Reported with EXPECT and a manual return because gtest's fatal assertions need a void
    // function. The empty string tells the caller that discovery failed.
    EXPECT_TRUE(alive) << "no alive announcement of the device; host said:\n" << host_->Output();
    if (!alive) return "";
    EXPECT_THAT(kel_test::HeaderValue(datagram.data, "LOCATION"), StartsWith(std::string("http://") + kDeviceIp + ":"));

    // The search goes out from a socket of its own, since replies to M-SEARCH come back by unicast
    // to the sending port and not to the multicast group.
    std::unique_ptr<kel_test::UdpSocket> searcher = bed().a().OpenUdp();
    EXPECT_TRUE(searcher->SendTo(kSsdpGroup, 1900,
                                 std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                                             "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ") +
                                     kDeviceType + "\r\n\r\n"));
    kel_test::Datagram reply;
    // Replies for a different search target are skipped. Each receive has the whole step limit,
    // and the first silent one ends the loop with location still empty.
    while (searcher->Receive(&reply, kStepLimit)) {
      if (reply.data.rfind("HTTP/1.1 200 OK", 0) == 0 && kel_test::HeaderValue(reply.data, "ST") == kDeviceType) {
        location = kel_test::HeaderValue(reply.data, "LOCATION");
        break;
      }
    }
    EXPECT_FALSE(location.empty()) << "no search reply; host said:\n" << host_->Output();
    return location;
  }

  // The sender's first steps: finds the device, reads its description for
  // the FileTransport service's control and event URLs, and subscribes sink
  // to its events.
  void OpenDevice(const EventSink& sink) {
    const std::string location = Discover();
    ASSERT_FALSE(location.empty());
    Url where;
    ASSERT_TRUE(ParseUrl(location, &where)) << location;
    // Connects to the address the device gave in its reply, not to a fixed port, so a wrong
    // LOCATION would fail here.
    sender_ = std::make_unique<kel_test::Sender>(bed().a(), where.host, where.port);
    const std::string reply = sender_->Get(where.path);
    ASSERT_THAT(reply, StartsWith("HTTP/1.1 200 OK")) << reply;
    const std::string description = Body(reply);
    EXPECT_EQ(kDeviceType, kel_test::ElementText(description, "deviceType"));
    // The lookups below start at this service's type, so the first controlURL and eventSubURL
    // found are the ones behind it and not those of a service listed earlier.
    const std::size_t service = description.find(std::string("<serviceType>") + kServiceType);
    ASSERT_NE(std::string::npos, service) << description;
    control_path_ = kel_test::ElementText(description.substr(service), "controlURL");
    const std::string event_path = kel_test::ElementText(description.substr(service), "eventSubURL");
    // Both must be absolute paths, because they are sent as request targets to the host and port
    // already taken from LOCATION.
    ASSERT_THAT(control_path_, StartsWith("/"));
    ASSERT_THAT(event_path, StartsWith("/"));
    // Subscribing comes last in this helper but before the test's first action, so no status
    // change of a session can go unheard.
    const std::string subscribed = sender_->Subscribe(event_path, sink.port());
    EXPECT_THAT(subscribed, StartsWith("HTTP/1.1 200 OK")) << subscribed;
    EXPECT_THAT(kel_test::HeaderValue(subscribed, "SID"), StartsWith("uuid:")) << subscribed;
  }

  // One FileTransport action, its argument values escaped; the reply.
  std::string Action(const std::string& action,
                     const std::vector<std::pair<std::string, std::string>>& arguments) {
    // Escaping here keeps callers simple: they pass ItemDescriptors as plain XML, and it travels
    // as text inside its argument element instead of becoming part of the SOAP tree.
    std::vector<std::pair<std::string, std::string>> escaped;
    for (const auto& argument : arguments) {
      std::string value;
      kel_upnp::utils::XmlEscapeValue(argument.second, value);
      escaped.emplace_back(argument.first, value);
    }
    return sender_->Action(control_path_, kServiceType, action, escaped);
  }

  // One item's descriptor, with the source and target the sender gives.
  static std::string ItemXml(const std::string& name, const std::string& type, std::size_t length,
                             const std::string& url) {
    return "<Item><Name>" + name + "</Name><Type>" + type + "</Type><Length>" + std::to_string(length) +
           "</Length><Location><SourceURL>" + url + "</SourceURL><TargetURL>" + name +
           "</TargetURL></Location></Item>";
  }

  std::string CreateSession(int count, uint64_t bytes, const std::string& sender = "Test sender") {
    const std::string reply =
        Action("CreateSession", {{"SenderFriendlyName", sender}, {"Message", "two files"},
                                 {"TransportDescription", "end to end"},
                                 {"TotalCount", std::to_string(count)}, {"TotalBytes", std::to_string(bytes)}});
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK")) << reply;
    const std::string id = kel_test::ElementText(Body(reply), "SessionID");
    EXPECT_FALSE(id.empty()) << reply;
    return id;
  }

  std::string download_dir() const { return dirs_.PathOf("received"); }
  std::string desc_dir() const { return dirs_.PathOf("description"); }

  void SetUp() override {
    kel_test::NetnsTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before the network is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Opened before the host starts, so its first announcement is heard.
    announcements_ = bed().a().OpenMulticastReceiver(kSsdpGroup, 1900);
    ASSERT_TRUE(announcements_ != nullptr);
  }
  void TearDown() override {
    // The host goes before the namespaces and links it is serving on. This also ends it when a
    // test stopped early and never reached StopHost.
    host_.reset();
    kel_test::NetnsTest::TearDown();
  }

  // Declared first and so destroyed last: the folders outlive the host process that writes into
  // them.
  kel_test::TempDir dirs_;
  std::unique_ptr<kel_test::UdpSocket> announcements_;
  std::unique_ptr<HostProcess> host_;
  std::unique_ptr<kel_test::Sender> sender_;
  // Empty until OpenDevice has read the description, so Action may only be called after it.
  std::string control_path_;
};

TEST_F(DeviceHostTest, SenderGetsItsFilesStoredAndHearsTheStatus) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  const std::string photo = Content(300000, 7);
  const std::string notes = "first line\nsecond line\n";
  FileServer files(bed().a(), {{"/media/photo.jpg", photo}, {"/media/notes", notes}});
  EventSink events(bed().a());
  // Default interfaces: every one that is up with IPv4, loopback left out.
  ASSERT_NO_FATAL_FAILURE(StartHost({"--accept", "auto", "--name", "End to end"}));

  ASSERT_NO_FATAL_FAILURE(OpenDevice(events));
  EXPECT_TRUE(host_->WaitLine("interface kel_a 10.1.0.1/255.255.255.0 added (0)", kStepLimit));
  EXPECT_TRUE(host_->WaitLine("interface kel_b 10.2.0.1/255.255.255.0 added (0)", kStepLimit));
  EXPECT_TRUE(host_->Lines("interface lo ").empty()) << host_->Output();
  EXPECT_TRUE(host_->WaitLine("device \"End to end\" (0), uuid:", kStepLimit)) << host_->Output();
  // No item fetched yet: no port to show, and no failure either.
  EXPECT_TRUE(host_->WaitLine("no sender has connected yet", kStepLimit)) << host_->Output();
  EXPECT_TRUE(host_->Lines("getFTDHTTPPort: 1").empty()) << host_->Output();

  const std::string id = CreateSession(2, photo.size() + notes.size());
  ASSERT_FALSE(id.empty());
  // 300023 bytes, as a person reads them.
  EXPECT_TRUE(host_->WaitLine("onCreateSessionReceived session " + id +
                                  " from \"Test sender\": 2 item(s), 293.0 KiB: accepted (auto)",
                              kStepLimit))
      << host_->Output();
  ASSERT_TRUE(events.WaitValue(id + ":READY_FOR_TRANSPORT")) << ::testing::PrintToString(events.Values());

  const std::string items =
      "<Item><Name>photo.jpg</Name><Type>image/jpeg</Type><Length>" + std::to_string(photo.size()) +
      "</Length><Location><SourceURL>" + files.UrlOf("/media/photo.jpg") +
      "</SourceURL><TargetURL>photo.jpg</TargetURL></Location></Item><Item><Name>notes</Name><Type>text/plain"
      "</Type><Length>" + std::to_string(notes.size()) + "</Length><Location><SourceURL>" +
      files.UrlOf("/media/notes") + "</SourceURL><TargetURL>notes</TargetURL></Location></Item>";
  const std::string reply = Action("TransportItems", {{"SessionID", id}, {"ItemDescriptors", items}});
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(host_->WaitLine("onTransferItemRequestReceived session " + id, kStepLimit)) << host_->Output();
  EXPECT_TRUE(host_->WaitLine("  item \"photo.jpg\" (image/jpeg, 293.0 KiB) from " +
                                  files.UrlOf("/media/photo.jpg"),
                              kStepLimit))
      << host_->Output();
  EXPECT_TRUE(host_->WaitLine("  item \"notes\" (text/plain, 23 bytes) from ", kStepLimit)) << host_->Output();
  EXPECT_TRUE(host_->WaitLine("onTransferItemProgressReceived session " + id + " \"photo.jpg\" [", kStepLimit))
      << host_->Output();

  // Both files land in the download folder, byte for byte, where Java was told.
  const std::filesystem::path stored_photo = std::filesystem::path(download_dir()) / "photo.jpg";
  const std::filesystem::path stored_notes = std::filesystem::path(download_dir()) / "notes.dat";
  EXPECT_TRUE(host_->WaitLine("  file stored at " + stored_photo.string() + " (293.0 KiB)", kStepLimit))
      << host_->Output();
  EXPECT_TRUE(host_->WaitLine("  file stored at " + stored_notes.string() + " (23 bytes)", kStepLimit))
      << host_->Output();
  EXPECT_TRUE(host_->WaitLine("onTransferItemFinishedReceived session " + id, kStepLimit));
  EXPECT_TRUE(ReadFile(stored_photo) == photo) << "photo.jpg differs";
  EXPECT_EQ(notes, ReadFile(stored_notes));
  for (const std::string& request : files.Requests()) {
    EXPECT_EQ("DLNA-Host", kel_test::HeaderValue(request, "User-Agent")) << request;
  }
  // The port of the sender's server the items came from.
  EXPECT_TRUE(host_->WaitLine("getFTDHTTPPort: 0, sender's HTTP port " + std::to_string(files.port()),
                              kStepLimit))
      << host_->Output();

  EXPECT_TRUE(events.WaitValue(id + ":TRANSPORTING"));
  // Each item's FINISHED is followed by READY_FOR_TRANSPORT, after the first.
  EXPECT_TRUE(events.WaitValue(id + ":FINISHED", 2)) << ::testing::PrintToString(events.Values());
  EXPECT_TRUE(events.WaitValue(id + ":READY_FOR_TRANSPORT", 3)) << ::testing::PrintToString(events.Values());
  const std::string closed = Action("CloseSession", {{"SessionID", id}});
  EXPECT_THAT(closed, StartsWith("HTTP/1.1 200 OK")) << closed;
  EXPECT_TRUE(host_->WaitLine("onCloseSessionReceived session " + id + " from \"Test sender\"", kStepLimit))
      << host_->Output();
  // Every report of the session has come: none drew an item after its end.
  ExpectNothingAfter(id, "photo.jpg", "  file stored at " + stored_photo.string());
  ExpectNothingAfter(id, "notes", "  file stored at " + stored_notes.string());
  // Every event of the session came in order.
  std::vector<std::string> ours;
  for (const std::string& value : events.Values()) {
    if (value.rfind(id + ":", 0) == 0) ours.push_back(value.substr(id.size() + 1));
  }
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ("READY_FOR_TRANSPORT", ours.front());
  EXPECT_THAT(ours, ::testing::Contains("TRANSPORTING"));
  EXPECT_THAT(ours, ::testing::Contains("FINISHED"));

  ASSERT_NO_FATAL_FAILURE(StopHost());
  // The device said goodbye on its way out.
  kel_test::Datagram datagram;
  bool byebye = false;
  while (!byebye && announcements_->Receive(&datagram, std::chrono::seconds(2))) {
    byebye = kel_test::HeaderValue(datagram.data, "NTS") == "ssdp:byebye";
  }
  EXPECT_TRUE(byebye);
}

TEST_F(DeviceHostTest, RefusedSessionIsCanceledAndTheDescriptionFolderIsKept) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  EventSink events(bed().a());
  ASSERT_NO_FATAL_FAILURE(StartHost({"--iface", "kel_a", "--accept", "deny"}));
  ASSERT_NO_FATAL_FAILURE(OpenDevice(events));
  EXPECT_TRUE(host_->WaitLine("description folder " + desc_dir() + " made from", kStepLimit));
  EXPECT_TRUE(host_->Lines("interface kel_b").empty()) << host_->Output();
  std::string device_line;
  ASSERT_TRUE(host_->WaitLine("device \"", kStepLimit, &device_line));
  const std::size_t udn_at = device_line.find("uuid:");
  ASSERT_NE(std::string::npos, udn_at) << device_line;
  const std::string udn = device_line.substr(udn_at, device_line.find(" (", udn_at) - udn_at);

  const std::string id = CreateSession(1, 10);
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(host_->WaitLine("onCreateSessionReceived session " + id +
                                  " from \"Test sender\": 1 item(s), 10 bytes: refused (deny)",
                              kStepLimit))
      << host_->Output();
  EXPECT_TRUE(events.WaitValue(id + ":CANCELED")) << ::testing::PrintToString(events.Values());
  ASSERT_NO_FATAL_FAILURE(StopHost());

  // A second run uses the folder as the first left it: same device.
  host_.reset();
  ASSERT_NO_FATAL_FAILURE(StartHost({"--iface", "kel_a", "--accept", "deny"}));
  ASSERT_TRUE(host_->WaitLine("device \"", kStartLimit, &device_line)) << host_->Output();
  EXPECT_THAT(device_line, HasSubstr(udn));
  EXPECT_TRUE(host_->Lines("description folder").empty()) << host_->Output();
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

// A port of the peer where nothing listens.
int ClosedPort(const kel_test::Peer& peer) {
  // The socket is made through the peer, so the port is chosen in the peer's namespace, where the
  // device will try to connect.
  const int fd = peer.Socket(AF_INET, SOCK_STREAM);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, peer.ip().c_str(), &address.sin_addr);
  socklen_t length = sizeof address;
  int port = 0;
  // The address was zeroed, so bind asks for port 0 and the kernel picks a free one; getsockname
  // tells which. The socket never listens and is closed before the return, so a connection to that
  // port is refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  // Still 0 when bind or getsockname failed, which the caller takes as a failure.
  return port;
}

TEST_F(DeviceHostTest, FailedDownloadAndCanceledSessionReachJava) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  EventSink events(bed().a());
  ASSERT_NO_FATAL_FAILURE(StartHost({"--iface", "kel_a", "--accept", "auto"}));
  ASSERT_NO_FATAL_FAILURE(OpenDevice(events));
  const std::string id = CreateSession(1, 100);
  ASSERT_TRUE(events.WaitValue(id + ":READY_FOR_TRANSPORT"));

  const int port = ClosedPort(bed().a());
  ASSERT_NE(0, port);
  const std::string items = "<Item><Name>gone.bin</Name><Type>application/octet-stream</Type><Length>100"
                            "</Length><Location><SourceURL>http://" + bed().a().ip() + ":" +
                            std::to_string(port) + "/gone.bin</SourceURL><TargetURL>gone.bin</TargetURL>"
                            "</Location></Item>";
  const std::string reply = Action("TransportItems", {{"SessionID", id}, {"ItemDescriptors", items}});
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(host_->WaitLine("onTransferItemErrorReceived session " + id, kStepLimit)) << host_->Output();
  EXPECT_TRUE(host_->WaitLine("  item \"gone.bin\" failed after 0 bytes of 100 bytes, from http://", kStepLimit))
      << host_->Output();
  EXPECT_TRUE(events.WaitValue(id + ":ERROR")) << ::testing::PrintToString(events.Values());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(download_dir()) / "gone.bin"));

  const std::string canceled = Action("CancelSession", {{"SessionID", id}});
  EXPECT_THAT(canceled, StartsWith("HTTP/1.1 200 OK")) << canceled;
  EXPECT_TRUE(host_->WaitLine("onCancelSessionReceived session " + id, kStepLimit)) << host_->Output();
  EXPECT_TRUE(host_->WaitLine("by the sender", kStepLimit)) << host_->Output();
  EXPECT_TRUE(events.WaitValue(id + ":CANCELED"));
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

TEST_F(DeviceHostTest, AskedSessionsWaitForTheAnswerAndTimeOutRefused) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  EventSink events(bed().a());
  ASSERT_NO_FATAL_FAILURE(
      StartHost({"--iface", "kel_a", "--accept", "ask"}, "-Dkel.host.askTimeoutMillis=1500"));
  ASSERT_NO_FATAL_FAILURE(OpenDevice(events));

  // The question names the sender and gives the size as a person reads it.
  const std::string answered = CreateSession(1, 76751872);
  ASSERT_TRUE(host_->WaitLine("Accept session " + answered + " from \"Test sender\": 1 item(s), 73.2 MiB? [y/N, 1 s]",
                              kStepLimit))
      << host_->Output();
  ASSERT_TRUE(host_->Write("yes\n"));
  EXPECT_TRUE(host_->WaitLine("session " + answered + " from \"Test sender\": 1 item(s), 73.2 MiB: accepted (ask)",
                              kStepLimit))
      << host_->Output();
  EXPECT_TRUE(events.WaitValue(answered + ":READY_FOR_TRANSPORT"));

  // A name cannot act on the terminal: a carriage return and an escape
  // sequence that would rewrite the question are shown, not obeyed.
  const std::string unanswered = CreateSession(2, 20, "Evil\r\x1b[2Kname");
  EXPECT_TRUE(host_->WaitLine("no answer in time: refused", kStepLimit)) << host_->Output();
  EXPECT_TRUE(host_->WaitLine("session " + unanswered + " from \"Evil\\r\\x1b[2Kname\": 2 item(s), 20 bytes: refused (ask)",
                              kStepLimit))
      << host_->Output();
  EXPECT_EQ(std::string::npos, host_->Output().find('\x1b')) << host_->Output();
  EXPECT_TRUE(host_->Lines("76751872").empty()) << "raw byte counts shown:\n" << host_->Output();
  EXPECT_TRUE(events.WaitValue(unanswered + ":CANCELED"));
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

// Items of one session end apart: the one that finished is the only one shown
// stored, the one that failed the only one shown failed, and nothing is drawn
// for an item after its end.
TEST_F(DeviceHostTest, EachItemIsReportedStoredOrFailedByItsOwnReport) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  const std::string small = Content(20000, 3);
  const std::string big = Content(400000, 5);
  FileServer files(bed().a(), {{"/small.txt", small}, {"/big.bin", big}}, {"/big.bin"});
  EventSink events(bed().a());
  ASSERT_NO_FATAL_FAILURE(StartHost({"--iface", "kel_a", "--accept", "auto"}));
  ASSERT_NO_FATAL_FAILURE(OpenDevice(events));
  const std::string id = CreateSession(3, small.size() + big.size() + 100);
  ASSERT_TRUE(events.WaitValue(id + ":READY_FOR_TRANSPORT"));
  const int closed = ClosedPort(bed().a());
  ASSERT_NE(0, closed);
  const std::string items =
      ItemXml("big.bin", "application/octet-stream", big.size(), files.UrlOf("/big.bin")) +
      ItemXml("small.txt", "text/plain", small.size(), files.UrlOf("/small.txt")) +
      ItemXml("gone.bin", "application/octet-stream", 100,
              "http://" + bed().a().ip() + ":" + std::to_string(closed) + "/gone.bin");
  const std::string reply = Action("TransportItems", {{"SessionID", id}, {"ItemDescriptors", items}});
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200 OK")) << reply;

  const std::filesystem::path stored_small = std::filesystem::path(download_dir()) / "small.txt";
  const std::filesystem::path stored_big = std::filesystem::path(download_dir()) / "big.bin";
  ASSERT_TRUE(files.WaitForRequestWith("GET /big.bin"));
  EXPECT_TRUE(host_->WaitLine("  file stored at " + stored_small.string() + " (19.5 KiB)", kStepLimit))
      << host_->Output();
  EXPECT_TRUE(host_->WaitLine("  item \"gone.bin\" failed after 0 bytes of 100 bytes", kStepLimit))
      << host_->Output();
  // Half of big.bin is in, the rest held: it is not stored, nor failed.
  EXPECT_TRUE(host_->Lines("stored at " + stored_big.string()).empty()) << host_->Output();
  EXPECT_EQ(1u, host_->Lines("  file stored at ").size()) << host_->Output();
  ExpectOnlyFailed("gone.bin");

  files.Release();
  EXPECT_TRUE(host_->WaitLine("  file stored at " + stored_big.string() + " (390.6 KiB)", kStepLimit))
      << host_->Output();
  EXPECT_TRUE(ReadFile(stored_small) == small) << "small.txt differs";
  EXPECT_TRUE(ReadFile(stored_big) == big) << "big.bin differs";
  EXPECT_TRUE(events.WaitValue(id + ":FINISHED", 2)) << ::testing::PrintToString(events.Values());
  const std::string closing = Action("CloseSession", {{"SessionID", id}});
  EXPECT_THAT(closing, StartsWith("HTTP/1.1 200 OK")) << closing;
  EXPECT_TRUE(host_->WaitLine("onCloseSessionReceived session " + id, kStepLimit)) << host_->Output();
  EXPECT_EQ(2u, host_->Lines("  file stored at ").size()) << host_->Output();
  ExpectOnlyFailed("gone.bin");
  ExpectNothingAfter(id, "small.txt", "  file stored at " + stored_small.string());
  ExpectNothingAfter(id, "big.bin", "  file stored at " + stored_big.string());
  ExpectNothingAfter(id, "gone.bin", "  item \"gone.bin\" failed");
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

// The library's log goes to its file, which is kept below its limit: at the
// limit it becomes the one old file, replacing the one before, and a file
// already past the limit at start is put aside first.
TEST_F(DeviceHostTest, DeviceLogIsKeptBelowItsLimitWithOneOldFile) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  constexpr std::uint64_t kLimit = 4096;
  const std::filesystem::path log = std::filesystem::path(dirs_.PathOf("state")) / "device.log";
  std::filesystem::create_directories(log.parent_path());
  const std::string earlier(3 * kLimit, 'x');
  {
    std::ofstream out(log, std::ios::binary);
    out << earlier;
  }
  EventSink events(bed().a());
  ASSERT_NO_FATAL_FAILURE(StartHost({"--iface", "kel_a", "--accept", "deny"}, "", log.string(), kLimit));
  ASSERT_NO_FATAL_FAILURE(OpenDevice(events));
  const std::string id = CreateSession(1, 10);
  EXPECT_TRUE(events.WaitValue(id + ":CANCELED")) << ::testing::PrintToString(events.Values());
  host_->Interrupt();
  int status = 0;
  ASSERT_TRUE(host_->WaitExit(kShutdownLimit, &status)) << host_->Output();
  // The log's writer ends once the host has gone.
  ASSERT_TRUE(host_->WaitClosed(kStepLimit)) << host_->Output();
  EXPECT_TRUE(host_->WaitLine("device stopped", kStepLimit)) << host_->Output();

  const std::string current = ReadFile(log);
  const std::string old = ReadFile(log.string() + ".1");
  EXPECT_FALSE(old.empty());
  EXPECT_LE(current.size(), kLimit);
  EXPECT_LE(old.size(), kLimit);
  EXPECT_FALSE(std::filesystem::exists(log.string() + ".2"));
  // The earlier file was put aside and has since been replaced; the last
  // lines, those of the shutdown, are in the current file.
  EXPECT_EQ(std::string::npos, (old + current).find(earlier.substr(0, 100)));
  EXPECT_THAT(current, HasSubstr("stopFTD::StopFtd Successfully!"));
  EXPECT_EQ('\n', current.empty() ? '\0' : current.back());
  // The library's lines went to the file, not to the terminal.
  EXPECT_TRUE(host_->Lines("KEL_FTD: [").empty()) << host_->Output();
  EXPECT_TRUE(host_->WaitLine("the library's log is appended to " + log.string(), kStepLimit)) << host_->Output();
  ExpectNoFindings(old + current);
}

// A small item ends while a big one of the same session still comes in
// pieces (the device reports progress at each 512 KiB): nothing is drawn for
// the small one after its end, nor for either after the big one's.
TEST_F(DeviceHostTest, NoItemIsDrawnAfterItsEnd) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  const std::string small = Content(1000, 13);
  // Its first half stays below one piece, so its first progress report comes
  // after the release.
  const std::string big = Content(3 << 18, 17);
  FileServer files(bed().a(), {{"/small.txt", small}, {"/big.bin", big}}, {"/big.bin"});
  EventSink events(bed().a());
  ASSERT_NO_FATAL_FAILURE(StartHost({"--iface", "kel_a", "--accept", "auto"}));
  ASSERT_NO_FATAL_FAILURE(OpenDevice(events));
  const std::string id = CreateSession(2, small.size() + big.size());
  ASSERT_TRUE(events.WaitValue(id + ":READY_FOR_TRANSPORT"));
  const std::string items = ItemXml("big.bin", "application/octet-stream", big.size(), files.UrlOf("/big.bin")) +
                            ItemXml("small.txt", "text/plain", small.size(), files.UrlOf("/small.txt"));
  const std::string reply = Action("TransportItems", {{"SessionID", id}, {"ItemDescriptors", items}});
  ASSERT_THAT(reply, StartsWith("HTTP/1.1 200 OK")) << reply;
  const std::string stored_small = (std::filesystem::path(download_dir()) / "small.txt").string();
  const std::string stored_big = (std::filesystem::path(download_dir()) / "big.bin").string();
  EXPECT_TRUE(host_->WaitLine("  file stored at " + stored_small, kStepLimit)) << host_->Output();
  files.Release();
  EXPECT_TRUE(events.WaitValue(id + ":FINISHED", 2)) << ::testing::PrintToString(events.Values());
  EXPECT_TRUE(host_->WaitLine("  file stored at " + stored_big, kStepLimit)) << host_->Output();
  EXPECT_TRUE(ReadFile(stored_big) == big) << "big.bin differs";
  const std::string closing = Action("CloseSession", {{"SessionID", id}});
  EXPECT_THAT(closing, StartsWith("HTTP/1.1 200 OK")) << closing;
  EXPECT_TRUE(host_->WaitLine("onCloseSessionReceived session " + id, kStepLimit)) << host_->Output();
  ExpectNothingAfter(id, "small.txt", "  file stored at " + stored_small);
  ExpectNothingAfter(id, "big.bin", "  file stored at " + stored_big);
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

// Changes an interface's address under a running host. No session is opened; the checks are on the
// host's lines, their order and the announcement that follows.
TEST_F(DeviceHostTest, ChangedAddressIsReportedRemovedThenAdded) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  ASSERT_NO_FATAL_FAILURE(StartHost({"--iface", "kel_a", "--iface", "lo", "--accept", "deny"}));
  ASSERT_FALSE(Discover().empty());
  // Loopback only because it was named.
  EXPECT_TRUE(host_->WaitLine("interface lo 127.0.0.1/255.0.0.0 added (0)", kStepLimit)) << host_->Output();
  ASSERT_TRUE(bed().ReplaceAddress("kel_a", "10.1.0.9/24"));
  std::string removed, added;
  ASSERT_TRUE(host_->WaitLine("interface kel_a 10.1.0.1/255.255.255.0 removed (0)", kStepLimit, &removed))
      << host_->Output();
  ASSERT_TRUE(host_->WaitLine("interface kel_a 10.1.0.9/255.255.255.0 added (0)", kStepLimit, &added))
      << host_->Output();
  const std::string output = host_->Output();
  // Both waits search the whole output, so they alone do not prove an order. Comparing the
  // positions of the two lines does.
  EXPECT_LT(output.find(removed), output.find(added));
  // The device announces itself from the new address.
  kel_test::Datagram datagram;
  bool heard = false;
  const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
  while (!heard && std::chrono::steady_clock::now() < deadline) {
    if (!announcements_->Receive(&datagram, std::chrono::milliseconds(500))) continue;
    // Announcements from before the change may still be queued and name 10.1.0.1. Only an alive
    // message whose LOCATION holds the new address counts.
    heard = kel_test::HeaderValue(datagram.data, "NTS") == "ssdp:alive" &&
            kel_test::HeaderValue(datagram.data, "LOCATION").rfind("http://10.1.0.9:", 0) == 0;
  }
  EXPECT_TRUE(heard) << host_->Output();
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

// Repeats the transfer with a control point that shares no code with this test's Sender. The
// Python script prints what it saw, and its output is checked together with the host's lines and
// the stored file.
TEST_F(DeviceHostTest, GupnpControlPointSendsAFile) {
  KEL_SKIP_WITHOUT_HOST_FEATURE(::kel_test::HostFeature::kMulticastAll);
  // Tries the import in a separate process first, so a missing GUPnP binding is reported as such
  // and not as a failed transfer.
  const kel_test::CommandResult probe = kel_test::RunCommand(
      {"/usr/bin/python3", "-c", "import gi; gi.require_version('GUPnP', '1.6')"});
  ASSERT_TRUE(probe.ok()) << "no GUPnP 1.6 for /usr/bin/python3 (scripts/install-deps.sh installs it): "
                          << probe.output;
  const std::string song = Content(120000, 11);
  FileServer files(bed().a(), {{"/music/song.ogg", song}});
  ASSERT_NO_FATAL_FAILURE(StartHost({"--iface", "kel_a", "--accept", "auto"}));
  ASSERT_TRUE(host_->WaitLine("interface kel_a 10.1.0.1/255.255.255.0 added (0)", kStartLimit))
      << host_->Output();

  // The time limit for network commands is a global of the test bed. It is raised for this one
  // run, which covers a whole session, and put back before the first assertion so that a failure
  // cannot leave it changed for later tests.
  const std::chrono::milliseconds saved = kel_test::g_net_command_timeout;
  kel_test::g_net_command_timeout = std::chrono::seconds(60);
  const kel_test::CommandResult run =
      bed().a().Command({"/usr/bin/python3", KEL_GUPNP_SENDER, "eth0", files.UrlOf("/music/song.ogg"),
                         "song.ogg", std::to_string(song.size())});
  kel_test::g_net_command_timeout = saved;
  ASSERT_TRUE(run.ok()) << run.output << "\nhost said:\n" << host_->Output();
  // The service's actions as the control point read them from the device, in sorted order. A
  // missing or extra name would break the match.
  EXPECT_THAT(run.output, HasSubstr("ACTIONS CancelSession CloseSession CreateSession TransportItem TransportItems"));
  const std::size_t at = run.output.find("SESSION ");
  ASSERT_NE(std::string::npos, at) << run.output;
  // "SESSION " is 8 characters long, so the id starts at at + 8 and runs to the end of the line.
  // With "SESSION 111123" at position 0 and the newline at 14, the length is 14 - 0 - 8 = 6.
  const std::string id = run.output.substr(at + 8, run.output.find('\n', at) - at - 8);
  EXPECT_THAT(run.output, HasSubstr("EVENT " + id + ":FINISHED"));
  EXPECT_THAT(run.output, HasSubstr("CLOSED"));

  const std::filesystem::path stored = std::filesystem::path(download_dir()) / "song.ogg";
  EXPECT_TRUE(host_->WaitLine("  file stored at " + stored.string(), kStepLimit)) << host_->Output();
  // As with the photo, compared as a whole so that a mismatch does not print 120000 bytes.
  EXPECT_TRUE(ReadFile(stored) == song) << "song.ogg differs";
  EXPECT_TRUE(host_->WaitLine("onCloseSessionReceived session " + id + " from \"GUPnP sender\"", kStepLimit))
      << host_->Output();
  ASSERT_NO_FATAL_FAILURE(StopHost());
}

}  // namespace
