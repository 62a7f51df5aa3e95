#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "discovery/detail/description_file.h"
#include "tests/discovery/device_on_layer.h"
#include "tests/support/log_capture.h"

namespace cdd = kel_upnp::cd_discovery;
namespace nl = kel_upnp::network_layer;

namespace {

using kel_test::GetRequest;
using kel_test::HttpExchange;
using kel_test::kLoopbackClient;

constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

// Replies are compared by equality, so the order, letter case and spacing of these header lines
// are part of what is tested. The length counts bytes, not characters: an accented letter in UTF-8
// adds two. An empty language leaves the Content-Language line out altogether.
std::string DescriptionHead(size_t length, const std::string& user_agent,
                            const std::string& language = "") {
  std::string head = "HTTP/1.1 200 OK\r\n";
  if (!language.empty()) head += "Content-Language: " + language + "\r\n";
  return head + "Content-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\nUser-Agent: " + user_agent +
         "\r\nServer: PMW, UPnP/1.0, Orlavin UPnP SDK/1.0\r\n\r\n";
}

std::string IconReply(const std::string& bytes) {
  return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
         std::to_string(bytes.size()) + "\r\nConnection: close\r\n\r\n" + bytes;
}

// Both refusals are compared whole: the 400 carries a Connection line with a capital C in its
// value, the 404 has no header lines at all.
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: Close\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\n\r\n";
// The part between "TVO_QRD_" and "/1.0" is the friendly name from the fixture description,
// accents included. Changing the fixture's name means changing this constant too.
const std::string kUserAgent = "DLNADOC/1.50 TVO_QRD_Téléphone de Zoë/1.0 UPnP/1.0";

// The device on lo (127.0.0.1/8); clients at 127.0.1.5 pass the filters.
class DescriptionServingTest : public kel_test::DeviceOnLayerTest {
 protected:
  bool WithLinks() const override { return false; }

  void SetUp() override {
    DeviceOnLayerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the steps below would run on a layer that never came up.
    if (IsSkipped() || HasFatalFailure()) return;
    // A byte-order mark the reply must not count or carry.
    const std::string text = kel_test::ReadFileBytes(PathOf("DeviceDescription.xml"));
    // The mark has to be in the file before RegisterAndStart, so that registration itself meets
    // it.
    kel_test::WriteFileBytes(PathOf("DeviceDescription.xml"), kByteOrderMark + text);
    // The interface comes first because HttpPortOn looks through the bound endpoints and returns 0
    // when none has this address.
    ASSERT_EQ(0, nl::NotifyNICAdded("lo", "127.0.0.1", "255.0.0.0"));
    port_ = HttpPortOn("127.0.0.1");
    ASSERT_NE(0, port_);
    ASSERT_TRUE(RegisterAndStart());
    // Read again because the stored file after registration is what gets served, not the text read
    // above. Dropping three bytes relies on the mark still being at the front of the stored file.
    description_ = kel_test::ReadFileBytes(PathOf("DeviceDescription.xml")).substr(3);
  }

  // The default sender differs from the device's own 127.0.0.1. Passing the device's address
  // instead leads to the 401 checked in Refusals.
  kel_test::HttpReply Fetch(const std::string& request, const std::string& from = kLoopbackClient) {
    return HttpExchange(from, "127.0.0.1", port_, request);
  }

