// Reading a reply from the bytes of one connection, however they are split.
#include "network/detail/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

namespace {

using kel_upnp::network_layer::ReplyReader;
using kel_upnp::utils::HTTPInfo;

// The second names a body it cannot have: an interim reply ends at its head.
const std::string kInterims =
    "HTTP/1.1 100 Continue\r\n\r\n"
    "HTTP/1.1 102 Processing\r\nContent-Length: 5\r\n\r\n";
// The length 5 is that of "hello", and the whole reply is 43 bytes long, which the bounds below
// build on.
const std::string kFinal = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

struct Result {
  ReplyReader::Outcome outcome;
  boost::shared_ptr<HTTPInfo> reply;
};

// Feeds the stream in packets that end at the given offsets, with the end of the stream added as
// the last one. The cuts must rise or stay equal and lie within the stream. Cuts 3 and 3 give
// bytes 0 to 2, an empty packet that is skipped, and the rest.
Result Read(const std::string& stream, const std::vector<std::size_t>& cuts,
            std::uint64_t max_bytes = 1 << 20) {
  ReplyReader reader(max_bytes, 8080);
  Result result{ReplyReader::kMore, boost::make_shared<HTTPInfo>()};
  std::size_t from = 0;
  std::vector<std::size_t> ends = cuts;
  ends.push_back(stream.size());
  for (std::size_t end : ends) {
    // A copy for each packet, so the reader gets a buffer that holds these bytes and no more of
    // the stream.
    std::string packet = stream.substr(from, end - from);
    from = end;
    if (packet.empty()) continue;
    result.outcome =
        reader.Feed(&packet[0], static_cast<unsigned>(packet.size()), result.reply);
    // Any outcome but kMore is final, and the bytes after it are not fed.
    if (result.outcome != ReplyReader::kMore) break;
  }
  return result;
}

// The first cut takes every offset and the second moves on from it in steps of 7, so packets end
// inside status lines, headers, line ends and the body. The result must be the final reply each
// time, not an interim one.
TEST(ReplyReaderTest, InterimRepliesAreSkippedWhereverThePacketsSplit) {
  const std::string stream = kInterims + kFinal;
  for (std::size_t first = 0; first <= stream.size(); ++first) {
    for (std::size_t second = first; second <= stream.size(); second += 7) {
      SCOPED_TRACE(testing::Message() << "cuts " << first << ", " << second);
      const Result result = Read(stream, {first, second});
      ASSERT_EQ(ReplyReader::kComplete, result.outcome);
      EXPECT_EQ(200, result.reply->GetStatusCode());
      std::string body;
      result.reply->ReadBody(body);
      EXPECT_EQ("hello", body);
      int port = 0;
      result.reply->GetClientPort(port);
      // The port comes from the reader's constructor, not from the bytes.
      EXPECT_EQ(8080, port);
    }
  }
}

TEST(ReplyReaderTest, Outcomes) {
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t max_bytes;
    ReplyReader::Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"head only", "HTTP/1.1 204 No Content\r\n\r\n", 1024, ReplyReader::kComplete},
      {"interim only", "HTTP/1.1 100 Continue\r\n\r\n", 1024, ReplyReader::kMore},
      {"101 is no interim reply", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 1024,
       ReplyReader::kComplete},
      {"body still owed", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhal", 1024,
       ReplyReader::kMore},
      {"not HTTP", "garbage line\r\n\r\n", 1024, ReplyReader::kParseError},
      {"exactly the bound", kFinal, kFinal.size(), ReplyReader::kComplete},
      {"one byte over the bound", kFinal, kFinal.size() - 1, ReplyReader::kTooLong},
      {"interims count towards the bound", kInterims + kFinal, kFinal.size(),
       ReplyReader::kTooLong},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.outcome, Read(test.stream, {}, test.max_bytes).outcome);
  }
}

}  // namespace
