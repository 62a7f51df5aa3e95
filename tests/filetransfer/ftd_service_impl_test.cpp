// What the service object reads from the device description: the type and
// the two URLs of the FileTransport service, all from the one service
// element, made absolute under the description URI; and that initialising
// takes one streaming reference however often it runs, and terminating drops
// only the one it took.
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "filetransfer/file_transport_handler.h"
#include "filetransfer/ftd_error.h"
#include "filetransfer/ftd_service_impl.h"
#include "streaming/streaming_api.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ftd = filesharedevice::ftd;
namespace streaming = kel_upnp::streaming;

const char kFileTransport[] = "urn:orlavin-com:service:FileTransport:1";

struct Service {
  std::string type;
  std::string control;  // empty: no controlURL element
  std::string event;    // empty: no eventSubURL element
};

// Only the type and the two URLs differ between services; the id and the SCPD path are the same
// for each. The values are pasted in without XML escaping, so a test string must not hold
// characters such as & or <.
std::string ServiceElement(const Service& service) {
  std::string xml = "<service><serviceType>" + service.type + "</serviceType>";
  xml += "<serviceId>urn:orlavin-com:serviceId:x</serviceId><SCPDURL>/scpd.xml</SCPDURL>";
  if (!service.control.empty()) xml += "<controlURL>" + service.control + "</controlURL>";
  if (!service.event.empty()) xml += "<eventSubURL>" + service.event + "</eventSubURL>";
  return xml + "</service>";
}

std::string Description(const std::vector<Service>& services) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
      "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
      "<deviceType>urn:orlavin-com:device:FileTransferServer:1</deviceType>"
      "<friendlyName>Phone</friendlyName><UDN></UDN><serviceList>";
  // Elements keep the order of the vector, which is what makes the "second service before" and
  // "second service after" rows differ.
  for (const Service& service : services) xml += ServiceElement(service);
  return xml + "</serviceList></device></root>\n";
}

// Its URLs are relative and differ from those of the FileTransport rows, so a reader that took the
// first controlURL in the document would yield /ftd/cm/control instead of /ftd/control and fail
// the row.
const Service kOther = {"urn:schemas-upnp-org:service:ConnectionManager:1", "cm/control",
                        "cm/event"};

// One description with the URI it is read under. A result of 0 is success; for any other result
// the three expected strings are left empty and are not compared.
struct Row {
  const char* name;
  std::string description;
  std::string uri;
  int result;
  std::string type, control, event;  // expected after a success
};

// Built on the first call and kept until exit, so the returned reference stays valid. A relative
// URL goes under the URI: "ftd" with "control" gives /ftd/control, while an empty URI gives
// /control without a doubled slash. A URL that already starts with a slash, such as /ft/control,
// ignores the URI.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"relative URLs under the URI", Description({{kFileTransport, "control", "event"}}), "ftd", 0,
       kFileTransport, "/ftd/control", "/ftd/event"},
      {"URI with both slashes", Description({{kFileTransport, "control", "event"}}), "/ftd/", 0,
       kFileTransport, "/ftd/control", "/ftd/event"},
      {"empty URI", Description({{kFileTransport, "control", "event"}}), "", 0, kFileTransport,
       "/control", "/event"},
      {"absolute URLs stay", Description({{kFileTransport, "/ft/control", "/ft/event"}}), "ftd", 0,
       kFileTransport, "/ft/control", "/ft/event"},
      {"service type in other letter case",
       Description({{"urn:orlavin-com:service:FILETRANSPORT:1", "c", "e"}}), "ftd", 0,
       "urn:orlavin-com:service:FILETRANSPORT:1", "/ftd/c", "/ftd/e"},
      {"second service before", Description({kOther, {kFileTransport, "control", "event"}}), "ftd",
       0, kFileTransport, "/ftd/control", "/ftd/event"},
      {"second service after", Description({{kFileTransport, "control", "event"}, kOther}), "ftd",
       0, kFileTransport, "/ftd/control", "/ftd/event"},
      {"no FileTransport", Description({kOther}), "ftd", ftd::FTD_INVALID_DESCRIPTION, "", "", ""},
      // Another service's URL never stands in for a missing one.
      {"FileTransport without event URL", Description({kOther, {kFileTransport, "control", ""}}),
       "ftd", ftd::FTD_INVALID_DESCRIPTION, "", "", ""},
      {"FileTransport without control URL", Description({{kFileTransport, "", "event"}, kOther}),
       "ftd", ftd::FTD_INVALID_DESCRIPTION, "", "", ""},
      {"not XML", "<root><device>", "ftd", ftd::FTD_INVALID_DESCRIPTION, "", "", ""},
      {"root without children", "<root></root>", "ftd", ftd::FTD_INVALID_DESCRIPTION, "", "", ""},
      {"empty file", "", "ftd", ftd::FTD_INVALID_DESCRIPTION, "", "", ""},
  };
  return rows;
}

