// The body pieces of every asynchronous client come out of one byte budget:
// a download whose application holds on to its pieces stops at its
// always-granted count and goes on once they are given back, every byte in
// order; once nothing is out or open the pool keeps no block.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "streaming/detail/piece_pool.h"
#include "tests/support/streaming_client_support.h"

namespace kel_test {
namespace {

namespace streaming = kel_upnp::streaming;
using streaming::detail::PiecePool;

constexpr std::size_t kBody = 4 * 1024 * 1024;

// What the application got, holding the pieces while `hold`.
struct Holder {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = true;
  std::vector<void*> pieces;
  std::string body;
  bool ended = false;
  bool failed = false;

  void Take(void* data, unsigned length, bool terminal) {
    std::lock_guard<std::mutex> lock(mutex);
    body.append(static_cast<const char*>(data), length);
    if (hold && data != nullptr) {
      pieces.push_back(data);
    } else {
      streaming::Free(data);
    }
    ended = ended || terminal;
    changed.notify_all();
  }
};
Holder g_holder;

void OnException(int, int, streaming::HTTPException) {
  std::lock_guard<std::mutex> lock(g_holder.mutex);
  g_holder.failed = g_holder.ended = true;
  g_holder.changed.notify_all();
}
void OnResponse(int, int, streaming::ResHeaderInfo* header, void* body, unsigned length,
                bool complete) {
  streaming::FreeResponseHeader(header);
  g_holder.Take(body, length, complete);
}
void OnPayload(int, int, void* data, unsigned length, bool last) {
  g_holder.Take(data, length, last);
}
void OnSent(int, int, unsigned) {}
const streaming::ClientAppCallbacks kCallbacks = {&OnException, &OnResponse, &OnPayload, &OnSent};

// Polls `done` every 2 ms for at most 20 s.
template <typename Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class PiecePoolTest : public StreamingClientTest {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_holder.mutex);
      g_holder.hold = true;
      g_holder.pieces.clear();
      g_holder.body.clear();
      g_holder.ended = g_holder.failed = false;
    }
    StreamingClientTest::SetUp();
  }
  void TearDown() override {
    PiecePool::budget_ = streaming::detail::kPieceBudget;
    StreamingClientTest::TearDown();
  }
};

TEST_F(PiecePoolTest, HeldPiecesStopTheDownloadUntilGivenBack) {
  PiecePool::budget_ = 0;
  PiecePool& pool = PiecePool::Instance();
  const std::string body = RandomBytes(kBody, 17);
  PeerScript script;
  script.ReadRequest().Send(LengthResponse(body)).KeepOpen();
  ScriptedPeer peer(script);
  int id = -1;
  ASSERT_EQ(streaming::StartClient(&kCallbacks, "127.0.0.1", peer.port(), &id), 0);
  const streaming::ReqHeaderInfo header = GetHeader();
  ASSERT_EQ(streaming::SendHTTPRequest(id, &header), 0);

  ASSERT_TRUE(WaitUntil([&] { return pool.WaitingCount() == 1; })) << "the download never waited";
  {
    std::lock_guard<std::mutex> lock(g_holder.mutex);
    EXPECT_EQ(g_holder.pieces.size(), streaming::detail::kPiecesAlwaysGranted);
    EXPECT_FALSE(g_holder.ended);
    g_holder.hold = false;
    for (void* piece : g_holder.pieces) streaming::Free(piece);
    g_holder.pieces.clear();
  }
  {
    std::unique_lock<std::mutex> lock(g_holder.mutex);
    ASSERT_TRUE(g_holder.changed.wait_for(lock, std::chrono::seconds(20),
                                          [] { return g_holder.ended; }));
    EXPECT_FALSE(g_holder.failed);
    EXPECT_TRUE(g_holder.body == body) << g_holder.body.size() << " of " << body.size();
  }
  EXPECT_TRUE(WaitForgotten(id));
  EXPECT_TRUE(WaitUntil([&] { return pool.OutBytes() == 0 && pool.SpareBytes() == 0; }))
      << pool.OutBytes() << " bytes out, " << pool.SpareBytes() << " kept";
}

}  // namespace
}  // namespace kel_test
