// Endings that race: a stop while pieces are being written, and a time-out
// while the last bytes arrive, with the writes on the download's own writer
// and on the engine's thread. Each loop must end without a hang and with
// exactly one final outcome. And the order of the pieces as the writes move
// between the two.
#include <android/log_capture.h>

#include "tests/filetransfer/download_test_support.h"

namespace kel_test {
namespace {

using namespace std::chrono_literals;

constexpr int kLoops = 100;

void DropLine(int, const char*, const char*, void*) {}

class DownloadRaceTest : public DownloadTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    kel_standin::SetLogSink(&DropLine, nullptr);
    DownloadTest::SetUp();
    WriteOnOwnThread(GetParam());
  }
  void TearDown() override {
    DownloadTest::TearDown();
    kel_standin::SetLogSink(nullptr, nullptr);
  }
};

TEST_P(DownloadRaceTest, StopWhileWriting) {
  // Small pieces and a short queue, so that a stop finds the engine's
  // callback writing one or waiting for room.
  ftd::FTDHttpGetClientSession::max_queued_pieces_ = 2;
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

TEST_P(DownloadRaceTest, TimeOutWhileCompleting) {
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

INSTANTIATE_TEST_SUITE_P(Writes, DownloadRaceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OnOwnWriter" : "OnEngineThread";
                         });

TEST_F(DownloadTest, PiecesKeepTheirOrderAsTheWritesMoveBetweenThreads) {
  // Alone, the download writes on its own writer, whose queue fills as the
  // socket outpaces the disk; while two others receive too it writes on the
  // engine's thread, behind what is queued; then on its writer again.
  ftd::FTDHttpGetClientSession::max_overlapped_ = 1;
  constexpr std::size_t kBurst = 4 << 20;
  const std::string body = RandomBytes(8 * kBurst, 21);
  const std::string other = RandomBytes(64 * 1024, 22);
  for (int loop = 0; loop < 10; ++loop) {
    SCOPED_TRACE(loop);
    const std::string n = std::to_string(loop);
    // Bursts that outpace the disk, with pauses between them that the others
    // start and end in.
    PeerScript main_script = PeerScript().ReadHead().Send(LengthHead(body.size()));
    for (std::size_t at = 0; at < body.size(); at += kBurst) {
      main_script.Send(body.substr(at, kBurst)).Pause(std::chrono::milliseconds(5));
    }
    ScriptedPeer main_peer(main_script.KeepOpen());
    auto slow = [&] {
      return PeerScript().ReadHead().Send(LengthHead(other.size()) + other.substr(0, 1024))
          .Pause(std::chrono::milliseconds(20 + loop)).Send(other.substr(1024)).KeepOpen();
    };
    ScriptedPeer first(slow());
    ScriptedPeer second(slow());
    const int main_id = Start(main_peer, "main" + n + ".bin", static_cast<std::int64_t>(body.size()), "m" + n);
    // The others come at a different moment of the main download each loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(6 + loop % 5));
    const int first_id = Start(first, "first" + n + ".bin", static_cast<std::int64_t>(other.size()), "f" + n);
    const int second_id = Start(second, "second" + n + ".bin", static_cast<std::int64_t>(other.size()), "s" + n);
    ASSERT_GT(main_id, 0);
    ASSERT_GT(first_id, 0);
    ASSERT_GT(second_id, 0);
    EXPECT_EQ(Final(first_id).status, ftd::FINISHED);
    EXPECT_EQ(Final(second_id).status, ftd::FINISHED);
    EXPECT_EQ(Final(main_id).status, ftd::FINISHED);
    EXPECT_TRUE(ReadFile(InDownloads("main" + n + ".bin")) == body);
    EXPECT_TRUE(ReadFile(InDownloads("first" + n + ".bin")) == other);
    EXPECT_TRUE(ReadFile(InDownloads("second" + n + ".bin")) == other);
  }
}

}  // namespace
}  // namespace kel_test
