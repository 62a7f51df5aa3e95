// Feeds fuzzer-chosen bytes through HTTPParser::Feed, cut into fuzzer-chosen
// packets, and traps when what Feed answers does not match the bytes: the
// head must end, and the message take its last byte, where they do when the
// same bytes are fed one at a time; a packet the message goes on past must be
// taken whole; the parsing status must be set back after every call. Fed up
// to the head first and then on, the message must come out the same.
//
// Input: as split_input.h lays it out; an odd options byte lowers the bounds.
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "split_input.h"
#include "utils/http_parser.h"

using kel_fuzz::Check;
using kel_upnp::utils::FeedResult;
using kel_upnp::utils::HEAD_COMPLETE;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HTTPParser;
using kel_upnp::utils::PARSING_CONTINUE;

namespace {

// Where the stream's message ended up, as stream offsets; 0 for "not".
struct Reading {
  bool failed = false;
  std::size_t headEnd = 0;
  std::size_t messageEnd = 0;
  std::string body;
};

FeedResult FeedPacket(boost::shared_ptr<HTTPInfo>& message, const std::uint8_t* data,
                      std::size_t size, const HTTPParser::Limits& limits,
                      HTTPParser::FeedUntil until) {
  const std::unique_ptr<char[]> packet = kel_fuzz::CopyPacket(data, size);
  const bool headWasOpen = message->GetStatus() < HEAD_COMPLETE;
  const FeedResult fed =
      HTTPParser::Feed(packet.get(), static_cast<unsigned>(size), message, limits, until);
  Check(message->GetParsingStatus() == PARSING_CONTINUE);
  Check(fed.consumed <= size && fed.headEnd <= size);
  if (fed.outcome == FeedResult::kError) return fed;
  Check(fed.code == 0);
  // A head ends once, in a packet fed while it was open, and within what was taken.
  Check((fed.headEnd != 0) == (headWasOpen && message->GetStatus() == HEAD_COMPLETE));
  if (fed.outcome == FeedResult::kMore && !(until == HTTPParser::FeedUntil::kHeadEnd &&
                                            fed.headEnd != 0)) {
    Check(fed.consumed == size);
  }
  if (fed.headEnd != 0) Check(fed.headEnd <= fed.consumed);
  return fed;
}

// Feeds the stream in packets of `sizes` (in turn). With `headFirst` the
// packet in which the head ends is fed up to the head, then from there on.
Reading Read(const std::uint8_t* stream, std::size_t length, const std::vector<std::size_t>& sizes,
             const HTTPParser::Limits& limits, bool headFirst) {
  auto message = boost::make_shared<HTTPInfo>();
  Reading reading;
  std::size_t at = 0;
  for (std::size_t i = 0; at < length; ++i) {
    std::size_t piece = std::min(sizes[i % sizes.size()], length - at);
    const bool headOpen = message->GetStatus() < HEAD_COMPLETE;
    const HTTPParser::FeedUntil until = headFirst && headOpen ? HTTPParser::FeedUntil::kHeadEnd
                                                              : HTTPParser::FeedUntil::kMessageEnd;
    const FeedResult fed = FeedPacket(message, stream + at, piece, limits, until);
    if (fed.outcome == FeedResult::kError) {
      reading.failed = true;
      break;
    }
    if (fed.headEnd != 0) reading.headEnd = at + fed.headEnd;
    if (fed.outcome == FeedResult::kComplete) {
      reading.messageEnd = at + fed.consumed;
      break;
    }
    // Fed up to its head: the rest of the packet comes next.
    if (until == HTTPParser::FeedUntil::kHeadEnd && fed.headEnd != 0) piece = fed.consumed;
    at += piece;
  }
  message->ReadBody(reading.body);
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kel_fuzz::SplitInput input;
  if (!kel_fuzz::DecodeSplitInput(data, size, &input)) return 0;
  const HTTPParser::Limits limits = kel_fuzz::ParserLimits(input.options);
  const Reading bytes = Read(input.message, input.length, {1}, limits, false);
  const Reading split = Read(input.message, input.length, input.sizes, limits, false);
  const Reading headFirst = Read(input.message, input.length, input.sizes, limits, true);
  for (const Reading* reading : {&split, &headFirst}) {
    Check(reading->failed == bytes.failed);
    if (bytes.failed) continue;
    Check(reading->headEnd == bytes.headEnd);
    Check(reading->messageEnd == bytes.messageEnd);
  }
  // Bodies are compared when whole: one fed in pieces is stored in pieces.
  if (!bytes.failed && bytes.messageEnd != 0) {
    Check(split.body == bytes.body && headFirst.body == bytes.body);
  }
  return 0;
}
