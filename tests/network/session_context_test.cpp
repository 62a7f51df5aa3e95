#include "network/detail/session_context.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "network/network_layer.h"
#include "tests/network/hub_fakes.h"
#include "tests/support/log_capture.h"

namespace {

using kel_test::FakeSession;
using kel_test::LogCapture;
using namespace kel_upnp::network_layer;

// The copy has no terminating zero, so its length must be passed along with it.
char* MallocCopy(const std::string& text) {
  char* buffer = static_cast<char*>(std::malloc(text.size()));
  std::memcpy(buffer, text.data(), text.size());
  return buffer;
}

TEST(SessionContextTest, NullHandleLeavesTheDataWithTheCaller) {
  LogCapture capture;
  std::string* text = new std::string("reply");
  EXPECT_EQ(1, SendResponsePacket(text, 5, nullptr));
  delete text;
  char* buffer = MallocCopy("reply");
  EXPECT_EQ(1, SendBinaryResponsePacket(buffer, 5, nullptr));
  std::free(buffer);
  EXPECT_EQ(1, SendSyncResponsePacket("reply", 5, nullptr));

  auto entries = capture.Entries();
  ASSERT_EQ(3u, entries.size());
  // The prefix is 36 characters long, including the blank after the colon.
  EXPECT_EQ("[NETWORK_LAYER] SendResponsePacket: ", entries[0].text.substr(0, 36));
  EXPECT_NE(std::string::npos, entries[0].text.find("session_context is NULL"));
  EXPECT_NE(std::string::npos, entries[1].text.find("SendBinaryResponsePacket"));
  EXPECT_NE(std::string::npos, entries[2].text.find("SendSyncResponsePacket"));
}

TEST(SessionContextTest, EachCallHandsTheReplyOverAndConsumesTheHandle) {
  struct Case {
    const char* what;
    // The lambdas capture nothing and so convert to this plain function pointer.
    int (*send)(void* handle);
    std::string sent;
  };
  const Case cases[] = {
      {"string, length cuts",
       [](void* handle) { return SendResponsePacket(new std::string("HTTP/1.1 200 OK"), 8, handle); },
       "HTTP/1.1"},
      {"buffer",
       [](void* handle) { return SendBinaryResponsePacket(MallocCopy("abc"), 3, handle); }, "abc"},
      {"blocking", [](void* handle) { return SendSyncResponsePacket("xyz", 3, handle); }, "xyz"},
  };
  // In the first case the length 8 cuts the 15 characters down to "HTTP/1.1".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = boost::make_shared<FakeSession>();
    EXPECT_EQ(0, c.send(CreateSessionContext(session)));
    EXPECT_EQ(1, session.use_count());
    ASSERT_EQ(1u, session->Replies().size());
    EXPECT_EQ(c.sent, session->Replies()[0]);
  }
}

TEST(SessionContextTest, FailedBlockingWriteStillConsumesTheHandle) {
  auto session = boost::make_shared<FakeSession>(2004);
  // The session's own error code must come back unchanged.
  EXPECT_EQ(2004, SendSyncResponsePacket("xyz", 3, CreateSessionContext(session)));
  EXPECT_EQ(1, session.use_count());
}

TEST(SessionContextTest, ReleaseWithoutReply) {
  auto session = boost::make_shared<FakeSession>();
  ReleaseSessionContext(CreateSessionContext(session));
  EXPECT_EQ(1, session.use_count());
  EXPECT_TRUE(session->Replies().empty());
  // Releasing null must do nothing.
  ReleaseSessionContext(nullptr);
}

}  // namespace
