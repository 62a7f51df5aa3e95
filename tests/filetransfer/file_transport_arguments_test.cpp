// What the FileTransport service reads from a sender: the CreateSession
// arguments, the item descriptor, and the session numbers it hands out.
#include <set>

#include <gmock/gmock.h>

#include "tests/filetransfer/file_transport_test_support.h"

namespace kel_test {
namespace {

using ::testing::StartsWith;
// A vector of pairs, not a map, because the table depends on order and on duplicates: the same
// name may come twice, and which value wins is part of what is checked.
typedef std::vector<std::pair<std::string, std::string>> Args;

// One CreateSession call and its outcome. When accepted is false the loop moves on after checking
// the fault, so the expected values below it are never compared; the refused rows just fill them
// with empty strings and zeros.
struct CreateCase {
  const char* what;
  Args arguments;
  bool accepted;
  std::string friendly_name;
  std::string message;
  std::string description;
  std::int64_t total_count;
  std::int64_t total_bytes;
};

// Each row is sent as a real action and then read back through GetSessionInfo, so a pass covers
// both the reply and what the session stored. The limits are tested at their edges: 2147483648 is
// one more than a signed 32-bit count can hold, and 9223372036854775808 one more than INT64_MAX.
TEST_F(FileTransportTest, CreateSessionArgumentTable) {
  const CreateCase cases[] = {
      {"all five, escaped text unescaped",
       {{"SenderFriendlyName", "A&amp;B"}, {"Message", "hi &lt;there&gt;"},
        {"TransportDescription", "photos"}, {"TotalCount", "3"}, {"TotalBytes", "10"}},
       true, "A&B", "hi <there>", "photos", 3, 10},
      {"names matched ignoring case, as substrings",
       {{"senderfriendlyname", "x"}, {"MySenderFriendlyName", "y"}, {"totalcount", "1"},
        {"TOTALBYTES", "5"}},
       true, "y", "", "", 1, 5},
      {"a later argument overwrites", {{"TotalCount", "1"}, {"TotalCount", "4"}, {"TotalBytes", "1"}},
       true, "", "", "", 4, 1},
      {"a signed count", {{"TotalCount", "+2"}, {"TotalBytes", "1"}}, true, "", "", "", 2, 1},
      {"an unconvertible size keeps the earlier one",
       {{"TotalCount", "1"}, {"TotalBytes", "7"}, {"TotalBytes", "x"}}, true, "", "", "", 1, 7},
      {"largest size", {{"TotalCount", "1"}, {"TotalBytes", "9223372036854775807"}}, true, "", "",
       "", 1, INT64_MAX},
      {"unknown arguments ignored", {{"Color", "red"}, {"TotalCount", "1"}, {"TotalBytes", "1"}},
       true, "", "", "", 1, 1},
      {"count 0", {{"TotalCount", "0"}, {"TotalBytes", "1"}}, false, "", "", "", 0, 0},
      {"count -1", {{"TotalCount", "-1"}, {"TotalBytes", "1"}}, false, "", "", "", 0, 0},
      {"count abc", {{"TotalCount", "abc"}, {"TotalBytes", "1"}}, false, "", "", "", 0, 0},
      {"count with a blank", {{"TotalCount", " 1"}, {"TotalBytes", "1"}}, false, "", "", "", 0, 0},
      {"count beyond 32 bits", {{"TotalCount", "2147483648"}, {"TotalBytes", "1"}}, false, "", "",
       "", 0, 0},
      {"no count", {{"TotalBytes", "1"}}, false, "", "", "", 0, 0},
      {"size 0", {{"TotalCount", "1"}, {"TotalBytes", "0"}}, false, "", "", "", 0, 0},
      {"negative size", {{"TotalCount", "1"}, {"TotalBytes", "-5"}}, false, "", "", "", 0, 0},
      {"size beyond 63 bits", {{"TotalCount", "1"}, {"TotalBytes", "9223372036854775808"}}, false,
       "", "", "", 0, 0},
      {"size beyond 64 bits", {{"TotalCount", "1"}, {"TotalBytes", "18446744073709551616"}}, false,
       "", "", "", 0, 0},
      {"no size", {{"TotalCount", "1"}}, false, "", "", "", 0, 0},
      {"nothing", {}, false, "", "", "", 0, 0},
  };
  // The seven accepted rows come before the refused ones, so the expected ids run from 11101 to
  // 11701 without a gap. An accepted row placed after a refusal would make its expected id depend
  // on whether that refusal used up a number.
  int next_number = 111;  // refusals at the count checks do not use a number
  for (const CreateCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string reply = Action("CreateSession", c.arguments);
    if (!c.accepted) {
      EXPECT_TRUE(IsFault(reply, 402)) << reply;
      continue;
    }
    const std::string id = SessionIdOf(reply);
    // An id is the running number followed by "01", so 111 gives "11101". The increment sits
    // inside the assertion, which evaluates its arguments once, so the number advances once per
    // accepted row.
    ASSERT_EQ(id, std::to_string(next_number++) + "01") << reply;
    ftd::SessionInfo info;
    ftd::ItemList items;
    ASSERT_EQ(handler_->GetSessionInfo(id, info, items), 0);
    EXPECT_EQ(info.sender_friendly_name, c.friendly_name);
    EXPECT_EQ(info.message, c.message);
    EXPECT_EQ(info.transport_description, c.description);
    EXPECT_EQ(info.total_count, c.total_count);
    EXPECT_EQ(info.total_bytes, c.total_bytes);
    EXPECT_TRUE(items.empty());
  }
}

// 5000000000 is above 2^32 (4294967296); cut to 32 bits it would arrive as 705032704. The value is
// checked on both paths it takes: the call to the listener and the stored session.
TEST_F(FileTransportTest, TotalBytesBeyond32BitsReachTheApplicationExactly) {
  const std::string id = Create("127.0.0.1", "2", "5000000000");
  ASSERT_FALSE(id.empty());
  // The application is asked once the SessionID is answered.
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kCreate, 1));
  const std::vector<ListenerCall> creates = listener_.Of(ListenerCall::kCreate);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].total_bytes, 5000000000LL);
  EXPECT_EQ(creates[0].total_count, 2);
  ftd::SessionInfo info;
  ftd::ItemList items;
  ASSERT_EQ(handler_->GetSessionInfo(id, info, items), 0);
  EXPECT_EQ(info.total_bytes, 5000000000LL);
}

