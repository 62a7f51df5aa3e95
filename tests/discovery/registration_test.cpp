#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "discovery/cd_discovery.h"
#include "discovery/cd_discovery_manager.h"
#include "discovery/detail/description_file.h"
#include "network/detail/callback_handler.h"
#include "network/detail/session_context.h"
#include "tests/discovery/discovery_test_support.h"
#include "tests/network/hub_fakes.h"
#include "tests/support/log_capture.h"

namespace cdd = kel_upnp::cd_discovery;
using kel_test::DescriptionFolderTest;
using kel_test::kDescriptionUrl;
using kel_test::RegisteredRecord;

namespace {

// This is the form of a random (version 4) UUID in lower-case hex: the third group starts with 4,
// and the fourth with 8, 9, a or b, which carry the variant bits.
const std::regex kUdnForm("uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Takes the place of the rename step through SetRenameCall. It sets errno as well as returning -1,
// as the system call does on failure; the fixture's TearDown puts the normal call back.
int FailingRename(const char*, const char*) {
  errno = EIO;
  return -1;
}

// Changes the first occurrence only. When `from` is absent the test is marked failed, but the text
// comes back unchanged and the caller runs on.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(std::string::npos, at) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Nothing but the description, its service description and the icon.
std::vector<std::string> FolderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(std::filesystem::relative(entry.path(), dir).string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with kFixtureEntries.
  std::sort(names.begin(), names.end());
  return names;
}

// Kept in byte order, capitals before lower case, to match the sorted result of FolderEntries. A
// temporary file left beside the description would show up as an extra entry.
const std::vector<std::string> kFixtureEntries = {"DeviceDescription.xml", "FileTransport_1.xml",
                                                  "icons", "icons/phone.png"};

// The name GetFriendlyName gives and the user agent of the record.
void ExpectNamed(int handler_id, const std::string& name, const std::string& user_agent) {
  std::string got;
  EXPECT_EQ(0, cdd::GetFriendlyName(handler_id, got));
  EXPECT_EQ(name, got);
  cdd::DeviceInfo record;
  // A failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_TRUE(RegisteredRecord(handler_id, record));
  EXPECT_EQ(user_agent, record.user_agent);
}

class RegistrationTest : public DescriptionFolderTest {
 protected:
  int Register(cdd::RegisteredDeviceInfo& out) {
    return cdd::RegisterDevice(dir(), kDescriptionUrl, out);
  }
};

TEST_F(RegistrationTest, EmptyUdnIsCreatedStoredAndReadBack) {
  const std::string original = DescriptionBytes();
  cdd::RegisteredDeviceInfo out;
  // A value that registration never gives here, so the check for 2 proves that the field was
  // written.
  out.handler_id = 99;
  ASSERT_EQ(0, Register(out));
  EXPECT_EQ(2, out.handler_id);
  EXPECT_TRUE(std::regex_match(out.udn, kUdnForm)) << out.udn;
  // Only the inside of the UDN element changed.
  EXPECT_EQ(Replaced(original, "<UDN></UDN>", "<UDN>" + out.udn + "</UDN>"), DescriptionBytes());
  EXPECT_EQ(kFixtureEntries, FolderEntries(folder_.path()));

  cdd::DeviceInfo record;
  ASSERT_TRUE(RegisteredRecord(2, record));
  EXPECT_EQ(out.udn, record.udn);
  EXPECT_EQ(kDescriptionUrl, record.description_url);
  EXPECT_EQ(dir(), record.description_dir);
  EXPECT_EQ("urn:orlavin-com:device:FileTransferServer:1", record.device_type);
  EXPECT_EQ("DLNADOC/1.50 TVO_QRD_Téléphone de Zoë/1.0 UPnP/1.0", record.user_agent);
  // The fixture's X_MaxAge is in seconds and the record holds milliseconds: 1800 becomes 1800000.
  EXPECT_EQ(1800000, record.max_age_ms);
  // Registering does not start the device; active changes with StartDevice and StopDevice.
  EXPECT_FALSE(record.active);
  EXPECT_NE(cdd::kNoListenerId, record.tcp_listener_id);

  const std::string stored = DescriptionBytes();
  ASSERT_EQ(0, cdd::UnRegisterDevice(2));
  EXPECT_FALSE(RegisteredRecord(2, record));
  cdd::RegisteredDeviceInfo again;
  ASSERT_EQ(0, Register(again));
  // The ID of an unregistered device is not handed out again: 2 is gone, so the next is 3. The UDN
  // does persist, because it is read back from the file.
  EXPECT_EQ(3, again.handler_id);
  EXPECT_EQ(out.udn, again.udn);
  EXPECT_EQ(stored, DescriptionBytes());
}

TEST_F(RegistrationTest, DescriptionsThatCannotBeRegistered) {
  const std::string original = DescriptionBytes();
  struct Case {
    std::string name;
    std::string description;  // written over the file; "" removes it
    // "folder" or "url" blanks that argument of RegisterDevice; "" passes both as usual.
    std::string folder_or_url_empty;
  };
  const std::vector<Case> cases = {
      {"no UDN element", Replaced(original, "<UDN></UDN>", ""), ""},
      {"self-closed UDN", Replaced(original, "<UDN></UDN>", "<UDN/>"), ""},
      {"empty deviceType",
       Replaced(original, "urn:orlavin-com:device:FileTransferServer:1", " \n "), ""},
      {"malformed XML", original.substr(0, original.find("<serviceList>")), ""},
      {"not XML", "<UDN></UDN> and some text", ""},
      {"unreadable file", "", ""},
      {"empty folder", original, "folder"},
      {"empty URL", original, "url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kel_test::LogCapture log;
    // An empty description stands for a missing file. The next case writes the file anew, so the
    // removal does not carry over.
    if (c.description.empty()) {
      std::filesystem::remove(DescriptionPath());
    } else {
      kel_test::WriteFileBytes(DescriptionPath(), c.description);
    }
    cdd::RegisteredDeviceInfo out;
    out.handler_id = 5;
    const std::string folder = c.folder_or_url_empty == "folder" ? "" : dir();
    const std::string url = c.folder_or_url_empty == "url" ? "" : kDescriptionUrl;
    EXPECT_EQ(cdd::CD_DISCOVERY_INVALID_ARGUMENT, cdd::RegisterDevice(folder, url, out));
    EXPECT_EQ(0, out.handler_id);
    // Nothing registered, nothing written.
    cdd::DeviceInfo record;
    // Eight cases run without a success. Had each used up an ID they would be 2 to 9, so looking
    // up 2 to 11 would find a record left by any of them.
    for (int id = 2; id < 12; ++id) EXPECT_FALSE(RegisteredRecord(id, record));
    // For the removed file this compares with "", so a file written in its place would be noticed.
    EXPECT_EQ(c.description, DescriptionBytes());
  }
}

TEST_F(RegistrationTest, DefaultsForMissingNameAndMaxAge) {
  std::string text = Replaced(DescriptionBytes(), "<X_MaxAge>1800</X_MaxAge>", "");
  text = Replaced(text, "Téléphone de Zoë", "");
  kel_test::WriteFileBytes(DescriptionPath(), text);
  cdd::RegisteredDeviceInfo out;
  ASSERT_EQ(0, Register(out));
  cdd::DeviceInfo record;
  ASSERT_TRUE(RegisteredRecord(out.handler_id, record));
  // The user agent falls back to a default name, but GetFriendlyName below does not pass that
  // default on: it fails and empties its output.
  EXPECT_EQ("DLNADOC/1.50 TVO_QRD_Orlavin Mobile/1.0 UPnP/1.0", record.user_agent);
  // The default used without the element equals the 1800 seconds the fixture states.
  EXPECT_EQ(1800000, record.max_age_ms);
  std::string name = "unchanged";
  EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE, cdd::GetFriendlyName(out.handler_id, name));
  EXPECT_EQ("", name);
}

// The same device again, from a second folder: nothing is added and the
// second folder's serving registration is gone again.
TEST_F(RegistrationTest, SameUdnTwiceRegistersOnce) {
  namespace nl = kel_upnp::network_layer;
  // The hub is replaced before the first registration, so that both attempts and the request below
  // meet the same fresh instance.
  nl::CallBackHandler::DestroyInstance();
  nl::CallBackHandler* hub = nl::CallBackHandler::GetInstance();
  hub->StartCallbackThreads();

  cdd::RegisteredDeviceInfo first;
  ASSERT_EQ(0, Register(first));
  kel_test::TempDir second_folder;
  kel_test::CopyDescriptionFixture(second_folder.path());
  // Copies the description that already holds the first device's UDN over the fresh one. With its
  // empty UDN element the second folder would get a UDN of its own and count as another device.
  std::filesystem::copy_file(DescriptionPath(),
                             cdd::detail::DescriptionFilePath(second_folder.path().string()),
                             std::filesystem::copy_options::overwrite_existing);
  cdd::RegisteredDeviceInfo second;
  second.handler_id = 7;
  EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE,
            cdd::RegisterDevice(second_folder.path().string(), "other/", second));
  EXPECT_EQ(0, second.handler_id);
  // The refused call resets the handler ID but still reports which UDN it ran into.
  EXPECT_EQ(first.udn, second.udn);
  cdd::DeviceInfo record;
  EXPECT_TRUE(RegisteredRecord(first.handler_id, record));
  EXPECT_FALSE(RegisteredRecord(first.handler_id + 1, record));

  // A request for the second URL matches no registration any more.
  auto session = boost::make_shared<kel_test::FakeSession>();
  auto request = kel_test::ParseMessage("GET /other/ HTTP/1.1\r\nHOST: 10.0.0.1:8387\r\n\r\n");
  request->SetClientIpAddress("10.0.0.2");
  request->SetMyIpAddress("10.0.0.1");
  hub->InvokeTCPRequestHandler(request, nl::CreateSessionContext(session));
  // The reply may come from one of the hub's callback threads, so it has to be waited for before
  // Replies() is read.
  ASSERT_TRUE(session->WaitForReply());
  EXPECT_NE(std::string::npos, session->Replies().front().find("Invalid Args"));

  // The threads stop first, then discovery ends while the hub still exists, and the hub goes last.
  // TearDown calls Terminate once more afterwards.
  hub->StopCallbackThreads();
  cdd::Terminate();
  nl::CallBackHandler::DestroyInstance();
}

TEST_F(RegistrationTest, FailedRenameLeavesTheFileAsItWas) {
  const std::string original = DescriptionBytes();
  // Must be set before Register, since the fixture's empty UDN makes registration itself rewrite
  // the file.
  cdd::detail::SetRenameCall(&FailingRename);
  kel_test::LogCapture log;

  // Registration goes on with a UDN for this run only.
  cdd::RegisteredDeviceInfo out;
  ASSERT_EQ(0, Register(out));
  EXPECT_TRUE(std::regex_match(out.udn, kUdnForm)) << out.udn;
  EXPECT_TRUE(log.Contains("failed at rename"));
  EXPECT_EQ(original, DescriptionBytes());

  std::string udn;
  // The error is returned together with a usable UDN; that is how Register above can succeed
  // although nothing was stored.
  EXPECT_EQ(cdd::CD_DISCOVERY_FILE_ERROR,
            cdd::CDDiscoveryManager::GetInstance()->ModifyDescriptionByCreatingUDN(dir(), udn));
  EXPECT_TRUE(std::regex_match(udn, kUdnForm)) << udn;
  EXPECT_EQ(cdd::CD_DISCOVERY_FILE_ERROR,
            cdd::CDDiscoveryManager::GetInstance()->ModifyDescriptionByFriendName("New", dir()));
  // The same failed write is FILE_ERROR from the manager but FAILURE from the public call. The
  // record keeps its old name, so file and registry still agree.
  EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE, cdd::SetFriendlyName(out.handler_id, "New", dir()));
  EXPECT_EQ(original, DescriptionBytes());
  EXPECT_EQ(kFixtureEntries, FolderEntries(folder_.path()));
  ExpectNamed(out.handler_id, "Téléphone de Zoë",
              "DLNADOC/1.50 TVO_QRD_Téléphone de Zoë/1.0 UPnP/1.0");
}

