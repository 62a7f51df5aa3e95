// Feeds fuzzer-chosen server bytes to the reply reader twice, in one packet
// and cut into fuzzer-chosen packets, and traps when the two readings
// disagree or the byte bound is not kept.
//
// Input: one byte k; the next k % 9 bytes give packet sizes (byte + 1, used
// in turn; one byte per packet when there are none). One more byte gives the
// bound (byte * 16 + 16). The rest is what the server sent.
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/detail/reply_reader.h"
#include "fuzz_support.h"
#include "split_input.h"
#include "utils/http_parser.h"

using kel_upnp::network_layer::ReplyReader;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::IsInterimStatus;
using kel_upnp::utils::MESSAGE_COMPLETE;

namespace {

struct Reading {
  ReplyReader::Outcome outcome = ReplyReader::kMore;
  std::size_t fed = 0;
  int status = 0;
  std::string body;
};

Reading Read(const uint8_t* data, std::size_t length, const std::vector<std::size_t>& sizes,
             std::uint64_t bound) {
  ReplyReader reader(bound, 80);
  auto reply = boost::make_shared<HTTPInfo>();
  Reading reading;
  for (std::size_t i = 0; reading.fed < length && reading.outcome == ReplyReader::kMore; ++i) {
    const std::size_t size = std::min(sizes[i % sizes.size()], length - reading.fed);
    const std::unique_ptr<char[]> packet = kel_fuzz::CopyPacket(data + reading.fed, size);
    reading.outcome = reader.Feed(packet.get(), static_cast<unsigned>(size), reply);
    reading.fed += size;
  }
  if (reading.outcome == ReplyReader::kComplete) {
    reading.status = reply->GetStatusCode();
    reply->ReadBody(reading.body);
    if (reply->GetState() != MESSAGE_COMPLETE || IsInterimStatus(reading.status)) {
      __builtin_trap();
    }
  }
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
  const std::uint64_t bound = input.options * 16u + 16u;
  const uint8_t* stream = input.message;
  const std::size_t length = input.length;

  const Reading one = Read(stream, length, {length}, bound);
  const Reading many = Read(stream, length, input.sizes, bound);
  for (const Reading* reading : {&one, &many}) {
    if ((reading->outcome == ReplyReader::kTooLong) != (reading->fed > bound)) __builtin_trap();
  }
  // Within the bound, how the bytes were cut changes nothing.
  if (length <= bound &&
      (one.outcome != many.outcome || one.status != many.status || one.body != many.body)) {
    __builtin_trap();
  }
  return 0;
}
