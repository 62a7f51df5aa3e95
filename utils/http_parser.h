// Feeds received bytes into an HTTPInfo one packet at a time. The parser keeps
// no state of its own: its place between packets lives in the message.
// Receivers feed through `Feed`, which says where the head ended and what the
// message took, so that none of them searches the bytes again.
#ifndef KEL_UTILS_HTTP_PARSER_H
#define KEL_UTILS_HTTP_PARSER_H

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>

#include "utils/http_info.h"

namespace kel_upnp {
namespace utils {

// An interim reply, to be followed by the final one on the same connection:
// a 1xx status other than 101, which switches the connection to another
// protocol instead.
bool IsInterimStatus(int statusCode);
bool IsInterimReply(const HTTPInfo& message);

// What one packet fed to a message came to.
struct FeedResult {
  enum Outcome {
    kMore,      // taken in; the message goes on in the next packet
    kComplete,  // the message is complete
    kError,     // a parse error: the message is to be abandoned
  };
  Outcome outcome;
  // What Parse returned: 0, or the error code.
  int code;
  // When the head ended in this packet: its bytes in the packet, the empty
  // line included; 0 otherwise.
  unsigned headEnd;
  // The bytes of this packet the message took; bytes after the end of a
  // message (or of its head, when fed up to the head) are not its own.
  unsigned consumed;
};

class HTTPParser {
 public:
  // Longest head (start line, headers and the empty line) a message may have.
  static constexpr std::uint64_t kMaxHeadLength = 64 * 1024;
  // Longest chunk-size line, extension included, CR LF excluded.
  static constexpr unsigned kMaxChunkSizeLineLength = 1024;

  // Bounds one call works under; tests lower them.
  struct Limits {
    std::uint64_t maxHeadLength = kMaxHeadLength;
    unsigned maxChunkSizeLineLength = kMaxChunkSizeLineLength;
  };

  HTTPParser() = delete;

  // Feeds one packet. 0: taken in (complete when GetState() is 1); any other
  // value: a parse error, and the message is to be abandoned. After each call
  // that returned 0 the caller sets the parsing status back to 0.
  static int Parse(void* data, const unsigned& length, boost::shared_ptr<HTTPInfo>& message);
  static int Parse(void* data, const unsigned& length, boost::shared_ptr<HTTPInfo>& message,
                   const Limits& limits);

  // How far one `Feed` goes into the packet.
  enum class FeedUntil {
    kMessageEnd,
    // Stops where the head ends; the bytes after it are fed in a later call
    // (or not at all, when the reply turns out to be an interim one).
    kHeadEnd,
  };

  // Feeds one packet as Parse does and sets the parsing status back itself.
  static FeedResult Feed(char* data, unsigned length, boost::shared_ptr<HTTPInfo>& message);
  static FeedResult Feed(char* data, unsigned length, boost::shared_ptr<HTTPInfo>& message,
                         const Limits& limits, FeedUntil until = FeedUntil::kMessageEnd);

 private:
  // Parse on a valid message; `fed` gets where the head ended and what was taken.
  static int ParsePacket(HTTPInfo& info, const char* bytes, unsigned length, const Limits& limits,
                         FeedUntil until, FeedResult& fed);
  // `headBytes`: the bytes of this packet that belong to the head.
  static int HandleHeader(HTTPInfo& message, const char* data, unsigned length, unsigned headBytes,
                          bool headComplete);
  static int HandleFirstLine(HTTPInfo& message, const char* data, unsigned length);
  static int ParseHTTPRequestLine(HTTPInfo& message);
  static int ParseHTTPStatusLine(HTTPInfo& message);
  static int ParseHTTPHeader(HTTPInfo& message, const char* data, unsigned length,
                             unsigned headBytes, bool headComplete);
  static int StoreHeader(HTTPInfo& message, const char* line, std::size_t length);
  static void GetEncodingType(HTTPInfo& message);
  // `end` gets where a chunked body ended, when it ended in this packet.
  static int HandleBody(HTTPInfo& message, const char* data, unsigned length, const Limits& limits,
                        const char*& end);
  static int ParseChunkedHTTPBody(HTTPInfo& message, const char* data, unsigned length,
                                  const Limits& limits, const char*& end);
  static int CopyRemainingData(HTTPInfo& message, const char* data, unsigned length);
  static int StoreChunkedData(HTTPInfo& message, const char* data, unsigned length,
                              const Limits& limits, const char*& end);
  static int CheckEndOfData(HTTPInfo& message, const char* data, std::uint64_t size,
                            unsigned remaining);
  // Reads one chunk-size line: `used` bytes of this packet, announcing `size`.
  static int FindChunkLength(HTTPInfo& message, const char* data, const char* end,
                             const Limits& limits, unsigned& used, std::uint64_t& size);
};

}  // namespace utils
}  // namespace kel_upnp

#endif