TEST_F(RegistrationTest, RenameRewritesFileAndRecord) {
  cdd::RegisteredDeviceInfo out;
  ASSERT_EQ(0, Register(out));
  const std::string before = DescriptionBytes();
  const auto mode_before = std::filesystem::status(DescriptionPath()).permissions();

  // The name is passed in escaped form and goes unchanged into the file, the record and the user
  // agent; GetFriendlyName returns it still escaped.
  ASSERT_EQ(0, cdd::SetFriendlyName(out.handler_id, "Salon &amp; cuisine", dir()));
  EXPECT_EQ(Replaced(before, ">Téléphone de Zoë<", ">Salon &amp; cuisine<"), DescriptionBytes());
  // The file is replaced by a rename, so the new one has to be given the permissions of the old.
  EXPECT_EQ(mode_before, std::filesystem::status(DescriptionPath()).permissions());
  EXPECT_EQ(kFixtureEntries, FolderEntries(folder_.path()));
  ExpectNamed(out.handler_id, "Salon &amp; cuisine",
              "DLNADOC/1.50 TVO_QRD_Salon &amp; cuisine/1.0 UPnP/1.0");

  // A user agent the application set is its own and stays.
  ASSERT_EQ(0, cdd::CDDiscoveryManager::GetInstance()->SetUserAgent(out.handler_id, "Mine/1.0"));
  ASSERT_EQ(0, cdd::SetFriendlyName(out.handler_id, "Kitchen", dir()));
  cdd::DeviceInfo record;
  ASSERT_TRUE(RegisteredRecord(out.handler_id, record));
  EXPECT_EQ("Kitchen", record.friendly_name);
  EXPECT_EQ("Mine/1.0", record.user_agent);

  // The next registration reads the new name.
  ASSERT_EQ(0, cdd::UnRegisterDevice(out.handler_id));
  cdd::RegisteredDeviceInfo again;
  ASSERT_EQ(0, Register(again));
  ASSERT_TRUE(RegisteredRecord(again.handler_id, record));
  EXPECT_EQ("Kitchen", record.friendly_name);
}

