/*
 * Tests the chunked framing of message bodies by writing frames and reading them back. Patterned
 * data goes through the length calculation into a buffer of just that size, is framed there, and
 * is then fed in packets to the HTTP parser, which must return the same bytes. Other cases pin the
 * exact layout at the slice edge, the largest lengths whose frames fit 32 bits, and refused calls,
 * which must leave their output counts unchanged.
 */
#include "streaming/chunk_framing.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "streaming/streaming_result.h"
#include "utils/http_parser.h"

using namespace kel_upnp::streaming;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HTTPParser;

namespace {

// The values run from 0 to 250 and repeat after 251 bytes, starting 7, 138, 18. The slice size
// 524288 is no multiple of 251, so swapped full slices change the data.
std::string Pattern(std::uint32_t length) {
  std::string data(length, '\0');
  for (std::uint32_t i = 0; i < length; ++i) data[i] = static_cast<char>((i * 131u + 7u) % 251u);
  return data;
}

// Frames a piece into a buffer of exactly the computed size, so that a write
// past the bound is caught under ASan.
std::string Frame(const std::string& data, bool last) {
  std::uint32_t size = 0;
  EXPECT_EQ(0, CalculateChunkedBufferLength(static_cast<std::uint32_t>(data.size()), last, size));
  std::unique_ptr<char[]> buffer(new char[size == 0 ? 1 : size]);
  std::uint32_t framed = 0;
  EXPECT_EQ(0, FormChunkedBody(buffer.get(), size, data.data(),
                               static_cast<std::uint32_t>(data.size()), last, framed));
  EXPECT_LE(framed, size);
  return std::string(buffer.get(), framed);
}

// Feeds bytes in packets of `packet` bytes; false at a parse error.
bool Feed(boost::shared_ptr<HTTPInfo>& message, const std::string& bytes, std::size_t packet) {
  for (std::size_t at = 0; at < bytes.size(); at += packet) {
    const std::size_t n = std::min(packet, bytes.size() - at);
    std::unique_ptr<char[]> buffer(new char[n]);
    std::memcpy(buffer.get(), bytes.data() + at, n);
    if (HTTPParser::Parse(buffer.get(), static_cast<unsigned>(n), message) != 0) return false;
    // Also done after the final packet, so a later Feed call can go on with the same message, as
    // it does for the terminator.
    message->SetParsingStatus(kel_upnp::utils::PARSING_CONTINUE);
  }
  return true;
}

TEST(ChunkFramingTest, FramedPiecesDecodeToTheirBytes) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string terminator = "0\r\n\r\n";
  // 524288 is the slice size 0x80000, tried with one byte less and one more; 1048577 is two full
  // slices and one byte.
  for (std::uint32_t length : {0u, 1u, 524287u, 524288u, 524289u, 1048577u}) {
    const std::string data = Pattern(length);
    for (bool last : {false, true}) {
      const std::string framed = Frame(data, last);
      if (length == 0 && !last) {
        EXPECT_TRUE(framed.empty());
      }
      // The first size delivers the message in one packet; 4093 cuts the long ones, so the parser
      // has to resume in the middle of a slice.
      for (std::size_t packet : {std::size_t{1} << 30, std::size_t{4093}}) {
        auto message = boost::make_shared<HTTPInfo>();
        ASSERT_TRUE(Feed(message, head + framed, packet)) << length << " " << last;
        // Without the last piece the body stays open until a terminator.
        EXPECT_EQ(last ? kel_upnp::utils::MESSAGE_COMPLETE : kel_upnp::utils::MESSAGE_IN_PROGRESS,
                  message->GetState())
            << length << " " << last;
        if (!last) {
          ASSERT_TRUE(Feed(message, terminator, packet));
          EXPECT_EQ(kel_upnp::utils::MESSAGE_COMPLETE, message->GetState()) << length;
        }
        std::string body;
        message->ReadBody(body);
        EXPECT_TRUE(body == data) << length << " " << last;
      }
    }
  }
}

