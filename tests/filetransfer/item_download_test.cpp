// Item downloads against the tests' own loopback sender: every response
// shape stores a byte-identical file with one final report, refused and
// broken responses fail the item with their reason, and no item name ever
// reaches outside the download folder.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "tests/filetransfer/download_test_support.h"

namespace kel_test {
namespace {

using namespace std::chrono_literals;

constexpr char kName[] = "item.bin";

// One way a sender can deliver a body: the script plays the response, and body is what must end up
// in the stored file.
struct ShapeCase {
  const char* name;
  std::string body;
  PeerScript script;
  bool slow;  // needs a short piece interval and a lowered time-out
};

// Reads the request head before answering, then closes, so the end of the connection coincides
// with the end of the response.
PeerScript Answer(const std::string& bytes) { return PeerScript().ReadHead().Send(bytes).Close(); }

std::vector<ShapeCase> ShapeCases() {
  const std::string small = RandomBytes(1000, 1);
  const std::string big = RandomBytes(2u << 20, 2);
  const std::string trickle = RandomBytes(30, 3);
  std::vector<ShapeCase> cases;
  cases.push_back({"one read", small, Answer(LengthResponse(small)), false});
  const std::string head = LengthHead(small.size());
  // The cuts are counted from the start of the response, so the first packet holds the head and 10
  // body bytes, the second 490 bytes and the third the last 500. Body bytes that arrive together
  // with the head must not be lost.
  cases.push_back({"three packets", small,
                   PeerScript().ReadHead().SendSplit(LengthResponse(small),
                                                     {head.size() + 10, head.size() + 500}).Close(),
                   false});
  // The connection stays open, so the download has to end on the terminating chunk and cannot rely
  // on a close. The pause makes that chunk arrive by itself, after all 1000 body bytes have been
  // delivered.
  cases.push_back({"chunked, terminator alone", small,
                   PeerScript().ReadHead().Send(ChunkedHead() + Chunks(small, 300)).Pause(50ms)
                       .Send(kTerminator).KeepOpen(),
                   false});
  // No body byte ever follows and the sender does not close, so the head alone has to finish the
  // item.
  cases.push_back({"Content-Length 0", "", PeerScript().ReadHead().Send(LengthHead(0)).KeepOpen(),
                   false});
  // With neither a Content-Length nor chunked coding, the close is the only mark of the end and
  // must count as success.
  cases.push_back({"close-delimited", small,
                   Answer("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + small),
                   false});
  cases.push_back({"2 MiB", big,
                   PeerScript().ReadHead().SendInWrites(LengthResponse(big), 64 * 1024).Close(),
                   false});
  // Thirty bytes with 100 ms before each take about 3 s, three times the 1000 ms time-out that the
  // test sets for this shape. It passes only if the time-out measures idle time and not the whole
  // transfer.
  PeerScript slow = PeerScript().ReadHead().Send(LengthHead(trickle.size()));
  for (char c : trickle) slow.Pause(100ms).Send(std::string(1, c));
  cases.push_back({"1 byte per 100 ms for 3 s", trickle, slow.KeepOpen(), true});
  return cases;
}

TEST_F(DownloadTest, EveryResponseShapeStoresTheBodyWithOneFinish) {
  for (const ShapeCase& shape : ShapeCases()) {
    SCOPED_TRACE(shape.name);
    if (shape.slow) {
      // Slower than the time-out in total, never idle for as long.
      ftd::FTDHttpGetClientSession::tcp_timeout_ = 1000;
      kel_upnp::streaming::ClientLimits limits;
      // Shorter than the 100 ms between two bytes of the slow script.
      limits.pieceInterval = 50ms;
      SetClientLimits(limits);
    }
    ScriptedPeer peer(shape.script);
    const int id = Start(peer, kName, static_cast<std::int64_t>(shape.body.size()));
    ASSERT_GT(id, 0);
    const StatusReport report = Final(id);
    EXPECT_EQ(report.status, ftd::FINISHED);
    EXPECT_EQ(report.reason, 0);
    EXPECT_EQ(report.session_id, "111123");
    EXPECT_EQ(ReadFile(InDownloads(kName)), shape.body);
    // Without this the next shape would find the name taken and be stored as item_1.bin, and the
    // comparison would read the previous body.
    std::filesystem::remove(InDownloads(kName));
  }
}

// The request is compared byte for byte, so a changed, added or reordered header fails here. The
// query string must travel as part of the path.
TEST_F(DownloadTest, TheRequestIsAPlainGetOfThePath) {
  ScriptedPeer peer(Answer(LengthResponse("x")));
  const int id = Start(peer, kName, 1, "111123", "/media/a.jpg?x=1");
  ASSERT_GT(id, 0);
  Final(id);
  // Checked before indexing, and it also shows that the download used a single request.
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0],
            "GET /media/a.jpg?x=1 HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n"
            "Connection: close\r\n"
            "Host: 127.0.0.1\r\nUser-Agent: DLNA-Host\r\n\r\n");
  EXPECT_EQ(client_.port(), peer.port());
}

// The responses are complete and correctly framed, so the status line is the only ground for
// refusal. A 206 is refused although it is a success code, and a 302 fails the item instead of
// leading to its Location.
TEST_F(DownloadTest, ARefusedResponseFailsTheItemWithoutAFile) {
  const char* const responses[] = {
      "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
  };
  for (const char* response : responses) {
    SCOPED_TRACE(response);
    ScriptedPeer peer(Answer(response));
    const int id = Start(peer, kName, 5);
    ASSERT_GT(id, 0);
    const StatusReport report = Final(id);
    EXPECT_EQ(report.status, ftd::ERROR);
    EXPECT_EQ(report.reason, ftd::REASON_RESPONSE_REFUSED);
    EXPECT_TRUE(DownloadNames().empty());
  }
}

TEST_F(DownloadTest, AStalledSenderTimesOutRemovingThePartialFile) {
  ftd::FTDHttpGetClientSession::tcp_timeout_ = 300;
  const std::string body = RandomBytes(1000, 4);
  ScriptedPeer peer(PeerScript().ReadHead().Send(LengthHead(body.size()) + body.substr(0, 400))
                        .KeepOpen());
  const int id = Start(peer, kName, 1000);
  ASSERT_GT(id, 0);
  const StatusReport report = Final(id);
  EXPECT_EQ(report.status, ftd::ERROR);
  EXPECT_EQ(report.reason, ftd::REASON_TIMEOUT);
  EXPECT_TRUE(DownloadNames().empty());
  // The client was stopped: the sender sees its connection end.
  EXPECT_TRUE(peer.WaitScriptsDone(1));
}

// The head promises 1000 bytes and 400 arrive. Unlike in the close-delimited shape, the announced
// length turns the close into a failure, and its reason must differ from that of a time-out.
TEST_F(DownloadTest, ACloseMidBodyFailsTheItemAsClosed) {
  const std::string body = RandomBytes(1000, 5);
  ScriptedPeer peer(Answer(LengthHead(body.size()) + body.substr(0, 400)));
  const int id = Start(peer, kName, 1000);
  ASSERT_GT(id, 0);
  const StatusReport report = Final(id);
  EXPECT_EQ(report.status, ftd::ERROR);
  EXPECT_EQ(report.reason, ftd::REASON_CONNECTION_CLOSED);
}

// Root writes anywhere; without CAP_DAC_OVERRIDE this thread and the threads
// it starts obey the folder's mode.
class WithoutDacOverride {
 public:
  // Only the effective set is reduced. The permitted set keeps both capabilities, which is what
  // allows the destructor to raise them again.
  WithoutDacOverride() {
    syscall(SYS_capget, &header_, saved_);
    // Version 3 of the interface splits the capability bits over two 32-bit records, so both have
    // to be read and written back, although the two bits cleared below lie in the first.
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    syscall(SYS_capset, &header_, reduced);
  }
  ~WithoutDacOverride() { syscall(SYS_capset, &header_, saved_); }

