// Feeds fuzzer-chosen bytes to the HTTP parser twice, in one packet and cut
// into fuzzer-chosen packets, and traps when the two parses disagree.
//
// Input: one byte k; when k % 9 is 0 the message is fed one byte per packet,
// otherwise the next k % 9 bytes give packet sizes (byte + 1, used in turn).
// One more byte chooses the bounds (odd: lowered ones). The rest is the message.
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "split_input.h"
#include "utils/http_parser.h"

using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HTTPParser;
using kel_upnp::utils::MESSAGE_COMPLETE;
using kel_upnp::utils::NameValue;
using kel_upnp::utils::PARSING_CONTINUE;

namespace {

struct Outcome {
  int result = 0;
  int state = 0;
  std::string head;
  std::string body;
};

Outcome Finish(boost::shared_ptr<HTTPInfo>& message, int result) {
  Outcome out;
  out.result = result;
  out.state = message->GetState();
  if (out.state == 1) {
    message->GetHeader(out.head);
    std::vector<NameValue*> headers;
    message->GetHeader(headers);
    for (const NameValue* header : headers) out.head += header->name + "\n" + header->value + "\n";
    std::string start;
    message->GetStartLine(start);
    out.head += start;
    unsigned length = 0;
    char* body = message->GetBody(length);
    if (body != nullptr) out.body.assign(body, length);
    std::free(body);
  }
  return out;
}

// One packet from a buffer of exactly its size.
int Feed(boost::shared_ptr<HTTPInfo>& message, const uint8_t* data, std::size_t size,
         const HTTPParser::Limits& limits) {
  const std::unique_ptr<char[]> packet = kel_fuzz::CopyPacket(data, size);
  const int result = HTTPParser::Parse(packet.get(), static_cast<unsigned>(size), message, limits);
  message->SetParsingStatus(PARSING_CONTINUE);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kel_fuzz::SplitInput input;
  if (!kel_fuzz::DecodeSplitInput(data, size, &input)) return 0;
  const std::vector<std::size_t>& sizes = input.sizes;
  const HTTPParser::Limits limits = kel_fuzz::ParserLimits(input.options);
  const uint8_t* message = input.message;
  const std::size_t length = input.length;

  auto whole = boost::make_shared<HTTPInfo>();
  const Outcome one = Finish(whole, Feed(whole, message, length, limits));

  auto split = boost::make_shared<HTTPInfo>();
  int result = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; at < length; ++i) {
    const std::size_t piece = std::min(sizes[i % sizes.size()], length - at);
    result = Feed(split, message + at, piece, limits);
    at += piece;
    if (result != 0 || split->GetState() == MESSAGE_COMPLETE) break;
  }
  const Outcome many = Finish(split, result);

  if ((one.result != 0) != (many.result != 0) || one.state != many.state ||
      one.head != many.head || one.body != many.body) {
    __builtin_trap();
  }
  return 0;
}