TEST_F(RegistrationTest, RenameWithoutFriendlyNameElement) {
  cdd::RegisteredDeviceInfo out;
  ASSERT_EQ(0, Register(out));
  // An end tag before the start tag is no element either.
  const std::string text =
      Replaced(Replaced(DescriptionBytes(), "<friendlyName>Téléphone de Zoë</friendlyName>", ""),
               "<manufacturer>", "</friendlyName><manufacturer><friendlyName>");
  // The file is damaged after registration, so the record still holds the old name and the failed
  // rename must not touch it.
  kel_test::WriteFileBytes(DescriptionPath(), text);
  EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE, cdd::SetFriendlyName(out.handler_id, "New", dir()));
  EXPECT_EQ(text, DescriptionBytes());
  std::string name;
  EXPECT_EQ(0, cdd::GetFriendlyName(out.handler_id, name));
  EXPECT_EQ("Téléphone de Zoë", name);

  EXPECT_EQ(cdd::CD_DISCOVERY_FILE_ERROR,
            cdd::CDDiscoveryManager::GetInstance()->ModifyDescriptionByFriendName("New", ""));
  std::string udn;
  EXPECT_EQ(cdd::CD_DISCOVERY_FILE_ERROR,
            cdd::CDDiscoveryManager::GetInstance()->ModifyDescriptionByCreatingUDN("", udn));
  // Without a folder no UDN is handed out, unlike the failed rename, which returns one along with
  // its error.
  EXPECT_EQ("", udn);
}

