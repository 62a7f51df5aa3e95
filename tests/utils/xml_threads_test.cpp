// Parses on several threads, and DOMs released on other threads than the
// ones that built them.
#include "utils/xml_parser.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kel_upnp::utils;

namespace {

// Runs first in this process, so the parses below are the process's first.
TEST(XmlThreadsTest, ConcurrentFirstParsesAgree) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> parsed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      XmlParser parser;
      if (XmlParserGetDomMA("<s:Envelope><s:Body><u:X a='1'>v</u:X></s:Body></s:Envelope>", parser) == 1) {
        NodeXml* node = nullptr;
        if (XmlParserGetFirstNode(parser, node) && node->name == "s:Envelope") ++parsed;
        XmlParserFreeNode(node);
      }
      XmlParserDestroy(parser);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads, parsed.load());
}

// Contexts handed from the parsing threads to one releasing thread.
class Handover {
 public:
  void Put(std::unique_ptr<XmlParser> parser) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(parser));
    ready_.notify_one();
  }
  // Null once `expected` contexts were taken, or after a bounded wait.
  std::unique_ptr<XmlParser> Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); })) return nullptr;
    std::unique_ptr<XmlParser> parser = std::move(queue_.front());
    queue_.pop_front();
    return parser;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<XmlParser>> queue_;
};

TEST(XmlThreadsTest, DomsReleasedOnAnotherThread) {
  constexpr int kProducers = 3;
  constexpr int kDocumentsEach = 40;
  // Elements, attributes and texts enough to span several blocks of nodes.
  std::string xml = "<list>";
  for (int i = 0; i < 150; ++i) xml += "<item n='" + std::to_string(i) + "'>text</item>";
  xml += "</list>";

  Handover handover;
  std::atomic<int> parsed{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int d = 0; d < kDocumentsEach; ++d) {
        auto parser = std::make_unique<XmlParser>();
        if (XmlParserGetDomMA(xml, *parser) == 1) ++parsed;
        handover.Put(std::move(parser));
      }
    });
  }
  int released = 0;
  std::thread releaser([&] {
    for (int i = 0; i < kProducers * kDocumentsEach; ++i) {
      std::unique_ptr<XmlParser> parser = handover.Take();
      if (!parser) return;
      if (XmlParserDestroy(*parser) == 0) ++released;
    }
  });
  for (std::thread& t : producers) t.join();
  releaser.join();
  EXPECT_EQ(kProducers * kDocumentsEach, parsed.load());
  EXPECT_EQ(kProducers * kDocumentsEach, released);
}

}  // namespace