class FTDServiceImplTest : public ::testing::Test {
 protected:
  // The service is one object for the whole process, so its state would leak into the next test.
  // Terminate comes first because it gives back the streaming reference a successful Initialize
  // took. GetInstance makes this work even after a test has destroyed the object, since it then
  // creates a fresh one.
  void TearDown() override {
    ftd::FTDServiceImpl::GetInstance()->Terminate();
    ftd::FTDServiceImpl::DestroyInstance();
  }

  // The unnamed stream is destroyed at the end of its statement, so the file is flushed and closed
  // before the path is returned to Initialize. Opening it truncates, so each call replaces the
  // description written before in the same folder.
  std::string Folder(const std::string& description) {
    std::ofstream(folder_.PathOf(ftd::FTDServiceImpl::kDescriptionFileName)) << description;
    return folder_.path().string();
  }

  kel_test::TempDir folder_;
};

// The rows share one service that is not terminated in between, so later rows also cover
// initialising again over an earlier success, and failing after one.
TEST_F(FTDServiceImplTest, ReadsTheFileTransportServiceOfEachDescription) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    ftd::FTDServiceImpl* service = ftd::FTDServiceImpl::GetInstance();
    ASSERT_EQ(row.result, service->Initialize(Folder(row.description), row.uri));
    // What the getters return after a failed Initialize is not pinned down here.
    if (row.result != 0) continue;
    EXPECT_EQ(row.type, service->service_type());
    EXPECT_EQ(row.control, service->control_url());
    EXPECT_EQ(row.event, service->event_url());
    // The service type routes actions and subscriptions.
    EXPECT_EQ(row.type, ftd::FTDServiceImpl::file_transport_handler().get_filetransport_service_type());
  }
}

// The stored form has no leading slash and exactly one trailing slash, so all four spellings of
// ftd end as "ftd/". Inner slashes stay, as in "a/b/", and both the empty URI and "/" become a
// lone "/".
TEST_F(FTDServiceImplTest, NormalisesTheDescriptionUri) {
  const std::string folder = Folder(Description({{kFileTransport, "c", "e"}}));
  const std::vector<std::pair<std::string, std::string>> uris = {
      {"ftd", "ftd/"}, {"/ftd", "ftd/"}, {"ftd/", "ftd/"}, {"/ftd/", "ftd/"},
      {"", "/"},       {"a/b", "a/b/"}, {"/", "/"},
  };
  for (const auto& uri : uris) {
    SCOPED_TRACE(uri.first);
    ftd::FTDServiceImpl* service = ftd::FTDServiceImpl::GetInstance();
    ASSERT_EQ(0, service->Initialize(folder, uri.first));
    EXPECT_EQ(uri.second, service->description_uri());
  }
}

TEST_F(FTDServiceImplTest, AMissingFolderOrFileIsRefused) {
  ftd::FTDServiceImpl* service = ftd::FTDServiceImpl::GetInstance();
  // The first call passes no folder at all, the second a path under the temporary folder that was
  // never created.
  EXPECT_EQ(ftd::FTD_INVALID_DESCRIPTION, service->Initialize("", "ftd"));
  EXPECT_EQ(ftd::FTD_INVALID_DESCRIPTION, service->Initialize(folder_.PathOf("none"), "ftd"));
}

// The streaming engine logs the references left each time one is dropped.
const char kNoReferenceLeft[] = "DeleteReference Ref Count [0]";
// Seen when Terminate runs, this count would mean that the second Initialize had taken a reference
// of its own.
const char kOneReferenceLeft[] = "DeleteReference Ref Count [1]";