TEST(ChunkFramingTest, SliceHeadsAndTheBound) {
  const std::string data = Pattern(524289);
  const std::string framed = Frame(data, true);
  std::uint32_t bound = 0;
  ASSERT_EQ(0, CalculateChunkedBufferLength(524289, true, bound));
  // A slice is allowed 9 bytes: five hex digits and two CRLFs. Two slices and the 5-byte
  // terminator make 23; the second head has one digit, not five, so the frame uses 19.
  EXPECT_EQ(524289u + 23u, bound);
  ASSERT_EQ(524289u + 19u, framed.size());
  EXPECT_EQ("80000\r\n", framed.substr(0, 7));
  EXPECT_EQ("\r\n1\r\n", framed.substr(7 + 524288, 5));
  EXPECT_EQ(data.back(), framed[7 + 524288 + 5]);
  EXPECT_EQ("\r\n0\r\n\r\n", framed.substr(framed.size() - 7));
  EXPECT_EQ("0\r\n\r\n", Frame("", true));
  EXPECT_EQ("A\r\n0123456789\r\n", Frame("0123456789", false));
}

TEST(ChunkFramingTest, LengthsWhoseFrameDoesNotFitFail) {
  // 8192 slices of at most 0x80000 bytes carry 9 bytes each.
  const std::uint32_t largestLast = 0xFFFFFFFFu - 8192u * 9u - 5u;
  const std::uint32_t largest = 0xFFFFFFFFu - 8192u * 9u;
  std::uint32_t size = 1;
  EXPECT_EQ(0, CalculateChunkedBufferLength(largestLast, true, size));
  EXPECT_EQ(0xFFFFFFFFu, size);
  EXPECT_EQ(0, CalculateChunkedBufferLength(largest, false, size));
  EXPECT_EQ(0xFFFFFFFFu, size);
  // The marker 1 shows that the refused calls leave size alone.
  size = 1;
  EXPECT_EQ(STREAMING_ALLOC_FAILURE, CalculateChunkedBufferLength(largestLast + 1, true, size));
  EXPECT_EQ(STREAMING_ALLOC_FAILURE, CalculateChunkedBufferLength(largest + 1, false, size));
  EXPECT_EQ(STREAMING_ALLOC_FAILURE, CalculateChunkedBufferLength(0xFFFFFFFFu, false, size));
  EXPECT_EQ(1u, size);

  char out[16];
  std::uint32_t framed = 3;
  // The claimed length far exceeds both buffers, so the refusal has to come before data is read or
  // written.
  EXPECT_EQ(STREAMING_ALLOC_FAILURE,
            FormChunkedBody(out, sizeof out, "x", 0xFFFFFFFFu, true, framed));
  EXPECT_EQ(3u, framed);
  std::uint32_t written = 0xFFFFFFFFu - 5u;
  // The chunk "2\r\nab\r\n" takes 7 bytes, but the count has room for only 5 before it wraps.
  EXPECT_EQ(STREAMING_ALLOC_FAILURE, FormChunkedPacket(out, "ab", 2, written));
  EXPECT_EQ(0xFFFFFFFFu - 5u, written);
}

TEST(ChunkFramingTest, RefusesWhatCannotBeFramed) {
  char out[32];
  std::uint32_t written = 0;
  // An empty packet would frame as a zero-size chunk, which ends the body.
  EXPECT_EQ(STREAMING_INVALID_PARAMS, FormChunkedPacket(out, "", 0, written));
  EXPECT_EQ(STREAMING_INVALID_PARAMS, FormChunkedPacket(nullptr, "a", 1, written));
  EXPECT_EQ(STREAMING_INVALID_PARAMS, FormChunkedPacket(out, nullptr, 1, written));
  EXPECT_EQ(0u, written);
  std::uint32_t framed = 0;
  // "3\r\nabc\r\n0\r\n\r\n" is 13 bytes, the bound 17.
  EXPECT_EQ(STREAMING_INVALID_PARAMS, FormChunkedBody(out, 16, "abc", 3, true, framed));
  EXPECT_EQ(STREAMING_INVALID_PARAMS, FormChunkedBody(out, 17, nullptr, 3, true, framed));
  EXPECT_EQ(0, FormChunkedBody(nullptr, 0, nullptr, 0, false, framed));
  EXPECT_EQ(0u, framed);
  EXPECT_EQ(0, FormChunkedBody(out, 17, "abc", 3, true, framed));
  EXPECT_EQ("3\r\nabc\r\n0\r\n\r\n", std::string(out, framed));
}

}  // namespace
