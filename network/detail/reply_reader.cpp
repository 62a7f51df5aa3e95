#include "network/detail/reply_reader.h"

#include "utils/http_parser.h"

namespace kel_upnp {
namespace network_layer {

ReplyReader::ReplyReader(std::uint64_t max_bytes, int client_port)
    : max_bytes_(max_bytes), client_port_(client_port), received_(0) {}

ReplyReader::Outcome ReplyReader::Feed(char* data, unsigned length,
                                       boost::shared_ptr<utils::HTTPInfo>& reply) {
  if (!reply) return kParseError;
  received_ += length;
  if (received_ > max_bytes_) return kTooLong;
  unsigned offset = 0;
  for (;;) {
    char* const packet = data + offset;
    const unsigned size = length - offset;
    // While the head is open the parser gets the head alone: an interim
    // reply ends with its head, whatever framing it names, so its "body" is
    // never read as one.
    const bool head_open = reply->GetStatus() < utils::HEAD_COMPLETE;
    unsigned head = 0;
    if (head_open) {
      const utils::FeedResult fed = utils::HTTPParser::Feed(
          packet, size, reply, utils::HTTPParser::Limits(), utils::HTTPParser::FeedUntil::kHeadEnd);
      if (fed.outcome == utils::FeedResult::kError) return kParseError;
      if (reply->GetStatus() < utils::HEAD_COMPLETE) return kMore;
      head = fed.headEnd;
      if (utils::IsInterimReply(*reply)) {
        reply->CleanInfo();
        reply->SetClientPort(client_port_);
        offset += head;
        if (offset >= length) return kMore;
        continue;
      }
    }
    if (reply->GetState() != utils::MESSAGE_COMPLETE && head < size &&
        utils::HTTPParser::Feed(packet + head, size - head, reply).outcome ==
            utils::FeedResult::kError) {
      return kParseError;
    }
    return reply->GetState() == utils::MESSAGE_COMPLETE ? kComplete : kMore;
  }
}

}  // namespace network_layer
}  // namespace kel_upnp