// Initialising again keeps the one streaming reference: a single Terminate
// drops the last one.
TEST_F(FTDServiceImplTest, InitialisingTwiceTakesOneStreamingReference) {
  const std::string folder = Folder(Description({{kFileTransport, "c", "e"}}));
  ftd::FTDServiceImpl* service = ftd::FTDServiceImpl::GetInstance();
  ASSERT_EQ(0, service->Initialize(folder, "ftd"));
  ASSERT_EQ(0, service->Initialize(folder, "other"));
  // The second call is not skipped: its URI replaces the first one, although no further reference
  // is taken.
  EXPECT_EQ("other/", service->description_uri());
  // Set up after both Initialize calls, so that the checks below concern what Terminate logs.
  kel_test::LogCapture log;
  EXPECT_EQ(0, service->Terminate());
  EXPECT_TRUE(log.Contains(kNoReferenceLeft));
  EXPECT_FALSE(log.Contains(kOneReferenceLeft));
  // Nothing is left to drop.
  log.Clear();
  EXPECT_EQ(0, service->Terminate());
  // The text stops before the count, so a drop is noticed whatever number of references it leaves.
  EXPECT_FALSE(log.Contains("DeleteReference"));
}

// A service whose initialisation failed holds no reference, and so drops
// none: the one another holder took stays.
TEST_F(FTDServiceImplTest, TerminatingAfterAFailedInitialiseLeavesOtherReferences) {
  // The test itself plays the other holder and must give this reference back below.
  ASSERT_EQ(0, streaming::InitializeStreamingManager());
  ftd::FTDServiceImpl* service = ftd::FTDServiceImpl::GetInstance();
  // Well-formed XML, but with no device in it, so the failure comes from the content and not from
  // the parser.
  ASSERT_EQ(ftd::FTD_INVALID_DESCRIPTION, service->Initialize(Folder("<root/>"), "ftd"));
  kel_test::LogCapture log;
  EXPECT_EQ(0, service->Terminate());
  EXPECT_FALSE(log.Contains("DeleteReference"));
  // Dropping the test's own reference must bring the count to 0. Had the failed Initialize kept
  // one, the log would show 1 here.
  EXPECT_EQ(0, streaming::TerminateStreamingManager());
  EXPECT_TRUE(log.Contains(kNoReferenceLeft));
}

// GetInstance creates the object on demand, while FindInstance only looks it up and gives null
// when there is none. That is why FindInstance is the call used to check the destruction.
TEST_F(FTDServiceImplTest, TheSingletonIsCreatedOnceAndDestroyed) {
  ftd::FTDServiceImpl* first = ftd::FTDServiceImpl::GetInstance();
  EXPECT_EQ(first, ftd::FTDServiceImpl::GetInstance());
  EXPECT_EQ(first, ftd::FTDServiceImpl::FindInstance());
  ftd::FTDServiceImpl::DestroyInstance();
  EXPECT_EQ(nullptr, ftd::FTDServiceImpl::FindInstance());
  // The starting text proves that the call writes its output: a service that has read no
  // description must overwrite it with an empty UDN.
  std::string udn = "left";
  EXPECT_EQ(0, ftd::FTDServiceImpl::GetInstance()->GetFTDUdn(udn));
  EXPECT_EQ("", udn);
}

// An object a test builds works on the handler it was given, and makes no
// process object nor touches the process's handler.
TEST_F(FTDServiceImplTest, AnObjectOfItsOwnWorksOnItsOwnHandler) {
  const std::string before =
      ftd::FTDServiceImpl::file_transport_handler().get_filetransport_service_type();
  ftd::FileTransportHandler handler;
  ftd::FTDServiceImpl service(handler);
  ASSERT_EQ(0, service.Initialize(Folder(Description({{kFileTransport, "c", "e"}})), "own"));
  EXPECT_EQ("/own/c", service.control_url());
  EXPECT_EQ(kFileTransport, handler.get_filetransport_service_type());
  EXPECT_EQ(before, ftd::FTDServiceImpl::file_transport_handler().get_filetransport_service_type());
  EXPECT_EQ(nullptr, ftd::FTDServiceImpl::FindInstance());
  EXPECT_EQ(0, service.Terminate());
}

}  // namespace
