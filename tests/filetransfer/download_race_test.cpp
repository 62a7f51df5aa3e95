// Endings that race: a stop while pieces are being written, and a time-out
// while the last bytes arrive. Each loop must end without a
// hang and with exactly one final outcome.
#include <android/log_capture.h>

#include "tests/filetransfer/download_test_support.h"

namespace kel_test {
namespace {

using namespace std::chrono_literals;

constexpr int kLoops = 100;

void DropLine(int, const char*, const char*, void*) {}

class DownloadRaceTest : public DownloadTest {
 protected:
  void SetUp() override {
    kel_standin::SetLogSink(&DropLine, nullptr);
    DownloadTest::SetUp();
  }
  void TearDown() override {
    DownloadTest::TearDown();
    kel_standin::SetLogSink(nullptr, nullptr);
  }
};

TEST_F(DownloadRaceTest, StopWhileWriting) {
  // Small pieces, so that a stop finds the engine's callback writing one.
  kel_upnp::streaming::ClientLimits limits;
  limits.readBufferSize = 4096;
  SetClientLimits(limits);
  const std::string body = RandomBytes(512 * 1024, 11);
  for (int loop = 0; loop < kLoops; ++loop) {
    SCOPED_TRACE(loop);
    ScriptedPeer peer(
        PeerScript().ReadHead().SendInWrites(LengthResponse(body), 16 * 1024).Close());
    const std::string name = "stop" + std::to_string(loop) + ".bin";
    const int id = Start(peer, name, static_cast<std::int64_t>(body.size()), "s" + std::to_string(loop));
    ASSERT_GT(id, 0);
    // Stop at a different moment each loop: at once, or after some pieces.
    const auto wait_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(loop % 10);
    while (std::chrono::steady_clock::now() < wait_until) std::this_thread::yield();
    const int stopped = client_.StopStreamingClientSession("s" + std::to_string(loop));
    ASSERT_TRUE(WaitGone(id));
    ASSERT_TRUE(ftd::FTDStreamingClient::WaitForCompletions(20s));
    const std::vector<StatusReport> finals = notifier_.Finals(id);
    if (finals.empty()) {
      // Cancelled: reported by nobody, the service sends its own event.
      EXPECT_EQ(stopped, 0);
    } else {
      ASSERT_EQ(finals.size(), 1u);
      EXPECT_EQ(finals[0].status, ftd::FINISHED);
      EXPECT_EQ(ReadFile(InDownloads(name)), body);
    }
  }
}

TEST_F(DownloadRaceTest, TimeOutWhileCompleting) {
  ftd::FTDHttpGetClientSession::tcp_timeout_ = 30;
  const std::string body = RandomBytes(64 * 1024, 12);
  int finished = 0;
  for (int loop = 0; loop < kLoops; ++loop) {
    SCOPED_TRACE(loop);
    // The rest of the body comes around the moment the time-out falls due.
    ScriptedPeer peer(PeerScript().ReadHead().Send(LengthHead(body.size()) + body.substr(0, 100))
                          .Pause(std::chrono::milliseconds(26 + loop % 9))
                          .Send(body.substr(100)).KeepOpen());
    const std::string name = "late" + std::to_string(loop) + ".bin";
    const int id = Start(peer, name, static_cast<std::int64_t>(body.size()));
    ASSERT_GT(id, 0);
    const StatusReport report = Final(id);
    if (report.status == ftd::FINISHED) {
      ++finished;
      EXPECT_EQ(ReadFile(InDownloads(name)), body);
    } else {
      EXPECT_EQ(report.status, ftd::ERROR);
      EXPECT_EQ(report.reason, ftd::REASON_TIMEOUT);
    }
  }
  std::printf("finished before the time-out in %d of %d loops\n", finished, kLoops);
}

}  // namespace
}  // namespace kel_test