// A name the description could not read back is not written: the next
// registration would fail, or read another name.
TEST_F(RegistrationTest, RenameTheFileWouldNotReadBackIsRefused) {
  cdd::RegisteredDeviceInfo out;
  ASSERT_EQ(0, Register(out));
  const std::string stored = DescriptionBytes();
  for (const std::string& name : {std::string("C:\\"), std::string("a</friendlyName><b>"),
                                  std::string("<!-- x -->y")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE, cdd::SetFriendlyName(out.handler_id, name, dir()));
    EXPECT_EQ(stored, DescriptionBytes());
    ExpectNamed(out.handler_id, "Téléphone de Zoë",
                "DLNADOC/1.50 TVO_QRD_Téléphone de Zoë/1.0 UPnP/1.0");
  }
  ASSERT_EQ(0, cdd::UnRegisterDevice(out.handler_id));
  cdd::RegisteredDeviceInfo again;
  ASSERT_EQ(0, Register(again));
  EXPECT_EQ(out.udn, again.udn);
}

TEST_F(RegistrationTest, UnknownDevicesAndStartStop) {
  kel_test::LogCapture log;
  std::string name;
  // Nothing is registered yet, so even 2, the first ID given out, is unknown. Calls that take an
  // ID answer INVALID_ARGUMENT, those that take a UDN answer FAILURE.
  EXPECT_EQ(cdd::CD_DISCOVERY_INVALID_ARGUMENT, cdd::UnRegisterDevice(2));
  EXPECT_EQ(cdd::CD_DISCOVERY_INVALID_ARGUMENT, cdd::SetFriendlyName(2, "x", dir()));
  EXPECT_EQ(cdd::CD_DISCOVERY_INVALID_ARGUMENT, cdd::GetFriendlyName(2, name));
  EXPECT_EQ(cdd::CD_DISCOVERY_INVALID_ARGUMENT,
            cdd::CDDiscoveryManager::GetInstance()->SetUserAgent(2, "x"));
  EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE, cdd::StartDevice("uuid:nobody"));
  EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE, cdd::StopDevice("uuid:nobody"));

  cdd::RegisteredDeviceInfo out;
  ASSERT_EQ(0, Register(out));
  cdd::DeviceInfo record;
  EXPECT_EQ(0, cdd::StartDevice(out.udn));
  // RegisteredRecord gives a copy, so the record is fetched again after each change of state.
  ASSERT_TRUE(RegisteredRecord(out.handler_id, record));
  EXPECT_TRUE(record.active);
  EXPECT_EQ(0, cdd::StopDevice(out.udn));
  ASSERT_TRUE(RegisteredRecord(out.handler_id, record));
  EXPECT_FALSE(record.active);
  EXPECT_EQ(cdd::CD_DISCOVERY_FAILURE, cdd::StartDevice(""));
}

TEST(DiscoveryErrorTest, EveryCodeHasItsName) {
  EXPECT_STREQ("CD_DISCOVERY_OK", cdd::CDDiscoveryErrorName(0));
  EXPECT_STREQ("CD_DISCOVERY_FAILURE", cdd::CDDiscoveryErrorName(1));
  EXPECT_STREQ("CD_DISCOVERY_FILE_ERROR", cdd::CDDiscoveryErrorName(6000));
  EXPECT_STREQ("CD_DISCOVERY_BYEBYE_FAILED", cdd::CDDiscoveryErrorName(6001));
  EXPECT_STREQ("CD_DISCOVERY_INVALID_ARGUMENT", cdd::CDDiscoveryErrorName(6002));
  // One past the last known code, 6002, gives the name for unknown values.
  EXPECT_STREQ("CD_DISCOVERY_UNKNOWN", cdd::CDDiscoveryErrorName(6003));
}

}  // namespace
