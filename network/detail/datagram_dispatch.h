// What the UDP and multicast servers do with each datagram they receive.
#ifndef KEL_NETWORK_DETAIL_DATAGRAM_DISPATCH_H
#define KEL_NETWORK_DETAIL_DATAGRAM_DISPATCH_H

#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <string>

#include "utils/http_info.h"

namespace kel_upnp {
namespace network_layer {

// Room of a datagram server's receive buffer. A receive takes one byte less,
// so the buffer always ends in a NUL and can be logged as text; a longer
// datagram is cut.
constexpr std::size_t kDatagramBufferSize = 8192;
constexpr std::size_t kMaxDatagramLength = kDatagramBufferSize - 1;

// Which server's log texts a datagram is reported under.
enum class DatagramServerKind { kUnicast, kMulticast };

// Parses one datagram into `message` as one whole message. A complete message
// is stamped with the sender's address and port and with local_ip, replaced
// in `message` by a fresh one and queued on the dispatch hub. A datagram that
// does not parse, or holds only part of a message, is logged and dropped with
// what it parsed: a datagram is never joined with the next one, which may come
// from any sender. `buffer` holds `bytes` bytes followed by a NUL.
void DispatchDatagram(DatagramServerKind kind, char* buffer, std::size_t bytes,
                      boost::shared_ptr<utils::HTTPInfo>& message,
                      const boost::asio::ip::udp::endpoint& sender, const std::string& local_ip);

}  // namespace network_layer
}  // namespace kel_upnp

#endif