  int port_ = 0;
  std::string description_;  // as stored after registration, without the mark
};

TEST_F(DescriptionServingTest, DescriptionUnderRelativeAndAbsoluteUri) {
  for (const std::string& uri :
       {std::string("/ftd/"), "http://127.0.0.1:" + std::to_string(port_) + "/ftd/"}) {
    SCOPED_TRACE(uri);
    const kel_test::HttpReply reply = Fetch(GetRequest(uri));
    // True only when the server ended the connection. A reply followed by silence would run into
    // the client's five-second receive limit and leave this false.
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(DescriptionHead(description_.size(), kUserAgent) + description_, reply.bytes);
  }
}

TEST_F(DescriptionServingTest, ContentLanguageOnlyWithAcceptLanguage) {
  // Three spellings of the header name must give the same reply, and the requested language comes
  // back unchanged in Content-Language.
  for (const std::string& name : std::vector<std::string>{"Accept-Language", "accept-language", "ACCEPT-LANGUAGE"}) {
    EXPECT_EQ(DescriptionHead(description_.size(), kUserAgent, "fr-FR") + description_,
              Fetch(GetRequest("/ftd/", name + ": fr-FR\r\n")).bytes)
        << name;
  }
  // Another header starting with "Accept-" must not bring the language line in.
  EXPECT_EQ(DescriptionHead(description_.size(), kUserAgent) + description_,
            Fetch(GetRequest("/ftd/", "Accept-Charset: utf-8\r\n")).bytes);
}

TEST_F(DescriptionServingTest, RenamedDeviceCarriesItsNewUserAgent) {
  ASSERT_EQ(0, cdd::SetFriendlyName(device_.handler_id, "Kitchen", dir()));
  // description_ still holds the text from before the rename, so the file is read anew. Both the
  // body and its Content-Length change with the name.
  const std::string text = kel_test::ReadFileBytes(PathOf("DeviceDescription.xml")).substr(3);
  EXPECT_EQ(DescriptionHead(text.size(), "DLNADOC/1.50 TVO_QRD_Kitchen/1.0 UPnP/1.0") + text,
            Fetch(GetRequest("/ftd/")).bytes);
}

TEST_F(DescriptionServingTest, ScpdAndIcon) {
  const std::string scpd = kel_test::ReadFileBytes(PathOf("FileTransport_1.xml"));
  ASSERT_FALSE(scpd.empty());
  // The SCPD is found by the end of the path, so a prefix in front of it gives the same reply.
  for (const std::string& uri : std::vector<std::string>{"/FileTransport/scpd.xml", "/any/prefix/FileTransport/scpd.xml"}) {
    EXPECT_EQ(DescriptionHead(scpd.size(), kUserAgent) + scpd, Fetch(GetRequest(uri)).bytes)
        << uri;
  }
  const std::string icon = kel_test::ReadFileBytes(PathOf("icons/phone.png"));
  ASSERT_FALSE(icon.empty());
  EXPECT_EQ(IconReply(icon), Fetch(GetRequest("/icons/phone.png")).bytes);

  // The device stays registered and started while its files vanish, which separates this 404 from
  // the 400 that a stopped device gives in Refusals.
  std::filesystem::remove(PathOf("icons/phone.png"));
  std::filesystem::remove(PathOf("FileTransport_1.xml"));
  EXPECT_EQ(kNotFound, Fetch(GetRequest("/icons/phone.png")).bytes);
  EXPECT_EQ(kNotFound, Fetch(GetRequest("/FileTransport/scpd.xml")).bytes);
}

TEST_F(DescriptionServingTest, Refusals) {
  kel_test::LogCapture log;
  const kel_test::HttpReply local = Fetch(GetRequest("/ftd/"), "127.0.0.1");
  const std::string body_start = "<?xml";
  // The head's length is not fixed here, so the body is located by its XML declaration. From there
  // to the end must be 417 bytes, the same number the CONTENT-LENGTH line announces.
  const size_t body = local.bytes.find(body_start);
  ASSERT_NE(std::string::npos, body);
  EXPECT_EQ(0u, local.bytes.find("HTTP/1.1 401 Unauthorized\r\n"));
  EXPECT_EQ(417u, local.bytes.size() - body);
  EXPECT_NE(std::string::npos, local.bytes.find("CONTENT-LENGTH: 417\r\n"));
  EXPECT_NE(std::string::npos, local.bytes.find("<errorCode>401</errorCode>"));

  // A URI without "/" that reaches the listener through another head line.
  EXPECT_EQ(kBadRequest, Fetch(GetRequest("ftd", "Referer: /ftd/\r\n")).bytes);
  EXPECT_TRUE(log.Contains("Invalid URL !!!"));

  // Stopping does not unregister the device or touch its files, yet all three kinds of URI must
  // now be refused.
  ASSERT_EQ(0, cdd::StopDevice(device_.udn));
  for (const char* uri : {"/ftd/", "/FileTransport/scpd.xml", "/icons/phone.png"}) {
    EXPECT_EQ(kBadRequest, Fetch(GetRequest(uri)).bytes) << uri;
  }
}

TEST_F(DescriptionServingTest, NoRequestReadsOutsideTheFolder) {
  // A folder beside the device's with files of the same names.
  kel_test::TempDir outside;
  std::filesystem::create_directories(outside.path() / "icons");
  const std::string secret = "SECRET-OUTSIDE-THE-FOLDER";
  kel_test::WriteFileBytes(outside.PathOf("icons/phone.png"), secret);
  kel_test::WriteFileBytes(outside.PathOf("DeviceDescription.xml"), secret);
  kel_test::WriteFileBytes(outside.PathOf("FileTransport_1.xml"), secret);
  const std::string icon = kel_test::ReadFileBytes(PathOf("icons/phone.png"));
  // Climbing one level and naming the other folder reaches it only if both temporary folders share
  // a parent.
  const std::string relative =
      "../" + outside.path().filename().string();  // from the device's folder

  // These URIs all end in "/icons/phone.png", and the stored icon URL is matched as a suffix. The
  // reply must therefore carry the device's own icon, whatever the path in front says, plain or
  // percent-encoded.
  const std::vector<std::string> served_from_the_folder = {
      "/../x/icons/phone.png",
      "/" + relative + "/icons/phone.png",
      outside.PathOf("icons/phone.png"),
      "/%2e%2e/%2e%2e" + outside.PathOf("icons/phone.png"),
      "/..%2f..%2f" + outside.path().filename().string() + "/icons/phone.png",
  };
  for (const std::string& uri : served_from_the_folder) {
    EXPECT_EQ(IconReply(icon), Fetch(GetRequest(uri)).bytes) << uri;
  }
  const std::vector<std::string> refused = {
      "/" + relative + "/FileTransport_1.xml",
      "/" + relative + "/DeviceDescription.xml",
      "/ftd/../" + relative + "/DeviceDescription.xml",
  };
  // The status is left open here. The reply must lack the outside text and must begin with
  // "HTTP/1.", so an empty answer fails as well.
  for (const std::string& uri : refused) {
    const std::string reply = Fetch(GetRequest(uri)).bytes;
    EXPECT_EQ(std::string::npos, reply.find(secret)) << uri;
    EXPECT_EQ(0u, reply.find("HTTP/1.")) << uri << " [" << reply << "]";
  }
}

TEST_F(DescriptionServingTest, IconWhoseStoredUrlClimbsOutIsNotServed) {
  kel_test::TempDir outside;
  const std::string secret = "SECRET-OUTSIDE-THE-FOLDER";
  kel_test::WriteFileBytes(outside.PathOf("phone.png"), secret);
  const std::string climbing = "/../" + outside.path().filename().string() + "/phone.png";
  // The device is unregistered first so that the edited description is read by a new registration.
  ASSERT_EQ(0, cdd::UnRegisterDevice(device_.handler_id));
  std::string text = kel_test::ReadFileBytes(PathOf("DeviceDescription.xml"));
  const std::string stored = "<url>/icons/phone.png</url>";
  // The fixture must contain this exact element: if find returned npos, replace would throw
  // std::out_of_range.
  text.replace(text.find(stored), stored.size(), "<url>" + climbing + "</url>");
  kel_test::WriteFileBytes(PathOf("DeviceDescription.xml"), text);
  // The capture has to exist before registration, since the "left out" message is logged while
  // registering.
  kel_test::LogCapture log;
  ASSERT_TRUE(RegisterAndStart());
  EXPECT_TRUE(log.Contains("left out"));
  const std::string reply = Fetch(GetRequest(climbing, "Referer: /ftd/\r\n")).bytes;
  EXPECT_EQ(std::string::npos, reply.find(secret));
  // The file exists at the climbing path, but the icon was dropped at registration, so the URL
  // belongs to nothing and gets a 400, not a 404.
  EXPECT_EQ(kBadRequest, reply);
}

// The SCPD file is named after the service type; a type whose name would
// climb out of the folder has no SCPD served.
TEST_F(DescriptionServingTest, ScpdWhoseTypeClimbsOutIsNotServed) {
  kel_test::TempDir outer;
  const std::string secret = "SECRET-OUTSIDE-THE-FOLDER";
  kel_test::WriteFileBytes(outer.PathOf("outside-scpd_1.xml"), secret);
  const std::filesystem::path folder = outer.path() / "device";
  std::filesystem::create_directory(folder);
  kel_test::CopyDescriptionFixture(folder);
  const std::string file = cdd::detail::DescriptionFilePath(folder.string());
  std::string text = kel_test::ReadFileBytes(file);
  const std::string type = "urn:orlavin-com:service:FileTransport:1";
  text.replace(text.find(type), type.size(), "urn:probe-x:service:../outside-scpd:1");
  kel_test::WriteFileBytes(file, text);

  ASSERT_EQ(0, cdd::UnRegisterDevice(device_.handler_id));
  kel_test::LogCapture log;
  ASSERT_EQ(0, cdd::RegisterDevice(folder.string(), kel_test::kDescriptionUrl, device_));
  ASSERT_EQ(0, cdd::StartDevice(device_.udn));
  EXPECT_TRUE(log.Contains("service description of urn:probe-x:service:../outside-scpd:1 left out"));
  for (const std::string& extra : {std::string(), std::string("Referer: /ftd/\r\n")}) {
    const std::string reply = Fetch(GetRequest("/FileTransport/scpd.xml", extra)).bytes;
    EXPECT_EQ(std::string::npos, reply.find(secret)) << extra;
    EXPECT_EQ(0u, reply.find("HTTP/1.")) << extra << " [" << reply << "]";
  }
  EXPECT_EQ(kBadRequest, Fetch(GetRequest("/FileTransport/scpd.xml", "Referer: /ftd/\r\n")).bytes);
  // The rest of the device is served as before.
  EXPECT_EQ(0u, Fetch(GetRequest("/ftd/")).bytes.find("HTTP/1.1 200 OK\r\n"));
}

TEST_F(DescriptionServingTest, ParallelConnectionsEachGetOneReply) {
  constexpr int kClients = 50;
  // Sized before the threads start, so each one writes its own element without a lock and no
  // reallocation moves the others.
  std::vector<kel_test::HttpReply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // The index picks the resource: of 50 clients, 17 ask for the description, 17 for the SCPD
      // and 16 for the icon. The check below repeats the same split to know what client i should
      // have received.
      const char* uri = i % 3 == 0 ? "/ftd/" : i % 3 == 1 ? "/FileTransport/scpd.xml" : "/icons/phone.png";
      replies[static_cast<size_t>(i)] = Fetch(GetRequest(uri));
    });
  }
  // Joining comes before any reply is read. It also must happen before the vector is destroyed,
  // because destroying a joinable std::thread ends the program.
  for (std::thread& client : clients) client.join();
  const std::string icon = kel_test::ReadFileBytes(PathOf("icons/phone.png"));
  const std::string scpd = kel_test::ReadFileBytes(PathOf("FileTransport_1.xml"));
  for (int i = 0; i < kClients; ++i) {
    const kel_test::HttpReply& reply = replies[static_cast<size_t>(i)];
    EXPECT_TRUE(reply.closed) << i;
    const std::string expected =
        i % 3 == 0   ? DescriptionHead(description_.size(), kUserAgent) + description_
        : i % 3 == 1 ? DescriptionHead(scpd.size(), kUserAgent) + scpd
                     : IconReply(icon);
    EXPECT_EQ(expected, reply.bytes) << i;
  }
}

}  // namespace