// The numbers 111 to 999 give 889 possible ids. The test uses each once, with two refused by the
// listener, then shows that the search wraps, takes only the free ones, fails when none is left,
// and finds a number again after a close.
TEST_F(FileTransportTest, SessionNumbersWrapAndSkipIdsInUse) {
  // One address takes every number here, so its own bound must not stop it.
  ftd::FileTransportHandler::max_sessions_per_requestor_ = 1000;
  const std::set<std::string> refused = {"11201", "11301"};
  // A false answer refuses the session, so its id becomes free again. The lambda holds the set by
  // reference, so the set has to outlive the time this callback is installed.
  listener_.decide = [&](const std::string& id) { return refused.count(id) == 0; };
  const ftd::FileTransportHandler::Arguments arguments = {
      boost::make_shared<cc::StrArgument>(cc::StrArgument{"TotalCount", "1"}),
      boost::make_shared<cc::StrArgument>(cc::StrArgument{"TotalBytes", "1"})};
  int action_id = 1000000;  // never pending: the answers go nowhere
  // Calls the handler directly instead of sending an action. The list is read right after the loop
  // with no wait, so the test relies on the listener's call being recorded by the time
  // DispatchAction returns.
  for (int n = 111; n <= 999; ++n) {
    handler_->DispatchAction(action_id++, "CreateSession", "127.0.0.1", "127.0.0.1", arguments);
  }
  std::vector<ListenerCall> creates = listener_.Of(ListenerCall::kCreate);
  // Refused sessions are counted too, since the listener records the question whatever it answers.
  // That keeps the index in step with the number: 112 is at index 1 and 999 at index 888. The
  // assertion also guards the indexing below.
  ASSERT_EQ(creates.size(), 889u);
  for (int n = 111; n <= 999; ++n) {
    EXPECT_EQ(creates[static_cast<std::size_t>(n - 111)].session_id, std::to_string(n) + "01");
  }
  // After 999 comes 111 again, still in use: the refused numbers are free.
  listener_.decide = nullptr;
  handler_->DispatchAction(action_id++, "CreateSession", "127.0.0.1", "127.0.0.1", arguments);
  handler_->DispatchAction(action_id++, "CreateSession", "127.0.0.1", "127.0.0.1", arguments);
  creates = listener_.Of(ListenerCall::kCreate);
  ASSERT_EQ(creates.size(), 891u);
  EXPECT_EQ(creates[889].session_id, "11201");
  EXPECT_EQ(creates[890].session_id, "11301");
  // Every id is in use: refused, and nothing is created.
  EXPECT_TRUE(IsFault(Action("CreateSession", {{"TotalCount", "1"}, {"TotalBytes", "1"}}), 501));
  // An unchanged count shows that the listener is not even asked when no id is free.
  EXPECT_EQ(listener_.Of(ListenerCall::kCreate).size(), 891u);
  // Closing one frees its number for the next session.
  EXPECT_THAT(Action("CloseSession", {{"SessionID", "50001"}}), StartsWith("HTTP/1.1 200 OK\r\n"));
  // The answer goes out before the session leaves the table.
  EXPECT_TRUE(kel_test::WaitUntil([&] {
    ftd::SessionInfo session;
    ftd::ItemList items;
    return handler_->GetSessionInfo("50001", session, items) != 0;
  }));
  // All other ids are still taken, so wherever the search starts it can only end at 500. Without
  // the wait above, the closed session could still hold its id and this call would be refused like
  // the one before.
  EXPECT_EQ(Create(), "50001");
}

