/*
 * Exercises KELFileStream on real files in a temporary directory and checks each result from
 * outside the stream: by reading the file back, by looking the descriptor up in /proc, or by
 * matching captured log text. Open, SeekToPosition, GetSize and WriteBuffer report 0 for success
 * and 1 for failure, while ReadBuffer returns the byte count, 0 at the end of the file and -1 on
 * failure. Some tests change process-wide state (the umask, the file-size limit, signal handlers),
 * so they put it back and must not run beside other tests in the same process.
 */
#include "utils/kel_file_stream.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using kel_upnp::utils::KELFileStream;
namespace fs = std::filesystem;

namespace {

class KELFileStreamTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return dir_.PathOf(name); }
  void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and closed before the caller opens the same path.
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string ReadFile(const std::string& path) {
    // Reads through a descriptor of its own, so it sees only bytes that have already left the
    // stream under test, even while that stream is still open.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  kel_test::TempDir dir_;
};

// The descriptor this process holds on `path`, or -1.
int FindDescriptor(const std::string& path) {
  // The links show the kernel's resolved name, so a match needs an absolute path without symbolic
  // links in it.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    // With an error code an unreadable entry yields an empty path and no match, where the other
    // overload would throw.
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == path) return std::stoi(entry.path().filename());
  }
  return -1;
}

TEST_F(KELFileStreamTest, ModesThatDoNotCreateFailOnAnAbsentFile) {
  kel_test::LogCapture capture;
  for (auto mode : {KELFileStream::FILE_WRITE_TRUNCATE, KELFileStream::FILE_READ_WRITE_TRUNCATE,
                    KELFileStream::FILE_READ_ONLY}) {
    KELFileStream file;
    EXPECT_EQ(1, file.Open(PathOf("absent"), mode)) << mode;
    EXPECT_FALSE(file.IsOpen());
  }
  EXPECT_FALSE(fs::exists(PathOf("absent")));
  auto entries = capture.Entries();
  // One entry for each failed open, so a failure is logged exactly once.
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ(3, entries[0].priority);
  // A reverse search from position 0 can match only at position 0, which makes this a prefix test.
  EXPECT_EQ(0u, entries[0].text.rfind("[UTILS] Open: ", 0));
  EXPECT_TRUE(capture.Contains("open failed for media file! [" + PathOf("absent") + "]\n"));
}

TEST_F(KELFileStreamTest, AppendModeCreatesAPlainFileAndAppends) {
  const std::string path = PathOf("item.bin");
  // Pins the mask so that the permission check below does not depend on the environment: 0666 with
  // 022 masked out is 0644.
  const mode_t oldMask = umask(022);
  {
    kel_test::LogCapture capture;
    KELFileStream file;
    ASSERT_EQ(0, file.Open(path, KELFileStream::FILE_APPEND));
    EXPECT_TRUE(capture.Contains("File Opened [" + path + "]"));
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(0, file.WriteBuffer(3, "abc"));

    // The lookup has to happen while the stream is in scope, as its destructor closes the
    // descriptor.
    const int fd = FindDescriptor(path);
    ASSERT_GE(fd, 0);
    // Close-on-exec keeps the descriptor from leaking into programs this process starts.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  umask(oldMask);
  EXPECT_EQ(-1, FindDescriptor(path));  // closed with its stream

  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);

  KELFileStream file;
  ASSERT_EQ(0, file.Open(path, KELFileStream::FILE_APPEND));
  long long start = 0;
  // The seek succeeds but does not decide where the next write lands: in append mode data goes to
  // the end, so "def" follows "abc" and does not replace it.
  EXPECT_EQ(0, file.SeekToPosition(start, KELFileStream::SEEK_FROM_START));
  EXPECT_EQ(0, file.WriteBuffer(3, "def"));
  EXPECT_EQ(0, file.Close());
  // Closing a closed stream still counts as success.
  EXPECT_EQ(0, file.Close());
  EXPECT_EQ("abcdef", ReadFile(path));
}

