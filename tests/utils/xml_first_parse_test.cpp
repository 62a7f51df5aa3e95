// The first parses of a process, on several threads at once.
#include "utils/xml_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace kel_upnp::utils;

namespace {

TEST(XmlFirstParseTest, ConcurrentFirstParsesAgree) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> parsed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      // Counter and yield loop form a gate: no thread builds its parser before all eight have
      // arrived, which makes the first parses likely to overlap.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      XmlParser parser;
      if (XmlParserGetDomMA("<s:Envelope><s:Body><u:X a='1'>v</u:X></s:Body></s:Envelope>", parser) == 1) {
        NodeXml* node = nullptr;
        if (XmlParserGetFirstNode(parser, node) && node->name == "s:Envelope") ++parsed;
        // Reached with a null node when the lookup fails, which the free function accepts.
        XmlParserFreeNode(node);
      }
      XmlParserDestroy(parser);
    });
  }
  // All increments are complete once the threads are joined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads, parsed.load());
}

}  // namespace
