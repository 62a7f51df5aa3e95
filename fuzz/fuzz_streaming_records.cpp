// Parses fuzzer-chosen bytes as an HTTP head, cut into fuzzer-chosen packets,
// maps the head to the streaming engine's record, builds a head from that
// record, and parses it back. Traps when a refused build touched its output,
// when a built head holds a line break outside its line structure, or when
// the head parsed back maps to a record other than the one it was built from.
//
// Input: as split_input.h lays it out; the options byte is unused.
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "split_input.h"
#include "streaming/header_codec.h"
#include "utils/http_parser.h"

using namespace kel_upnp::streaming;
using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HTTPParser;
using kel_upnp::utils::PARSING_CONTINUE;

namespace {

using kel_fuzz::Check;

// Feeds packets until the head is complete; false at a parse error.
bool ParseHead(boost::shared_ptr<HTTPInfo>& message, const std::uint8_t* data, std::size_t length,
               const std::vector<std::size_t>& sizes) {
  std::size_t at = 0;
  for (std::size_t i = 0; at < length && message->GetStatus() < kel_upnp::utils::HEAD_COMPLETE;
       ++i) {
    const std::size_t piece = std::min(sizes[i % sizes.size()], length - at);
    const std::unique_ptr<char[]> packet = kel_fuzz::CopyPacket(data + at, piece);
    if (HTTPParser::Parse(packet.get(), static_cast<unsigned>(piece), message) != 0) return false;
    message->SetParsingStatus(PARSING_CONTINUE);
    at += piece;
  }
  return message->GetStatus() == kel_upnp::utils::HEAD_COMPLETE;
}

bool ParseText(boost::shared_ptr<HTTPInfo>& message, const std::string& text) {
  const std::vector<std::size_t> whole{text.size()};
  return ParseHead(message, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                   whole);
}

// Every CR is followed by LF, every LF preceded by CR, and only the last line
// is empty.
bool WellFormedHead(const std::string& head) {
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 >= head.size() || head[i + 1] != '\n')) return false;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
  }
  const std::size_t end = head.find("\r\n\r\n");
  return end != std::string::npos && end + 4 == head.size();
}

// A text as a receiver reads it back: without outer blanks (a folded value
// may end in one), NULL as empty.
std::string Read(const char* text) {
  const std::string out = text != nullptr ? text : "";
  const std::size_t first = out.find_first_not_of(" \t");
  const std::size_t last = out.find_last_not_of(" \t");
  return first == std::string::npos ? std::string() : out.substr(first, last - first + 1);
}

bool SameText(const char* a, const char* b) { return Read(a) == Read(b); }

// Record texts are C strings, cut at a NUL, so a head with a NUL in its
// target or headers does not map back to itself; its built head must still
// be sound.
bool HoldsNul(const HTTPInfo& message) {
  std::string uri;
  message.GetURI(uri);
  if (uri.find('\0') != std::string::npos) return true;
  std::vector<kel_upnp::utils::NameValue*> headers;
  message.GetHeader(headers);
  for (const auto* header : headers) {
    if (header->name.find('\0') != std::string::npos ||
        header->value.find('\0') != std::string::npos) {
      return true;
    }
  }
  return false;
}

using Extras = std::vector<std::pair<std::string, std::string>>;

// The extra headers a built head carries: those with a value.
Extras Written(const stArgument* list) {
  Extras out;
  for (; list != nullptr; list = list->next) {
    if (list->value != nullptr) out.emplace_back(Read(list->name), Read(list->value));
  }
  return out;
}

Extras All(const stArgument* list) {
  Extras out;
  for (; list != nullptr; list = list->next) {
    out.emplace_back(Read(list->name), Read(list->value));
  }
  return out;
}

// A Transfer-Encoding other than chunked, which the parser does not take.
bool UnframedEncoding(HTTPVersion version, const char* encoding) {
  return version == HTTP_VERSION_1_1 && encoding != nullptr && std::strcmp(encoding, "chunked") != 0;
}