TEST_F(KELFileStreamTest, TruncatingModesAndReadOnlyMode) {
  const std::string path = PathOf("doc.txt");
  WriteFile(path, "old content");
  KELFileStream file;
  char buffer[16] = {};

  ASSERT_EQ(0, file.Open(path, KELFileStream::FILE_WRITE_TRUNCATE));
  EXPECT_EQ(-1, file.ReadBuffer(sizeof buffer, buffer));  // write only
  EXPECT_EQ(0, file.WriteBuffer(5, "hello"));
  // The stream is still open here, so this also shows that WriteBuffer holds nothing back in a
  // buffer.
  EXPECT_EQ("hello", ReadFile(path));

  ASSERT_EQ(0, file.Open(path, KELFileStream::FILE_READ_WRITE_TRUNCATE));  // closes the first
  EXPECT_EQ("", ReadFile(path));
  EXPECT_EQ(0, file.WriteBuffer(6, "012345"));
  long long offset = 0;
  // The write left the position at 6, so without this seek the read would find the end of the
  // file.
  ASSERT_EQ(0, file.SeekToPosition(offset, KELFileStream::SEEK_FROM_START));
  // Asking for 16 bytes returns the 6 there are. The array began zeroed, which is what terminates
  // the string compared next.
  EXPECT_EQ(6, file.ReadBuffer(sizeof buffer, buffer));
  EXPECT_STREQ("012345", buffer);

  // A value outside the named modes falls back to read only: the open succeeds, nothing is
  // truncated and the write is refused.
  ASSERT_EQ(0, file.Open(path, static_cast<KELFileStream::KELFileOpenMode>(9)));  // read only
  EXPECT_EQ(1, file.WriteBuffer(1, "x"));
  EXPECT_EQ("012345", ReadFile(path));
}

TEST_F(KELFileStreamTest, SizeAndSeeking) {
  const std::string path = PathOf("data");
  WriteFile(path, "0123456789");
  KELFileStream file;
  ASSERT_EQ(0, file.Open(path, KELFileStream::FILE_READ_ONLY));
  char c = 0;
  ASSERT_EQ(1, file.ReadBuffer(1, &c));

  long long size = 0;
  // One byte has been read, so the position is 1. GetSize leaves it at 0, which the next read
  // shows by returning '0' again.
  ASSERT_EQ(0, file.GetSize(size));
  EXPECT_EQ(10, size);
  ASSERT_EQ(1, file.ReadBuffer(1, &c));
  EXPECT_EQ('0', c);  // back at the start

  struct Case {
    long long offset;
    int mode;
    int read;  // byte read next, or -1 for the end of the file
  };
  // Rows run in order on one stream, and the third depends on the second. Reading '7' at offset 7
  // leaves the position at 8, and 8 - 2 = 6 gives '6'. The last row uses an unnamed mode, which
  // acts as a seek from the start: from the current position, 5 + 2 would have given '7'.
  const Case cases[] = {
      {0, KELFileStream::SEEK_FROM_END, -1}, {-3, KELFileStream::SEEK_FROM_END, '7'},
      {-2, KELFileStream::SEEK_FROM_CURRENT, '6'}, {4, KELFileStream::SEEK_FROM_START, '4'},
      {2, 7, '2'},
  };
  for (const Case& k : cases) {
    long long offset = k.offset;
    ASSERT_EQ(0, file.SeekToPosition(offset, static_cast<KELFileStream::KELFileSeekMode>(k.mode)));
    const int n = file.ReadBuffer(1, &c);
    EXPECT_EQ(k.read == -1 ? 0 : 1, n) << k.offset << " " << k.mode;
    if (n == 1) {
      EXPECT_EQ(k.read, c);
    }
  }

  kel_test::LogCapture capture;
  // An absolute position below zero is refused.
  long long before = -5;
  EXPECT_EQ(1, file.SeekToPosition(before, KELFileStream::SEEK_FROM_START));
  EXPECT_TRUE(capture.Contains("Error:: lseek64 failed to set position"));

  file.Close();
  EXPECT_EQ(1, file.GetSize(size));
  // A failed GetSize overwrites the earlier 10 with -1, so a stale size cannot be mistaken for a
  // fresh one.
  EXPECT_EQ(-1, size);
  EXPECT_TRUE(capture.Contains("Can't determinte file size!!"));
  EXPECT_EQ(-1, file.ReadBuffer(1, &c));
  EXPECT_EQ(1, file.WriteBuffer(1, "x"));
}

