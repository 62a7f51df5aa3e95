/*
 * Frames body bytes for HTTP chunked transfer into a buffer the caller provides. FormChunkedBody
 * first takes an upper bound of the framed size from CalculateChunkedBufferLength, then cuts the
 * data into slices for FormChunkedPacket. Sums are made in 64 bits and compared with the 32-bit
 * limit before they are narrowed.
 */
#include "streaming/chunk_framing.h"

#include <cstring>
#include <limits>

#include "streaming/detail/http_texts.h"
#include "streaming/streaming_result.h"

namespace kel_upnp {
namespace streaming {

namespace {

constexpr std::uint64_t kMaxFramed = std::numeric_limits<std::uint32_t>::max();
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Upper-case hexadecimal without leading zeros; the number of digits.
unsigned WriteHex(char* out, std::uint32_t value) {
  char digits[8];
  unsigned count = 0;
  // Digits come out lowest first and are reversed below: 0x1A0 yields 0, A, 1 and is written as
  // 1A0.
  do {
    digits[count++] = kHexDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (unsigned i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

}  // namespace

int CalculateChunkedBufferLength(std::uint32_t length, bool last, std::uint32_t& size) {
  // Rounds up: 524289 bytes make 2 chunks, so with the terminator the bound is 524289 + 18 + 5 =
  // 524312, while the frame itself takes 524308.
  const std::uint64_t chunks = (std::uint64_t{length} + kMaxChunkSize - 1) / kMaxChunkSize;
  const std::uint64_t total =
      std::uint64_t{length} + chunks * kChunkOverhead + (last ? kChunkTerminatorLength : 0);
  if (total > kMaxFramed) return STREAMING_ALLOC_FAILURE;
  size = static_cast<std::uint32_t>(total);
  return STREAMING_SUCCESS;
}

int FormChunkedPacket(char* out, const char* data, std::uint32_t length,
                      std::uint32_t& written) {
  if (out == nullptr || data == nullptr || length == 0 || length > kMaxChunkSize) {
    return STREAMING_INVALID_PARAMS;
  }
  char size_line[8];
  const unsigned digits = WriteHex(size_line, length);
  // Checked before the first byte is copied, so a failure leaves the buffer and `written` as they
  // were.
  const std::uint64_t total = std::uint64_t{written} + digits + 2 + length + 2;
  if (total > kMaxFramed) return STREAMING_ALLOC_FAILURE;
  char* p = out;
  std::memcpy(p, size_line, digits);
  p += digits;
  std::memcpy(p, detail::kCrLf, 2);
  p += 2;
  std::memcpy(p, data, length);
  p += length;
  std::memcpy(p, detail::kCrLf, 2);
  written = static_cast<std::uint32_t>(total);
  return STREAMING_SUCCESS;
}

int FormChunkedBody(char* out, std::uint32_t capacity, const char* data, std::uint32_t length,
                    bool last, std::uint32_t& framed) {
  std::uint32_t needed = 0;
  const int result = CalculateChunkedBufferLength(length, last, needed);
  if (result != STREAMING_SUCCESS) return result;
  // This one capacity check covers the writes below, since no frame exceeds the bound.
  if ((out == nullptr && needed != 0) || (data == nullptr && length != 0) || capacity < needed) {
    return STREAMING_INVALID_PARAMS;
  }
  std::uint32_t written = 0;
  for (std::uint32_t at = 0; at < length;) {
    const std::uint32_t slice = length - at < kMaxChunkSize ? length - at : kMaxChunkSize;
    // `written` is both the offset of the next chunk and the total the call advances.
    const int step = FormChunkedPacket(out + written, data + at, slice, written);
    if (step != STREAMING_SUCCESS) return step;
    at += slice;
  }
  if (last) {
    std::memcpy(out + written, detail::kChunkTerminator, kChunkTerminatorLength);
    written += kChunkTerminatorLength;
  }
  framed = written;
  return STREAMING_SUCCESS;
}

}  // namespace streaming
}  // namespace kel_upnp
