// Feeds received bytes into an HTTPInfo one packet at a time. The parser keeps
// no state of its own: its place between packets lives in the message.
#ifndef KEL_UTILS_HTTP_PARSER_H
#define KEL_UTILS_HTTP_PARSER_H

#include <boost/shared_ptr.hpp>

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
};

}  // namespace utils
}  // namespace kel_upnp

#endif