struct ItemExpectation {
  std::string name;
  std::string type;
  std::string source_url;
  std::string target;
  std::int64_t length;
};

// The items list holds only what should survive parsing, in document order; an empty list means
// the descriptor yields nothing.
struct DescriptorCase {
  const char* what;
  std::string descriptor;  // as XML; the case escapes it as a sender does
  std::vector<ItemExpectation> items;
};

TEST(ItemDescriptorTest, DescriptorTable) {
  // The TargetURL here is "x", yet the rows expect the target "a.jpg": the target comes from Name.
  const std::string full =
      "<Item><Name>a.jpg</Name><Type>image/jpeg</Type><Length>10</Length>"
      "<Location><SourceURL>http://h:1/a</SourceURL><TargetURL>x</TargetURL></Location></Item>";
  // A bad Length drops its own item only, while a missing one counts as 0. For the target, a dot
  // anywhere in the name is enough to leave it as it is: "../../etc/passwd" and ".." stay, but
  // "/abs/x" becomes "/abs/x.dat". An empty or missing name leaves name empty and gives
  // "received.dat".
  const DescriptorCase cases[] = {
      {"one full item", full, {{"a.jpg", "image/jpeg", "http://h:1/a", "a.jpg", 10}}},
      {"three items, the second with a bad Length",
       "<Item><Name>1.a</Name><Length>1</Length></Item>"
       "<Item><Name>2.a</Name><Length>12x</Length></Item>"
       "<Item><Name>3.a</Name><Length>3</Length></Item>",
       {{"1.a", "", "", "1.a", 1}, {"3.a", "", "", "3.a", 3}}},
      {"whitespace between items", "<Item><Name>1.a</Name></Item>\r\n  <Item><Name>2.a</Name></Item>\n",
       {{"1.a", "", "", "1.a", 0}, {"2.a", "", "", "2.a", 0}}},
      {"other top-level elements skipped", "<Other/>" + full + "<Junk>t</Junk>",
       {{"a.jpg", "image/jpeg", "http://h:1/a", "a.jpg", 10}}},
      {"no Item element", "<Items><Other/></Items>", {}},
      {"an Item that is not top-level", "<Items>" + full + "</Items>", {}},
      {"malformed XML", "<Item><Name>a</Name>", {}},
      {"not XML", "just text", {}},
      {"empty", "", {}},
      {"no extension gets .dat", "<Item><Name>photo</Name></Item>", {{"photo", "", "", "photo.dat", 0}}},
      {"empty name", "<Item><Name></Name></Item>", {{"", "", "", "received.dat", 0}}},
      {"no Name", "<Item><Length>5</Length></Item>", {{"", "", "", "received.dat", 5}}},
      {"empty Item", "<Item/>", {{"", "", "", "received.dat", 0}}},
      {"entities in name and URL",
       "<Item><Name>R&amp;D.txt</Name><Location><SourceURL>http://h:1/a?x=1&amp;y=2</SourceURL>"
       "</Location></Item>",
       {{"R&D.txt", "", "http://h:1/a?x=1&y=2", "R&D.txt", 0}}},
      {"children in any order, names exact",
       "<Item><Location><SourceURL>u</SourceURL></Location><name>n</name><Length>4</Length>"
       "<Name>b.c</Name></Item>",
       {{"b.c", "", "u", "b.c", 4}}},
      {"negative Length", "<Item><Name>a.b</Name><Length>-1</Length></Item>", {}},
      {"Length beyond 63 bits", "<Item><Name>a.b</Name><Length>9223372036854775808</Length></Item>",
       {}},
      {"Length with blanks", "<Item><Name>a.b</Name><Length> 5</Length></Item>", {}},
      {"largest Length", "<Item><Name>a.b</Name><Length>9223372036854775807</Length></Item>",
       {{"a.b", "", "", "a.b", INT64_MAX}}},
      {"hostile names kept for the download to make safe",
       "<Item><Name>../../etc/passwd</Name></Item><Item><Name>/abs/x</Name></Item>"
       "<Item><Name>..</Name></Item><Item><Name>a\\b</Name></Item>",
       {{"../../etc/passwd", "", "", "../../etc/passwd", 0},
        {"/abs/x", "", "", "/abs/x.dat", 0},
        {"..", "", "", "..", 0},
        {"a\\b", "", "", "a\\b.dat", 0}}},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.what);
    ftd::ItemList items;
    // The parser takes the descriptor still escaped, so an entity within it is escaped twice:
    // "R&amp;D.txt" goes in as "R&amp;amp;D.txt", and comes out as "R&D.txt" after the unescaping
    // and the XML parse.
    ftd::FileTransportHandler::ParseItemDescriptor(Escaped(c.descriptor), items);
    // Has to stop the test on a mismatch, because the loop below steps through both lists together
    // and would run past the end of a shorter result.
    ASSERT_EQ(items.size(), c.items.size());
    auto item = items.begin();
    for (const ItemExpectation& expected : c.items) {
      EXPECT_EQ((*item)->name, expected.name);
      EXPECT_EQ((*item)->type, expected.type);
      EXPECT_EQ((*item)->source_url, expected.source_url);
      EXPECT_EQ((*item)->target, expected.target);
      EXPECT_EQ((*item)->length, expected.length);
      // The state of an item before any download: no id and no bytes. The percentage starts at -1,
      // outside 0 to 100, so it differs from a real 0.
      EXPECT_EQ((*item)->client_id, -1);
      EXPECT_EQ((*item)->received_bytes, 0);
      EXPECT_EQ((*item)->progress_percent, -1);
      ++item;
    }
  }
}

