/*
 * Checks the logger's exact output: the text layout, the priority and letter of each level, the
 * module names, the length limits and the tag. A test writes through KELPrintLog or KEL_LOG while
 * a LogCapture is alive, then compares the captured entries by priority, tag and text. The tag set
 * by SetTagLevel stays in force after the call, so the fixture puts the default back after each
 * test. The last test instead creates and ends captures while a second thread keeps logging.
 */
#include "log/kel_log.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using kel_test::LogCapture;
using kel_test::LogEntry;
using namespace kel_utils::log;

namespace {

class KelLogTest : public ::testing::Test {
 protected:
  // Without this, a tag set by one test would carry over and make the tests that expect the
  // default tag depend on running order.
  void TearDown() override { SetTagLevel(kDefaultTag); }
  LogCapture capture;
};

TEST_F(KelLogTest, WritesOneEntryInTheFixedFormat) {
  // Module 32 gives the bracketed name and level 4 gives priority 6. The newline is added by the
  // logger, as the format has none.
  EXPECT_EQ(0, KELPrintLog("f", 42, 32, 4, "x=%d", 5));
  auto entries = capture.Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(6, entries[0].priority);
  EXPECT_EQ("Brindlex(KEL_CORE)", entries[0].tag);
  EXPECT_EQ("[CD_DISCOVERY] f: 42: x=5\n", entries[0].text);
}

TEST_F(KelLogTest, LevelTable) {
  struct Case {
    int level;
    int priority;  // -1: nothing written
    const char* letter;
  };
  // Levels are looked up as whole values, not as bits: 3 is 1 + 2 and 17 is 1 + 16, yet both are
  // unknown. Levels 2 and 255 have a letter but write nothing.
  const Case cases[] = {
      {1, 2, "I"},   {2, -1, "P"},  {4, 6, "E"},   {8, 4, "D"},   {16, 3, "S"},
      {255, -1, "A"}, {0, -1, ""},  {3, -1, ""},   {32, -1, ""},  {-1, -1, ""},
      {17, -1, ""},
  };
  for (const Case& c : cases) {
    capture.Clear();
    // The result is 0 even when nothing is written, so a caller can't tell from it whether a line
    // came out.
    EXPECT_EQ(0, KELPrintLog("g", 1, 2, c.level, "m")) << c.level;
    auto entries = capture.Entries();
    if (c.priority < 0) {
      EXPECT_TRUE(entries.empty()) << c.level;
    } else {
      ASSERT_EQ(1u, entries.size()) << c.level;
      EXPECT_EQ(c.priority, entries[0].priority) << c.level;
      EXPECT_EQ("[NETWORK_LAYER] g: 1: m\n", entries[0].text);
    }
    EXPECT_STREQ(c.letter, GetDebugLevel(c.level)) << c.level;
  }
}

TEST_F(KelLogTest, ModuleTable) {
  struct Case {
    int id;
    const char* name;
  };
  // An id must match exactly, so 3 has no name although 1 and 2 do. An unknown id doesn't suppress
  // the line; it only leaves the brackets empty, as in "[] h: 7: z".
  const Case cases[] = {
      {1, "UTILS"},        {2, "NETWORK_LAYER"}, {4, "CP_CONTROL"},   {8, "CP_DISCOVERY"},
      {16, "CD_CONTROL"},  {32, "CD_DISCOVERY"}, {64, "FRAMEWORK_CONTROLLER"},
      {128, "PROFILE_UTILS"}, {256, "MRCP"},     {512, "MSCP"},       {1024, "VORT_CP"},
      {2048, "DMS"},       {4096, "DMC"},        {8192, "STREAMING"}, {0x4000, "FTCP"},
      {0x8000, "FTD"},     {0x10000, "ACL"},     {0x20000, "DMR"},    {0x40000, "ADAPTATION"},
      {0x80000, "CP_UTILS"}, {0x100000, "JNI"},  {0x200000, "GCP"},   {0x400000, "CECONTROL"},
      {0x800000, "PC"},    {0x1000000, "TV"},    {0x0FFFFFFF, "ALL"}, {0, ""},
      {3, ""},             {0x2000000, ""},      {-1, ""},
  };
  for (const Case& c : cases) {
    capture.Clear();
    EXPECT_STREQ(c.name, GetModuleLevel(c.id)) << c.id;
    KELPrintLog("h", 7, c.id, 4, "z");
    auto entries = capture.Entries();
    ASSERT_EQ(1u, entries.size());
    EXPECT_EQ(std::string("[") + c.name + "] h: 7: z\n", entries[0].text) << c.id;
  }
}

TEST_F(KelLogTest, LongMessageKeepsItsFirst511Characters) {
  std::string message(600, 'a');
  // A running alphabet makes lost or shifted characters visible, which a single repeated letter
  // would hide.
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  KELPrintLog("f", 1, 1, 4, "%s", message.c_str());
  auto entries = capture.Entries();
  ASSERT_EQ(1u, entries.size());
  // The limit covers the formatted message only, not the prefix or the newline. Of 600 characters
  // the last 89 are cut.
  EXPECT_EQ("[UTILS] f: 1: " + message.substr(0, 511) + "\n", entries[0].text);
}

TEST_F(KelLogTest, TagChangesOnlyForNonEmptyText) {
  SetTagLevel("");
  KELPrintLog("f", 1, 1, 4, "a");
  SetTagLevel("KEL_FTD");
  KELPrintLog("f", 2, 1, 8, "b");
  KELPrintLog("f", 3, 1, 1, "c");
  auto entries = capture.Entries();
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("Brindlex(KEL_CORE)", entries[0].tag);
  EXPECT_EQ("KEL_FTD", entries[1].tag);
  EXPECT_EQ("KEL_FTD", entries[2].tag);
}

TEST_F(KelLogTest, DebugAndModuleLevelBoundsAndNoFiltering) {
  // Each pair breaks one bound while its other value is valid: the first must lie in 1 to
  // 0x0FFFFFFF, the second in 1 to 255.
  const int bad[][2] = {{0, 1}, {0x10000000, 1}, {1, 0}, {1, 256}};
  for (const auto& b : bad) EXPECT_EQ(1, SetDebugAndModuleLevel(b[0], b[1]));
  EXPECT_EQ(0, SetDebugAndModuleLevel(0x0FFFFFFF, 1));
  EXPECT_EQ(0, SetDebugAndModuleLevel(1, 255));
  KELPrintLog("f", 1, 0x8000, 4, "still written");
  EXPECT_EQ(1u, capture.Entries().size());
  EXPECT_EQ(0, SetDebugAndModuleLevel(0x0FFFFFFF, 1));
}

TEST_F(KelLogTest, ShortFormIsAlwaysWrittenAtDebug) {
  std::string message(1100, 'q');
  EXPECT_EQ(0, KELPrintLog("f", 9, "%s", message.c_str()));
  auto entries = capture.Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(3, entries[0].priority);
  EXPECT_EQ("f: 9: " + message.substr(0, 1023), entries[0].text);
}

TEST_F(KelLogTest, MacroFillsFunctionAndLine) {
  // Holds the line number of the macro call, so the two statements must stay adjacent.
  const int line = __LINE__ + 1;
  KEL_LOG(UTILS, LEVEL_ERROR, "v=%s", "w");
  auto entries = capture.Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ("[UTILS] TestBody: " + std::to_string(line) + ": v=w\n", entries[0].text);
}

// A capture may end while other threads are still logging into it.
TEST(LogCaptureLifetime, EndsSafelyUnderConcurrentLogging) {
  std::atomic<bool> stop{false};
  // A plain int is enough: the logger thread alone changes it, and it is read here only after the
  // join.
  int failed_writes = 0;
  std::thread logger([&] {
    while (!stop.load()) {
      if (KELPrintLog("f", 1, 1, 4, "busy") != 0) ++failed_writes;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto capture = std::make_unique<LogCapture>();
    std::this_thread::yield();
  }
  stop = true;
  logger.join();
  EXPECT_EQ(0, failed_writes);

  // No sink is left behind: the next capture gets exactly what follows it.
  LogCapture last;
  EXPECT_EQ(0, KELPrintLog("f", 1, 1, 4, "after"));
  const std::vector<LogEntry> entries = last.Entries();
  ASSERT_EQ(1u, entries.size());
  EXPECT_NE(std::string::npos, entries[0].text.find("after"));
}

}  // namespace