// Restores the file-size limit and SIGXFSZ when it goes out of scope.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. Once it is
    // ignored, the write fails with an error instead, so this comes before the limit is lowered.
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit changes, because an unprivileged process could not raise a lowered hard
    // limit again.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // The limit goes back first, while the signal is still ignored.
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_;
  void (*oldHandler_)(int);
};

TEST_F(KELFileStreamTest, AWriteThatDoesNotFitFails) {
  const std::string path = PathOf("limited");
  KELFileStream file;
  ASSERT_EQ(0, file.Open(path, KELFileStream::FILE_APPEND));
  std::vector<char> data(10000, 'x');
  {
    // After the first 1000 bytes there is room for 4096 - 1000 = 3096 more, so the second write is
    // cut short and then fails. The file keeps the part that fitted, hence the size of 4096 below.
    FileSizeLimit limit(4096);
    EXPECT_EQ(0, file.WriteBuffer(1000, data.data()));
    // The first 3096 bytes fit; the rest must not be reported as written.
    EXPECT_EQ(1, file.WriteBuffer(static_cast<int>(data.size()), data.data()));
  }
  EXPECT_EQ(4096u, fs::file_size(path));
}

// A handler that does nothing still interrupts a blocked call, whereas an ignored signal would
// not.
void IgnoreSignal(int) {}

// Interrupted and partial writes into a slowly drained pipe still deliver
// every byte, in order.
TEST_F(KELFileStreamTest, WriteDeliversEveryByteAcrossInterruptions) {
  const std::string path = PathOf("pipe");
  ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
  struct sigaction action = {}, saved = {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: writes return early
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(0, sigaction(SIGUSR1, &action, &saved));

  constexpr int kSize = 4 << 20;
  std::vector<char> data(kSize);
  // The product alone repeats every 256 bytes. Adding the 4096-byte block number shifts each
  // block, so byte 0 is 0 but byte 4096 is 1, and a lost or repeated block shows up.
  for (int i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  std::string received;
  // Starts before the stream opens the pipe, since opening a FIFO for writing blocks until it has
  // a reader. The pauses keep the pipe full, so the writer blocks and can be interrupted.
  std::thread reader([&] {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    char chunk[3000];
    ssize_t n;
    int pieces = 0;
    while ((n = read(fd, chunk, sizeof chunk)) != 0) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      received.append(chunk, static_cast<size_t>(n));
      if (++pieces % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    close(fd);
  });

  // Taken on the test thread and used to aim the signals at it. A signal sent to the whole process
  // could be delivered to another thread.
  const pthread_t writer = pthread_self();
  std::atomic<bool> writing{true};
  std::thread interrupter([&] {
    while (writing) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  {
    // The reader sees the end of the data only once this stream is closed, so its scope must end
    // before the reader is joined.
    KELFileStream file;
    ASSERT_EQ(0, file.Open(path, KELFileStream::FILE_WRITE_TRUNCATE));
    EXPECT_EQ(0, file.WriteBuffer(kSize, data.data()));
    writing = false;
  }
  interrupter.join();
  reader.join();
  // Restored only after the interrupter is joined, as a late SIGUSR1 under the default action
  // would end the process.
  sigaction(SIGUSR1, &saved, nullptr);
  ASSERT_EQ(static_cast<size_t>(kSize), received.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin()));
}

}  // namespace
