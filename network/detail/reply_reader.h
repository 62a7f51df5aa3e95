// Takes the bytes of one outgoing connection into its reply: interim (1xx)
// replies are skipped, the final one is parsed into the message, and the
// bytes read are bounded.
#ifndef KEL_NETWORK_DETAIL_REPLY_READER_H
#define KEL_NETWORK_DETAIL_REPLY_READER_H

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "utils/http_info.h"

namespace kel_upnp {
namespace network_layer {

class ReplyReader {
 public:
  enum Outcome {
    kMore,        // the reply is not complete yet
    kComplete,    // a final reply is complete
    kParseError,  // the bytes are no HTTP reply
    kTooLong,     // more than the bound was read
  };

  // max_bytes bounds every byte read on the connection, interim replies
  // included. client_port is put back into the message whenever an interim
  // reply is dropped, since clearing the message forgets it.
  ReplyReader(std::uint64_t max_bytes, int client_port);

  // Feeds one packet. The bytes of a final reply that came in the same packet
  // as an interim one are not lost: they start the next message.
  Outcome Feed(char* data, unsigned length, boost::shared_ptr<utils::HTTPInfo>& reply);

 private:
  std::uint64_t max_bytes_;
  int client_port_;
  std::uint64_t received_;
};

}  // namespace network_layer
}  // namespace kel_upnp

#endif
