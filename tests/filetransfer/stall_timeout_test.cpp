// The time-out without a byte counts from when bytes came from the sender,
// not from when the engine handed them on: a sender trickling bytes slower
// than a piece fills, but never idle for the time-out, is not cut off while
// its bytes wait in a piece for the piece interval.
#include "tests/filetransfer/download_test_support.h"

namespace kel_test {
namespace {

using namespace std::chrono_literals;

TEST_F(DownloadTest, BytesWaitingInAPieceKeepTheDownloadAlive) {
  // The piece interval (10 s) outlasts the whole trickle; the time-out is
  // ten times the gap between two bytes.
  ftd::FTDHttpGetClientSession::tcp_timeout_ = 1000;
  const std::string body = RandomBytes(20, 8);
  PeerScript script = PeerScript().ReadHead().Send(LengthHead(body.size()));
  for (char c : body) script.Pause(100ms).Send(std::string(1, c));
  ScriptedPeer peer(script.KeepOpen());
  const int id = Start(peer, "trickle.bin", static_cast<std::int64_t>(body.size()));
  ASSERT_GT(id, 0);
  const StatusReport report = Final(id);
  EXPECT_EQ(report.status, ftd::FINISHED);
  EXPECT_EQ(report.reason, 0);
  EXPECT_EQ(ReadFile(InDownloads("trickle.bin")), body);
}

}  // namespace
}  // namespace kel_test