 private:
  // A pid of 0 means the calling thread. Capabilities belong to a thread, so the object must be
  // destroyed on the thread that created it.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

TEST_F(DownloadTest, AReadOnlyFolderFailsTheItem) {
  const std::string body = RandomBytes(1000, 6);
  ScriptedPeer peer(Answer(LengthResponse(body)));
  // Read and execute let the folder be listed and entered, but no file can be created in it.
  std::filesystem::permissions(download_dir_, std::filesystem::perms::owner_read |
                                                  std::filesystem::perms::owner_exec);
  int id = -1;
  {
    // Threads inherit the capabilities of the thread that starts them, so those started inside
    // this block stay restricted after the block ends. The test thread gets its own back at once.
    WithoutDacOverride unprivileged;
    id = Start(peer, kName, 1000);
  }
  ASSERT_GT(id, 0);
  const StatusReport report = Final(id);
  // Restored before the checks, so that the temporary folder can be used and removed normally
  // whatever they find.
  std::filesystem::permissions(download_dir_, std::filesystem::perms::owner_all);
  EXPECT_EQ(report.status, ftd::ERROR);
  EXPECT_EQ(report.reason, ftd::REASON_RESPONSE_REFUSED);
  EXPECT_TRUE(DownloadNames().empty());
}

// The suffix goes before the extension and counts up past names that exist: with photo.jpg present
// the first download becomes photo_1.jpg, and with both present the second becomes photo_2.jpg.
TEST_F(DownloadTest, ATakenNameMovesToTheNextSuffix) {
  std::ofstream(InDownloads("photo.jpg")) << "mine";
  const std::string expected[] = {"photo_1.jpg", "photo_2.jpg"};
  for (const std::string& name : expected) {
    const std::string body = RandomBytes(100, static_cast<unsigned>(name.size()));
    ScriptedPeer peer(Answer(LengthResponse(body)));
    const int id = Start(peer, "photo.jpg", 100);
    ASSERT_GT(id, 0);
    EXPECT_EQ(Final(id).status, ftd::FINISHED);
    EXPECT_EQ(ReadFile(InDownloads(name)), body);
  }
  // The file that was there first must be neither overwritten nor appended to.
  EXPECT_EQ(ReadFile(InDownloads("photo.jpg")), "mine");
  struct stat info {};
  ASSERT_EQ(::stat(InDownloads("photo_1.jpg").c_str(), &info), 0);
  // The mask covers the execute bits of owner, group and others.
  EXPECT_EQ(info.st_mode & 0111, 0u) << "created files are not executable";
}

// The name must be claimed when the file is opened. If it were only looked up beforehand, two
// running downloads could both settle on same.dat.
TEST_F(DownloadTest, TwoParallelDownloadsOfOneNameGiveTwoFiles) {
  const std::string a = RandomBytes(300000, 7);
  const std::string b = RandomBytes(300000, 8);
  // Both heads first, so that both files are opened while both run.
  ScriptedPeer peer_a(PeerScript().ReadHead().Send(LengthHead(a.size()) + a.substr(0, 10))
                          .Pause(200ms).Send(a.substr(10)).Close());
  ScriptedPeer peer_b(PeerScript().ReadHead().Send(LengthHead(b.size()) + b.substr(0, 10))
                          .Pause(200ms).Send(b.substr(10)).Close());
  const int id_a = Start(peer_a, "same.dat", 300000);
  const int id_b = Start(peer_b, "same.dat", 300000);
  ASSERT_GT(id_a, 0);
  ASSERT_GT(id_b, 0);
  EXPECT_EQ(Final(id_a).status, ftd::FINISHED);
  EXPECT_EQ(Final(id_b).status, ftd::FINISHED);
  EXPECT_EQ(DownloadNames(), (std::vector<std::string>{"same.dat", "same_1.dat"}));
  const std::string first = ReadFile(InDownloads("same.dat"));
  const std::string second = ReadFile(InDownloads("same_1.dat"));
  // Which download gets the plain name depends on timing, so both pairings pass. Each file must
  // still equal one whole body, which rules out bytes of the two being mixed.
  EXPECT_TRUE((first == a && second == b) || (first == b && second == a));
}

struct NameCase {
  const char* what;
  std::string target;
  std::string stored;  // the new file in the download folder; empty: none, the item fails
};

TEST_F(DownloadTest, NoItemNameReachesOutsideTheFolder) {
  const std::filesystem::path outside = temp_.path() / "outside";
  std::filesystem::create_directory(outside);
  std::ofstream(outside / "victim") << "keep";
  // The target is relative to the folder that holds the link, so it leads to the victim file next
  // door. A download that opened this name through the link would overwrite that file.
  std::filesystem::create_symlink("../outside/victim", InDownloads("planted.txt"));
  // Paths of exactly 255 characters, whose suffixed forms need a shorter base.
  const std::size_t room = 255 - (download_dir_.size() + 1);
  // The extension takes up all the room except for one base character. Adding "_1" needs two more,
  // so even dropping the whole base does not make it fit, and the item has to fail.
  const std::string long_ext = "a." + std::string(room - 2, 'e');
  // Here the base can be cut. The expected name keeps room - 6 letters and adds the six characters
  // of "_1.jpg", which fills the room exactly.
  const std::string long_base = std::string(room, 'b') + ".jpg";
  std::ofstream(InDownloads(long_ext)) << "taken";
  std::ofstream(InDownloads(long_base)) << "taken";
  // Both kinds of slash separate folders, and only the last part of a name is used. When nothing
  // usable is left, as with ".." or "a/", the item fails. Each control byte becomes one
  // underscore, while the UTF-8 name is stored unchanged.
  const std::vector<NameCase> cases = {
      {"parent step", "../x", "x"},
      {"parent itself", "..", ""},
      {"folder only", "a/", ""},
      {"backslash path", "..\\..\\y", "y"},
      {"escaped wide char", "\xC4\x80.txt", "\xC4\x80.txt"},
      {"escaped line feed", "a\nb.txt", "a_b.txt"},
      {"control bytes", std::string("c\x01\x7F", 3) + ".txt", "c__.txt"},
      {"planted symlink", "planted.txt", "planted_1.txt"},
      {"long extension collision", long_ext, ""},
      {"long base collision", long_base, std::string(room - 6, 'b') + "_1.jpg"},
  };
  for (const NameCase& name : cases) {
    SCOPED_TRACE(name.what);
    // Taken anew for each row, because the files stored by earlier rows stay in the folder.
    const std::string before = ListTree(temp_.path());
    const std::vector<std::string> names_before = DownloadNames();
    ScriptedPeer peer(Answer(LengthResponse("data")));
    const int id = Start(peer, name.target, 4);
    ASSERT_GT(id, 0);
    const StatusReport report = Final(id);
    std::vector<std::string> added;
    // Collects the names that were not there before, so a file stored under an unexpected name
    // shows up in the comparison below.
    for (const std::string& now : DownloadNames()) {
      if (std::find(names_before.begin(), names_before.end(), now) == names_before.end()) {
        added.push_back(now);
      }
    }
    if (name.stored.empty()) {
      EXPECT_EQ(report.status, ftd::ERROR);
      EXPECT_TRUE(added.empty());
      EXPECT_EQ(ListTree(temp_.path()), before);
    } else {
      EXPECT_EQ(report.status, ftd::FINISHED);
      EXPECT_EQ(added, std::vector<std::string>{name.stored});
      EXPECT_EQ(ReadFile(InDownloads(name.stored)), "data");
      // Nothing else changed: the tree is the old one plus the new file.
      std::string after = ListTree(temp_.path());
      // The space after the path keeps a short name such as x from matching the start of a longer
      // one.
      const std::string line = InDownloads(name.stored) + " ";
      const std::size_t at = after.find(line);
      ASSERT_NE(at, std::string::npos);
      // Removes the entry together with its line feed, so that the rest can equal the earlier
      // listing exactly.
      after.erase(at, after.find('\n', at) + 1 - at);
      EXPECT_EQ(after, before);
    }
  }
  EXPECT_EQ(ReadFile((outside / "victim").string()), "keep");
}

// In turn the URLs lack a scheme, lack a port, have an empty port, have a letter in the port, and
// hold a space, a line break or a DEL byte in the path. The line break matters because the path is
// copied into the request, where it would start a header line of its own.
TEST_F(DownloadTest, AnUnusableSourceIsRefusedBeforeConnecting) {
  const char* const urls[] = {
      "127.0.0.1:80/x", "http://127.0.0.1/x", "http://127.0.0.1:/x", "http://127.0.0.1:8a/x",
      "http://127.0.0.1:80/a b", "http://127.0.0.1:80/a\r\nX: y", "http://127.0.0.1:80/\x7F",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    int id = -1;
    std::int64_t length = 1;
    EXPECT_EQ(client_.StartStreamingClientSession("111123", url, kName, length, download_dir_, id),
              12010);
    // A refused start leaves the caller's id as it was.
    EXPECT_EQ(id, -1);
  }
  // No folder, no download.
  ScriptedPeer peer(Answer(LengthResponse("x")));
  int id = -1;
  std::int64_t length = 1;
  // This URL is usable and a peer listens on its port, so the empty folder is the only reason left
  // for the refusal, which has its own return value of 1.
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/x";
  EXPECT_EQ(client_.StartStreamingClientSession("111123", url, kName, length, "", id), 1);
  EXPECT_EQ(id, -1);
}

// A missing path becomes "/", but a missing port is refused and not taken as 80. A leading plus
// sign in the port is accepted, and a number too large for an int makes the parse fail.
TEST(ParseServerURL, SplitsHostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"http://192.168.1.5:8080/media/a.jpg?x=1", true, "192.168.1.5", 8080, "/media/a.jpg?x=1"},
      {"http://192.168.1.5:8080", true, "192.168.1.5", 8080, "/"},
      {"http://192.168.1.5:+81/", true, "192.168.1.5", 81, "/"},
      {"http://192.168.1.5/a.jpg", false, "", 0, ""},
      {"192.168.1.5:8080/a.jpg", false, "", 0, ""},
      {"http://192.168.1.5:99999999999/a", false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string host, path;
    int port = 0;
    EXPECT_EQ(ftd::FTDStreamingClient::ParseServerURL(c.url, host, port, path), c.ok);
    // The outputs are not compared after a refusal.
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
  }
}

TEST_F(DownloadTest, DownloadsBeyondTheLimitWaitTheirTurn) {
  ftd::FTDStreamingClient::max_concurrent_downloads_ = 2;
  const std::string body = RandomBytes(1000, 9);
  // The sender's side of a connection is open within its download's run
  // (from after its request to before its end), so at no moment may more
  // of them be open than downloads may run.
  std::mutex open_mutex;  // guards open and most_open
  int open = 0;
  int most_open = 0;
  ScriptedPeer peer(PeerScript().ReadHead()
                        .Await([&] {
                          std::lock_guard<std::mutex> lock(open_mutex);
                          most_open = std::max(most_open, ++open);
                          return true;
                        })
                        .Send(LengthHead(body.size())).Pause(100ms).Send(body)
                        .Await([&] {
                          std::lock_guard<std::mutex> lock(open_mutex);
                          --open;
                          return true;
                        })
                        .Close());
  std::vector<int> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Start(peer, "q" + std::to_string(i) + ".bin", 1000));
  for (int id : ids) {
    StatusReport report{};
    ASSERT_TRUE(notifier_.WaitFinal(id, report));
    EXPECT_EQ(report.status, ftd::FINISHED);
    EXPECT_TRUE(WaitGone(id));
  }
  EXPECT_EQ(peer.Requests().size(), 5u);
  {
    std::lock_guard<std::mutex> lock(open_mutex);
    EXPECT_LE(most_open, 2) << "more downloads ran at once than the limit";
  }
  EXPECT_EQ(DownloadNames().size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ReadFile(InDownloads("q" + std::to_string(i) + ".bin")), body);
}

}  // namespace
}  // namespace kel_test