// Parses a built request head again and checks it maps back to the record it
// was built from.
void ReadBackRequest(const ReqHeaderInfo& first, const std::string& head) {
  auto again = boost::make_shared<HTTPInfo>();
  if (!ParseText(again, head)) {
    Check(UnframedEncoding(first.http_version, first.transfer_encoding) ||
          head.size() > HTTPParser::kMaxHeadLength);
    return;
  }
  ReqHeaderInfo* second = FormRequestHeaderInfo(again);
  Check(second != nullptr);
  Check(second->request_type == first.request_type);
  Check(second->http_version == first.http_version);
  Check(SameText(second->accept, first.accept));
  Check(SameText(second->connection, first.connection));
  Check(SameText(second->content_type, first.content_type));
  Check(SameText(second->date, first.date));
  Check(SameText(second->expect, first.expect));
  Check(SameText(second->from, first.from));
  Check(SameText(second->host, first.host));
  Check(SameText(second->last_modified, first.last_modified));
  Check(SameText(second->user_agent, first.user_agent));
  Check(SameText(second->transfer_encoding,
                 first.http_version == HTTP_VERSION_1_1 ? first.transfer_encoding : nullptr));
  Check(second->content_length == (IsChunked(first.transfer_encoding) ? 0 : first.content_length));
  // Blanks in the target went out as %20.
  std::string uri;
  for (const char* p = first.uri; *p != '\0'; ++p) uri += *p == ' ' ? "%20" : std::string(1, *p);
  Check(uri == second->uri);
  Extras expected{{"Accept-Language", "en-us"}};
  for (auto& extra : Written(first.additional_headers)) expected.push_back(extra);
  Check(All(second->additional_headers) == expected);
  FreeRequestHeader(second);
}

void ReadBackResponse(const ResHeaderInfo& first, const std::string& head) {
  auto again = boost::make_shared<HTTPInfo>();
  if (!ParseText(again, head)) {
    Check(UnframedEncoding(first.http_version, first.transfer_encoding) ||
          head.size() > HTTPParser::kMaxHeadLength);
    return;
  }
  ResHeaderInfo* second = FormResponseHeaderInfo(again);
  Check(second != nullptr);
  Check(second->status_code == first.status_code);
  Check(second->http_version == first.http_version);
  Check(SameText(second->accept_ranges, first.accept_ranges));
  Check(SameText(second->connection, first.connection));
  Check(SameText(second->content_language, first.content_language));
  Check(SameText(second->content_type, first.content_type));
  Check(SameText(second->date, first.date));
  Check(SameText(second->last_modified, first.last_modified));
  Check(SameText(second->server, first.server));
  Check(SameText(second->transfer_encoding,
                 first.http_version == HTTP_VERSION_1_1 ? first.transfer_encoding : nullptr));
  Check(second->content_length == (IsChunked(first.transfer_encoding) ? 0 : first.content_length));
  Check(All(second->additional_headers) == Written(first.additional_headers));
  FreeResponseHeader(second);
}

void RoundTripRequest(const boost::shared_ptr<HTTPInfo>& message) {
  ReqHeaderInfo* first = FormRequestHeaderInfo(message);
  if (first == nullptr) return;
  std::string out = "kept";
  if (FormReqHeader(first, out) != 0) {
    Check(out == "kept");
  } else {
    const std::string head = out.substr(4);
    Check(WellFormedHead(head));
    if (!HoldsNul(*message)) ReadBackRequest(*first, head);
  }
  FreeRequestHeader(first);
}

void RoundTripResponse(const boost::shared_ptr<HTTPInfo>& message) {
  ResHeaderInfo* first = FormResponseHeaderInfo(message);
  if (first == nullptr) return;
  std::string out = "kept";
  if (FormResHeader(first, out) != 0) {
    Check(out == "kept");
  } else {
    const std::string head = out.substr(4);
    Check(WellFormedHead(head));
    if (!HoldsNul(*message)) ReadBackResponse(*first, head);
  }
  FreeResponseHeader(first);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kel_fuzz::SplitInput input;
  if (!kel_fuzz::DecodeSplitInput(data, size, &input)) return 0;
  auto message = boost::make_shared<HTTPInfo>();
  if (!ParseHead(message, input.message, input.length, input.sizes)) return 0;
  // Either builder may be handed either kind of head.
  RoundTripRequest(message);
  RoundTripResponse(message);
  return 0;
}
