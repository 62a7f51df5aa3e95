#include "network/detail/reply_reader.h"

#include <algorithm>
#include <cstring>

#include "utils/http_parser.h"

namespace kel_upnp {
namespace network_layer {

namespace {

constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr std::size_t kHeadEndLength = 4;
constexpr std::size_t kKeptTail = kHeadEndLength - 1;

bool IsInterim(const utils::HTTPInfo& reply) {
  const int code = reply.GetStatusCode();
  return !reply.IsRequest() && code >= 100 && code <= 199;
}

}  // namespace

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
    const unsigned head = head_open ? HeadEnd(packet, size) : 0;
    if (head_open) {
      if (!Parse(packet, head, reply)) return kParseError;
      if (reply->GetStatus() < utils::HEAD_COMPLETE) {
        KeepHeadTail(packet, size);
        return kMore;
      }
      if (IsInterim(*reply)) {
        head_tail_.clear();
        reply->CleanInfo();
        reply->SetClientPort(client_port_);
        offset += head;
        if (offset >= length) return kMore;
        continue;
      }
    }
    if (reply->GetState() != utils::MESSAGE_COMPLETE && head < size &&
        !Parse(packet + head, size - head, reply)) {
      return kParseError;
    }
    return reply->GetState() == utils::MESSAGE_COMPLETE ? kComplete : kMore;
  }
}

bool ReplyReader::Parse(char* data, unsigned length, boost::shared_ptr<utils::HTTPInfo>& reply) {
  const int result = utils::HTTPParser::Parse(data, length, reply);
  reply->SetParsingStatus(utils::PARSING_CONTINUE);
  return result == 0;
}

void ReplyReader::KeepHeadTail(const char* data, unsigned length) {
  if (length >= kKeptTail) {
    head_tail_.assign(data + length - kKeptTail, kKeptTail);
    return;
  }
  head_tail_.append(data, length);
  if (head_tail_.size() > kKeptTail) head_tail_.erase(0, head_tail_.size() - kKeptTail);
}

unsigned ReplyReader::HeadEnd(const char* data, unsigned length) const {
  // The empty line may have begun in an earlier packet; the longest overlap
  // is the earliest end.
  for (std::size_t held = std::min(head_tail_.size(), kKeptTail); held > 0; --held) {
    const std::size_t needed = kHeadEndLength - held;
    if (length >= needed &&
        head_tail_.compare(head_tail_.size() - held, held, kHeadEnd, held) == 0 &&
        std::memcmp(data, kHeadEnd + held, needed) == 0) {
      return static_cast<unsigned>(needed);
    }
  }
  const void* end = memmem(data, length, kHeadEnd, kHeadEndLength);
  if (end == nullptr) return length;
  return static_cast<unsigned>(static_cast<const char*>(end) - data + kHeadEndLength);
}

}  // namespace network_layer
}  // namespace kel_upnp