namespace kel_test {
namespace {

// The figures each report of a download carries.
class ProgressReadingNotifier : public RecordingNotifier {
 public:
  void OnDownloadReport(const ftd::DownloadReport& report) override {
    if (!report.started) {
      std::lock_guard<std::mutex> lock(mutex_);
      figures_[report.client_id].push_back({report.received, report.total, report.file_path});
    }
    RecordingNotifier::OnDownloadReport(report);
  }
  struct Figures {
    std::int64_t received = -1;
    std::int64_t total = -1;
    std::string path;
  };
  std::vector<Figures> FiguresOf(int client_id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_[client_id];
  }

 private:
  std::mutex mutex_;  // figures_
  std::map<int, std::vector<Figures>> figures_;
};

TEST_F(DownloadTest, EachReportCarriesTheFiguresOfItsOwnDownload) {
  ProgressReadingNotifier reading;
  ftd::FTDStreamingClient::SetStatusNotifier(&reading);
  const std::string a = RandomBytes(200000, 21);
  const std::string b = RandomBytes(50000, 22);
  ScriptedPeer peer_a(PeerScript().ReadHead().Send(LengthHead(a.size())).Pause(30ms)
                          .SendInWrites(a, 20000).Close());
  ScriptedPeer peer_b(PeerScript().ReadHead().Send(LengthHead(b.size())).Pause(30ms)
                          .SendInWrites(b, 10000).Close());
  const int id_a = Start(peer_a, "a.bin", 1000000);
  const int id_b = Start(peer_b, "b.bin", 50000);
  StatusReport report{};
  ASSERT_TRUE(reading.WaitFinal(id_a, report));
  EXPECT_EQ(report.status, ftd::FINISHED);
  ASSERT_TRUE(reading.WaitFinal(id_b, report));
  EXPECT_EQ(report.status, ftd::FINISHED);
  ASSERT_TRUE(WaitGone(id_a) && WaitGone(id_b));
  struct Expect {
    int id;
    std::int64_t size;
    std::int64_t announced;
    std::string path;
  };
  for (const Expect& e : {Expect{id_a, 200000, 1000000, InDownloads("a.bin")},
                          Expect{id_b, 50000, 50000, InDownloads("b.bin")}}) {
    const auto figures = reading.FiguresOf(e.id);
    ASSERT_FALSE(figures.empty());
    std::int64_t previous = 0;
    for (const auto& f : figures) {
      // Never another download's figures, and never going back.
      EXPECT_EQ(f.total, e.announced);
      EXPECT_LE(f.received, e.size);
      EXPECT_GE(f.received, previous);
      previous = f.received;
    }
    // At the final report every byte is written and the path is the file's.
    EXPECT_EQ(figures.back().received, e.size);
    EXPECT_EQ(figures.back().path, e.path);
  }
  EXPECT_EQ(ReadFile(InDownloads("a.bin")), a);
  EXPECT_EQ(ReadFile(InDownloads("b.bin")), b);
  ftd::FTDStreamingClient::SetStatusNotifier(&notifier_);
}

}  // namespace
}  // namespace kel_test