// The parser adds to the list it is given and does not clear it, so a caller that wants only the
// new items must pass an empty list.
TEST(ItemDescriptorTest, ItemsAreAppended) {
  ftd::ItemList items;
  ftd::FileTransportHandler::ParseItemDescriptor(Escaped("<Item><Name>1.a</Name></Item>"), items);
  ftd::FileTransportHandler::ParseItemDescriptor(Escaped("<Item><Name>2.a</Name></Item>"), items);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items.back()->name, "2.a");
}

// Offers one good item, then descriptors that yield none, and checks that each is refused with 402
// while the first item stays in the session.
TEST_F(FileTransportTest, ADescriptorWithoutItemsKeepsTheSessionsItems) {
  const std::string id = Create();
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthResponse("abc")).Close());
  ASSERT_THAT(Offer(id, ItemXml("a.txt", "http://127.0.0.1:" + std::to_string(peer.port()) + "/a",
                                "3")),
              StartsWith("HTTP/1.1 200 OK\r\n"));
  // Waits for the download to finish, so that the refused offers below meet a session whose item
  // is settled.
  ASSERT_TRUE(listener_.WaitKind(ListenerCall::kFinish, 1));
  // Three ways to yield no item: well-formed XML without an Item, XML that is cut off, and an
  // empty text.
  for (const char* descriptor : {"<Other/>", "<Item>", ""}) {
    SCOPED_TRACE(descriptor);
    EXPECT_TRUE(IsFault(Offer(id, descriptor), 402));
    EXPECT_TRUE(IsFault(Offer(id, descriptor, "127.0.0.1", "TransportItem"), 402));
  }
  ftd::SessionInfo info;
  ftd::ItemList items;
  ASSERT_EQ(handler_->GetSessionInfo(id, info, items), 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items.front()->name, "a.txt");
}

}  // namespace
}  // namespace kel_test
