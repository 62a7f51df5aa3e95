// An incoming session counts the body bytes of its request to bound them,
// while the parser decides where the request ends; the two must agree. Feeds
// fuzzer-chosen bytes, cut into fuzzer-chosen reads, to a session over a
// socket pair and, beside it, to a parser of its own, and traps when the
// session
// - hands the request on at another read than the one that completes it;
// - closes on a parse failure at another read than the failing one;
// - refuses a request whose body is within the bound, or keeps one whose
//   body is beyond it, counting the body as the parser frames it: from the
//   end of the head to the end of the message.
// It also traps when the parser ends the message at another byte fed in these
// reads than fed byte by byte.
//
// Input: as split_input.h lays it out; the options byte sets the body bound
// (byte * 4).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_service.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network/detail/callback_handler.h"
#include "network/detail/incoming_tcp_session.h"
#include "network/detail/server_notify.h"
#include "fuzz_support.h"
#include "split_input.h"
#include "utils/http_parser.h"

using kel_fuzz::Check;
using kel_upnp::network_layer::CallBackHandler;
using kel_upnp::network_layer::IncomingTCPSession;
using kel_upnp::network_layer::Notify;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HEAD_COMPLETE;
using kel_upnp::utils::HTTPParser;
using kel_upnp::utils::MESSAGE_COMPLETE;
using kel_upnp::utils::PARSING_CONTINUE;

namespace {

class Owner : public Notify {
 public:
  void SessionCompleted(int const&) override { ++told; }
  int told = 0;
};

enum class Seen { kReading, kDispatched, kEnded };

// Runs every handler that is ready; the session's deadline is far off.
void Drain(boost::asio::io_service& io) {
  do io.restart();
  while (io.poll() != 0);
}

// What the session did with the read just fed. A reading session is held by
// its outstanding read and its deadline, a dispatched one by the handle the
// hub queued; an ended one by nothing but this target.
Seen Observe(const boost::shared_ptr<IncomingTCPSession>& session, const Owner& owner) {
  if (owner.told != 0) {
    Check(owner.told == 1 && session.use_count() == 1);
    return Seen::kEnded;
  }
  Check(session.use_count() == 2 || session.use_count() == 3);
  return session.use_count() == 3 ? Seen::kReading : Seen::kDispatched;
}

void SendAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size != 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    Check(sent > 0);
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// Where the parser ends the message when fed one byte at a time: the count of
// bytes taken, 0 when it does not end within the stream.
std::size_t EndByteByByte(const std::uint8_t* stream, std::size_t length) {
  auto message = boost::make_shared<HTTPInfo>();
  for (std::size_t i = 0; i < length; ++i) {
    char byte = static_cast<char>(stream[i]);
    if (HTTPParser::Parse(&byte, 1u, message) != 0) return 0;
    message->SetParsingStatus(PARSING_CONTINUE);
    if (message->GetState() == MESSAGE_COMPLETE) return i + 1;
  }
  return 0;
}

// Where the head ends: after the first CR LF CR LF; 0 when there is none.
std::size_t HeadEnd(const std::uint8_t* stream, std::size_t length) {
  static const std::uint8_t kBlankLine[] = {'\r', '\n', '\r', '\n'};
  const std::uint8_t* found = std::search(stream, stream + length, kBlankLine, kBlankLine + 4);
  return found == stream + length ? 0 : static_cast<std::size_t>(found - stream) + 4;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  kel_fuzz::SplitInput input;
  if (!kel_fuzz::DecodeSplitInput(data, size, &input)) return 0;
  const std::uint8_t* const stream = input.message;
  const std::size_t length = input.length;
  IncomingTCPSession::Limits limits;
  limits.request_deadline = std::chrono::hours(1);
  limits.max_body = input.options * 4u;

  static boost::asio::io_service io;
  int pair[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  auto owner = boost::make_shared<Owner>();
  auto session = boost::make_shared<IncomingTCPSession>(io, owner, 7, limits);
  session->socket().assign(boost::asio::ip::tcp::v4(), pair[0]);
  session->RegisterRead();
  Drain(io);
  Check(Observe(session, *owner) == Seen::kReading);

  const std::size_t head_end = HeadEnd(stream, length);
  const std::size_t message_end = EndByteByByte(stream, length);
  auto reference = boost::make_shared<HTTPInfo>();
  bool chunked = false;
  std::size_t fed = 0;
  Seen seen = Seen::kReading;
  for (std::size_t i = 0; fed < length && seen == Seen::kReading; ++i) {
    const std::size_t piece = std::min(input.sizes[i % input.sizes.size()], length - fed);
    const std::unique_ptr<char[]> copy = kel_fuzz::CopyPacket(stream + fed, piece);
    const int result = HTTPParser::Parse(copy.get(), static_cast<unsigned>(piece), reference);
    reference->SetParsingStatus(PARSING_CONTINUE);
    SendAll(pair[1], stream + fed, piece);
    fed += piece;
    Drain(io);
    seen = Observe(session, *owner);
    if (result != 0) {
      Check(seen == Seen::kEnded);
      break;
    }

    const bool complete = reference->GetState() == MESSAGE_COMPLETE;
    // The parser ends the message at the same byte however it was cut.
    Check(complete == (message_end != 0 && message_end <= fed));
    const bool head_done = reference->GetStatus() == HEAD_COMPLETE;
    Check(head_done == (head_end != 0 && head_end <= fed));
    std::string encoding;
    chunked = head_done && reference->GetHeaderValue("Transfer-Encoding", encoding) == 0;

    // The body on the wire so far, and at most: bytes after the end of a
    // message with a length (or none) belong to no message; a chunked one
    // ends, for the parser, at its last chunk's size line, and its trailer
    // lines are framing that a session may count.
    std::uint64_t body_least = 0;
    std::uint64_t body_most = 0;
    if (head_done) {
      body_most = fed - head_end;
      body_least = complete ? message_end - head_end : body_most;
      if (!chunked) body_most = body_least;
    }
    const bool must_refuse =
        (head_done && reference->GetContentLength() > limits.max_body) || body_least > limits.max_body;
    const bool may_refuse = must_refuse || body_most > limits.max_body;
    if (must_refuse) {
      Check(seen == Seen::kEnded);
    } else if (seen == Seen::kEnded) {
      Check(may_refuse);
    } else {
      Check(seen == (complete ? Seen::kDispatched : Seen::kReading));
    }
  }

  // The peer goes; a session still reading ends, a dispatched one is let go
  // with the hub's queue.
  ::close(pair[1]);
  Drain(io);
  CallBackHandler::DestroyInstance();
  Drain(io);
  Check(session.use_count() == 1);
  return 0;
}
