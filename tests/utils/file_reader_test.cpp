/*
 * Runs ReadFileUTF8 and OpenFileStream on real files in a temporary directory that each test gets
 * afresh. The tests check the return code together with what the caller receives, a buffer or a
 * stream, and look for the expected log text on failures.
 */
#include "utils/file_reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>

using kel_upnp::utils::OpenFileStream;
using kel_upnp::utils::ReadFileUTF8;

namespace {

class FileReaderTest : public ::testing::Test {
 protected:
  // The unnamed stream is destroyed at the end of its statement, so the content is flushed and
  // closed before the path is returned. Each call overwrites the same file.
  std::string Write(const std::string& content) {
    const std::string path = dir_.PathOf("file");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  kel_test::TempDir dir_;
};

TEST_F(FileReaderTest, ReadsTheWholeFileWithoutTheByteOrderMark) {
  struct Case {
    std::string content;
    std::string expected;
  };
  // Only a complete mark at the very start is dropped: two of its three bytes, or a mark after
  // other text, stay. The explicit length 3 keeps the NUL inside "x\0y", where a plain literal
  // would end at "x".
  const Case cases[] = {
      {"", ""},
      {"\xEF\xBB\xBF", ""},
      {"\xEF\xBB\xBF<root/>", "<root/>"},
      {"<root/>\r\n", "<root/>\r\n"},
      {"\xEF\xBB", "\xEF\xBB"},
      {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
      {std::string(100000, 'z'), std::string(100000, 'z')},
  };
  for (const Case& c : cases) {
    char* out = nullptr;
    ASSERT_EQ(0, ReadFileUTF8(Write(c.content), &out)) << c.content.size();
    ASSERT_NE(nullptr, out);
    // The extra byte checks the terminating NUL: "<root/>" compares 8 bytes. memcmp also looks
    // past an embedded NUL, where strcmp would stop.
    EXPECT_EQ(0, std::memcmp(c.expected.c_str(), out, c.expected.size() + 1)) << c.content.size();
    // The caller owns the buffer and must release it with the array form.
    delete[] out;
  }
}

TEST_F(FileReaderTest, MissingFileFailsAndLogs) {
  kel_test::LogCapture capture;
  char* out = nullptr;
  EXPECT_EQ(1, ReadFileUTF8(dir_.PathOf("absent"), &out));
  EXPECT_EQ(nullptr, out);
  auto entries = capture.Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(6, entries[0].priority);
  EXPECT_NE(std::string::npos, entries[0].text.find("[UTILS] ReadFileUTF8: "));
  EXPECT_NE(std::string::npos, entries[0].text.find("Unable to open file stream!!"));
}

#if SIZE_MAX <= UINT32_MAX
// Only where one read is limited to 2 GiB can a file be too long for it; the
// file is sparse, so it takes no room.
TEST_F(FileReaderTest, AFileTooLongForOneReadFailsAsAnAllocation) {
  static_assert(std::numeric_limits<std::streamsize>::max() <= INT32_MAX, "32-bit streamsize");
  const std::string path = dir_.PathOf("long");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_LARGEFILE, 0600);
  ASSERT_GE(fd, 0);
  // Widened before adding, as the sum does not fit a 32-bit streamsize: 2147483647 + 4 =
  // 2147483651.
  const off64_t length = off64_t{std::numeric_limits<std::streamsize>::max()} + 4;
  const int truncated = ftruncate64(fd, length);
  // Closed before the assertion, which would leave the test with the descriptor still open.
  close(fd);
  ASSERT_EQ(0, truncated);
  kel_test::LogCapture capture;
  char* out = nullptr;
  EXPECT_EQ(3000, ReadFileUTF8(path, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_TRUE(capture.Contains("Memory allocation Failed"));
}
#endif

TEST_F(FileReaderTest, OpenFileStreamReportsAStreamThatIsNotGood) {
  std::fstream stream;
  EXPECT_EQ(0, OpenFileStream(Write("abc"), std::ios::in, stream));
  std::string word;
  stream >> word;
  EXPECT_EQ("abc", word);

  kel_test::LogCapture capture;
  const std::string absent = dir_.PathOf("absent");
  std::fstream other;
  EXPECT_EQ(1, OpenFileStream(absent, std::ios::in, other));
  EXPECT_TRUE(capture.Contains("Can not open physical file " + absent));
}

}  // namespace
