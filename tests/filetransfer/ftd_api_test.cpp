// The flat device API without a network: its argument and state checks, the
// records it builds for the host, the reports its listener turns into calls
// of the host's table, and the gate that lets StopFtd drop the listener while
// a report is in flight.
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>

#include "filetransfer/detail/listener_gate.h"
#include "filetransfer/ftd_api.h"
#include "filetransfer/ftd_api_action_response.h"
#include "filetransfer/ftd_error.h"
#include "tests/support/device_description.h"
#include "tests/support/recording_table.h"
#include "tests/support/temp_dir.h"

namespace {

namespace ftd = filesharedevice::ftd;
using kel_test::Report;
using kel_test::RecordingTable;
using kel_test::Text;

// What the outputs hold before a call that must not touch them.
sessioninfo* const kUntouchedSession = reinterpret_cast<sessioninfo*>(0x1);
transportitem* const kUntouchedItems = reinterpret_cast<transportitem*>(0x2);
char* const kUntouchedText = reinterpret_cast<char*>(0x3);

boost::shared_ptr<ftd::ItemDescriptor> Item(const std::string& name, const std::string& target,
                                            std::int64_t length, std::int64_t received) {
  auto item = boost::make_shared<ftd::ItemDescriptor>();
  item->name = name;
  item->type = name.empty() ? "" : "image/jpeg";
  item->source_url = name.empty() ? "" : "http://10.1.0.2:9000/" + name;
  item->target = target;
  item->length = length;
  item->received_bytes = received;
  return item;
}

ftd::SessionInfo Session(const std::string& sender) {
  ftd::SessionInfo session;
  session.status = std::string(1, static_cast<char>(ftd::TRANSPORTING));
  session.session_id = "111102";
  session.sender_friendly_name = sender;
  session.message = "hello";
  session.transport_description = "";
  session.total_bytes = 5000000000LL;
  session.total_count = 3;
  session.completed_count = 1;
  return session;
}

class FlatApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingTable::Get().Reset();
    kel_test::CopyDescriptionFixture(folder_.path());
  }
  void TearDown() override {
    if (ftd_service != nullptr) TerminateFtd();
  }
  std::string folder() const { return folder_.path().string(); }

  kel_test::TempDir folder_;
};

TEST_F(FlatApiTest, NothingAnswersBeforeInitialising) {
  ASSERT_EQ(nullptr, ftd_service);
  char* text = kUntouchedText;
  int port = 77;
  sessioninfo* session = kUntouchedSession;
  transportitem* items = kUntouchedItems;
  const ftdinitcallback table = RecordingTable::Table();
  EXPECT_EQ(1, TerminateFtd());
  EXPECT_EQ(1, StartFtd(&table, folder().c_str()));
  EXPECT_EQ(nullptr, gstFtdinitcallback);
  EXPECT_EQ(nullptr, filetransfer_request_listner);
  StopFtd();
  EXPECT_EQ(1, SetFtdName("name"));
  EXPECT_EQ(1, GetFtdFriendlyName(&text));
  EXPECT_EQ(1, GetFtdUdn(&text));
  EXPECT_EQ(kUntouchedText, text);
  EXPECT_EQ(1, GetFtdHttpPort(&port));
  EXPECT_EQ(77, port);
  EXPECT_EQ(1, CancelSession("111102"));
  EXPECT_EQ(1, GetFtdSessionInfo("111102", &session, &items));
  EXPECT_EQ(kUntouchedSession, session);
  EXPECT_EQ(kUntouchedItems, items);
}

TEST_F(FlatApiTest, NullArgumentsAreRefusedWithoutTouchingTheDevice) {
  EXPECT_EQ(1, InitializeFtd(nullptr, "ftd"));
  EXPECT_EQ(1, InitializeFtd(folder().c_str(), nullptr));
  EXPECT_EQ(nullptr, ftd_service);
  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  const ftdinitcallback table = RecordingTable::Table();
  sessioninfo* session = kUntouchedSession;
  transportitem* items = kUntouchedItems;
  EXPECT_EQ(1, StartFtd(nullptr, folder().c_str()));
  EXPECT_EQ(1, StartFtd(&table, nullptr));
  EXPECT_EQ(nullptr, gstFtdinitcallback);
  EXPECT_EQ(1, SetFtdName(nullptr));
  EXPECT_EQ(1, GetFtdFriendlyName(nullptr));
  EXPECT_EQ(1, GetFtdUdn(nullptr));
  EXPECT_EQ(1, GetFtdHttpPort(nullptr));
  EXPECT_EQ(1, CancelSession(nullptr));
  EXPECT_EQ(1, GetFtdSessionInfo(nullptr, &session, &items));
  EXPECT_EQ(1, GetFtdSessionInfo("111102", nullptr, &items));
  EXPECT_EQ(1, GetFtdSessionInfo("111102", &session, nullptr));
  EXPECT_EQ(kUntouchedSession, session);
  EXPECT_EQ(kUntouchedItems, items);
}

