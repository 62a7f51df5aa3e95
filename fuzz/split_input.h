// The input layout of the fuzz targets that feed a message in packets: one
// byte k; the next k % 9 bytes give packet sizes (byte + 1, used in turn; one
// byte per packet when there are none); one more byte of options for the
// target; the rest is the message.
#ifndef KEL_FUZZ_SPLIT_INPUT_H
#define KEL_FUZZ_SPLIT_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/http_parser.h"

namespace kel_fuzz {

struct SplitInput {
  std::vector<std::size_t> sizes;
  std::uint8_t options = 0;
  const std::uint8_t* message = nullptr;
  std::size_t length = 0;
};

// False when the input is too short to hold a message of at least one byte.
inline bool DecodeSplitInput(const std::uint8_t* data, std::size_t size, SplitInput* input) {
  if (size < 2) return false;
  const std::size_t cuts = data[0] % 9;
  if (size < 2 + cuts) return false;
  input->sizes.clear();
  for (std::size_t i = 0; i < cuts; ++i) input->sizes.push_back(data[1 + i] + 1u);
  if (input->sizes.empty()) input->sizes.push_back(1);
  input->options = data[1 + cuts];
  input->message = data + 2 + cuts;
  input->length = size - 2 - cuts;
  return input->length != 0;
}

// A packet in a buffer of exactly its size, as a read leaves it, so that a
// read past its end is caught.
inline std::unique_ptr<char[]> CopyPacket(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<char[]> packet(new char[size]);
  std::memcpy(packet.get(), data, size);
  return packet;
}

// The parser's bounds for an options byte: odd lowers them, so that inputs
// reach them.
inline kel_upnp::utils::HTTPParser::Limits ParserLimits(std::uint8_t options) {
  kel_upnp::utils::HTTPParser::Limits limits;
  if (options & 1) {
    limits.maxHeadLength = 256;
    limits.maxChunkSizeLineLength = 8;
  }
  return limits;
}

}  // namespace kel_fuzz

#endif
