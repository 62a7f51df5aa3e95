// Feeds received bytes into an HTTPInfo one packet at a time. The parser keeps
// no state of its own: its place between packets lives in the message.
#ifndef KEL_UTILS_HTTP_PARSER_H
#define KEL_UTILS_HTTP_PARSER_H

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>

#include "utils/http_info.h"

namespace kel_upnp {
namespace utils {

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

 private:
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
  static int HandleBody(HTTPInfo& message, const char* data, unsigned length, const Limits& limits);
  static int ParseChunkedHTTPBody(HTTPInfo& message, const char* data, unsigned length,
                                  const Limits& limits);
  static int CopyRemainingData(HTTPInfo& message, const char* data, unsigned length);
  static int StoreChunkedData(HTTPInfo& message, const char* data, unsigned length,
                              const Limits& limits);
  static int CheckEndOfData(HTTPInfo& message, const char* data, std::uint64_t size,
                            unsigned remaining);
  // Reads one chunk-size line: `used` bytes of this packet, announcing `size`.
  static int FindChunkLength(HTTPInfo& message, const char* data, const char* end,
                             const Limits& limits, unsigned& used, std::uint64_t& size);
};

}  // namespace utils
}  // namespace kel_upnp

#endif