TEST_F(FlatApiTest, GettersOfAnInitialisedDeviceBeforeItsStart) {
  ASSERT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  char* udn = kUntouchedText;
  EXPECT_EQ(0, GetFtdUdn(&udn));
  EXPECT_EQ(nullptr, udn);
  int port = 77;
  EXPECT_EQ(0, GetFtdHttpPort(&port));
  EXPECT_EQ(0, port);
  // No session exists: 12001, and the outputs stay as they were.
  sessioninfo* session = kUntouchedSession;
  transportitem* items = kUntouchedItems;
  EXPECT_EQ(ftd::FTD_SESSION_NOT_FOUND, GetFtdSessionInfo("111102", &session, &items));
  EXPECT_EQ(kUntouchedSession, session);
  EXPECT_EQ(kUntouchedItems, items);
  EXPECT_EQ(1, CancelSession("111102"));
}

// A description without the service fails, keeps the object, and a later
// call with a good one succeeds.
TEST_F(FlatApiTest, InitialisingAgainAfterAFailure) {
  std::ofstream(folder_.PathOf("DeviceDescription.xml")) << "<root><device/></root>";
  EXPECT_EQ(ftd::FTD_INVALID_DESCRIPTION, InitializeFtd(folder().c_str(), "ftd"));
  ftd::FTDService* kept = ftd_service;
  EXPECT_NE(nullptr, kept);
  kel_test::CopyDescriptionFixture(folder_.path());
  EXPECT_EQ(0, InitializeFtd(folder().c_str(), "ftd"));
  EXPECT_EQ(kept, ftd_service);
  EXPECT_EQ(0, TerminateFtd());
  EXPECT_EQ(nullptr, ftd_service);
  EXPECT_EQ(1, TerminateFtd());
}

TEST(ItemDescriptorToTransportItem, BuildsTheListInOrder) {
  const ftd::ItemList items = {Item("a.jpg", "a.jpg", 1000, 400), Item("", "received.dat", 0, 0),
                               Item("b", "b.dat", 5000000000LL, 5000000000LL)};
  transportitem* list = kUntouchedItems;
  ItemDescriptorToTransportItem(items, &list);
  ASSERT_NE(nullptr, list);
  const transportitem* node = list;
  EXPECT_STREQ("a.jpg", node->name);
  EXPECT_STREQ("image/jpeg", node->type);
  EXPECT_STREQ("http://10.1.0.2:9000/a.jpg", node->source_url);
  EXPECT_STREQ("a.jpg", node->target_url);
  EXPECT_EQ(1000, node->length);
  EXPECT_EQ(400, node->download_length);
  node = node->next;
  ASSERT_NE(nullptr, node);
  // Empty texts arrive as null pointers.
  EXPECT_EQ(nullptr, node->name);
  EXPECT_EQ(nullptr, node->type);
  EXPECT_EQ(nullptr, node->source_url);
  EXPECT_STREQ("received.dat", node->target_url);
  node = node->next;
  ASSERT_NE(nullptr, node);
  EXPECT_EQ(5000000000LL, node->length);
  EXPECT_EQ(nullptr, node->next);
  FreeTransportItemList(list);

  list = kUntouchedItems;
  ItemDescriptorToTransportItem(ftd::ItemList(), &list);
  EXPECT_EQ(nullptr, list);
  ItemDescriptorToTransportItem(items, nullptr);
}

// The listener with every slot set: each report reaches its slot with the
// records built from the service's, and nothing is left allocated after.
TEST(FTDAPIActionResponse, EachReportReachesItsSlotWithItsRecords) {
  RecordingTable::Get().Reset(true);
  ftd::FTDAPIActionResponse listener(RecordingTable::Table());
  bool accept = false;
  listener.OnCreatSessionRequest("111102", 3, 5000000000LL, accept);
  EXPECT_TRUE(accept);
  const ftd::ItemList items = {Item("a.jpg", "a.jpg", 1000, 400), Item("b", "b.dat", 10, 0)};
  const ftd::SessionInfo session = Session("Sender");
  listener.OnSessionCancelRequest(session);
  listener.OnSessionCloseRequest(session);
  listener.OnTransferItemRequest(session, items);
  listener.OnTransferItemProgress(session, items);
  listener.OnTransferItemFinish(session, items);
  listener.OnTransferItemError(session, ftd::REASON_TIMEOUT, items);
  // No items and no sender name: null pointers, not empty texts.
  listener.OnTransferItemProgress(Session(""), ftd::ItemList());

  const std::vector<Report> reports = RecordingTable::Get().Reports();
  ASSERT_EQ(8u, reports.size());
  EXPECT_EQ(kel_test::kCreateSession, reports[0].slot);
  EXPECT_EQ(Text("111102"), reports[0].session_id);
  EXPECT_EQ(3, reports[0].total_count);
  EXPECT_EQ(5000000000LL, reports[0].total_bytes);
  EXPECT_FALSE(reports[0].accept_in);
  for (int slot = 1; slot <= 6; ++slot) {
    SCOPED_TRACE(slot);
    const Report& report = reports[static_cast<size_t>(slot)];
    EXPECT_EQ(slot, report.slot);
    EXPECT_EQ(Text(std::string(1, static_cast<char>(ftd::TRANSPORTING))), report.status);
    EXPECT_EQ(Text("111102"), report.session_id);
    EXPECT_EQ(Text("Sender"), report.friendly_name);
    EXPECT_EQ(Text("hello"), report.description);
    EXPECT_EQ(std::nullopt, report.transport_description);
    EXPECT_EQ(5000000000LL, report.total_size);
    EXPECT_EQ(3, report.record_total_count);
    EXPECT_EQ(1, report.success_count);
    if (slot >= 3) {
      ASSERT_EQ(2u, report.items.size());
      EXPECT_EQ(Text("a.jpg"), report.items[0].name);
      EXPECT_EQ(400, report.items[0].download_length);
      EXPECT_EQ(Text("b.dat"), report.items[1].target_url);
    }
  }
  EXPECT_EQ(ftd::REASON_TIMEOUT, reports[6].reason);
  EXPECT_EQ(std::nullopt, reports[7].friendly_name);
  EXPECT_TRUE(reports[7].items_null);
}

// A host that leaves slots empty: no call, and the session request's flag
// stays exactly as the service passed it.
TEST(FTDAPIActionResponse, EmptySlotsDropTheirReports) {
  RecordingTable::Get().Reset();
  ftdinitcallback table = {};
  ftd::FTDAPIActionResponse listener(table);
  for (bool preset : {false, true}) {
    bool accept = preset;
    listener.OnCreatSessionRequest("111102", 1, 1, accept);
    EXPECT_EQ(preset, accept);
  }
  const ftd::ItemList items = {Item("a.jpg", "a.jpg", 1, 0)};
  listener.OnSessionCancelRequest(Session("x"));
  listener.OnSessionCloseRequest(Session("x"));
  listener.OnTransferItemRequest(Session("x"), items);
  listener.OnTransferItemProgress(Session("x"), items);
  listener.OnTransferItemFinish(Session("x"), items);
  listener.OnTransferItemError(Session("x"), 1, items);
  EXPECT_TRUE(RecordingTable::Get().Reports().empty());
}

// The listener copies the table: the host's own may go right after.
TEST(FTDAPIActionResponse, KeepsItsOwnCopyOfTheTable) {
  RecordingTable::Get().Reset();
  auto table = std::make_unique<ftdinitcallback>(RecordingTable::Table());
  ftd::FTDAPIActionResponse listener(*table);
  *table = ftdinitcallback{};
  table.reset();
  listener.OnSessionCloseRequest(Session("x"));
  EXPECT_EQ(1u, RecordingTable::Get().Reports(kel_test::kSessionClose).size());
}

// Counts its calls and how many of them are running; optionally blocks one.
class CountingListener : public ftd::FTDAPIActionResponse {
 public:
  explicit CountingListener(std::atomic<int>* alive)
      : FTDAPIActionResponse(RecordingTable::Table()), alive_(alive) {
    ++*alive_;
  }
  ~CountingListener() override { --*alive_; }

 private:
  std::atomic<int>* alive_;
};

// A report in flight when the gate is detached finishes on a live listener,
// which goes when that report returns; no report passes the gate after.
TEST(ListenerGate, DetachingWhileAReportIsInFlight) {
  RecordingTable::Get().Reset();
  std::atomic<int> alive{0};
  ftd::detail::ListenerGate gate;
  gate.Attach(boost::make_shared<CountingListener>(&alive));
  EXPECT_EQ(1, alive.load());

  RecordingTable::Get().HoldNext(kel_test::kSessionClose);
  std::thread report([&] { gate.OnSessionCloseRequest(Session("x")); });
  ASSERT_TRUE(RecordingTable::Get().WaitUntilHolding());
  gate.Detach();
  EXPECT_FALSE(gate.Attached());
  // Still running: the listener lives on.
  EXPECT_EQ(1, alive.load());
  gate.OnSessionCancelRequest(Session("x"));
  RecordingTable::Get().Release();
  report.join();
  EXPECT_EQ(0, alive.load());
  EXPECT_EQ(1, RecordingTable::Get().Returned(kel_test::kSessionClose));
  EXPECT_TRUE(RecordingTable::Get().Reports(kel_test::kSessionCancel).empty());
}

// Detaching from inside a report does not wait for that report.
class DetachingListener : public ftd::FTDAPIActionResponse {
 public:
  explicit DetachingListener(ftd::detail::ListenerGate* gate)
      : FTDAPIActionResponse(ftdinitcallback{}), gate_(gate) {}
  void OnSessionCloseRequest(const ftd::SessionInfo&) override { gate_->Detach(); }

 private:
  ftd::detail::ListenerGate* gate_;
};

TEST(ListenerGate, DetachingFromInsideAReport) {
  ftd::detail::ListenerGate gate;
  gate.Attach(boost::make_shared<DetachingListener>(&gate));
  gate.OnSessionCloseRequest(Session("x"));
  EXPECT_FALSE(gate.Attached());
}

}  // namespace
