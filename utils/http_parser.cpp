#include "utils/http_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <strings.h>

#include "log/kel_log.h"
#include "utils/string_utils.h"

namespace kel_upnp {
namespace utils {

namespace {

using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::UTILS;

constexpr char kHeadEnd[] = "\r\n\r\n";
constexpr std::size_t kHeadEndLength = 4;
// Longest packet text a log line shows; the line buffer holds no more.
constexpr unsigned kLoggedPacketText = 511;

constexpr char kContentLength[] = "Content-Length";
constexpr char kTransferEncoding[] = "Transfer-Encoding";

// N counts the closing NUL, so "Content-Length" has N 15 and 14 characters to compare. The size
// test comes first, so a longer name with the same beginning does not match.
template <std::size_t N>
bool NameIs(const std::string& name, const char (&wanted)[N]) {
  return name.size() == N - 1 && strncasecmp(name.data(), wanted, N - 1) == 0;
}

// kNotYet keeps the packet for later, kFound means `take` ends just after the empty line, and
// kTooLong makes Parse fail the message.
enum class HeadEnd { kNotYet, kFound, kTooLong };

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\n' || c == '\r';
}

void TrimRange(const char*& begin, const char*& end) {
  while (begin != end && IsBlank(*begin)) ++begin;
  while (end != begin && IsBlank(end[-1])) --end;
}

// Finds where the head ends, counting the bytes already held, without looking
// at a byte of the packet past the head bound. `take` gets the bytes of this
// packet that belong to the head.
HeadEnd FindHeadEnd(const std::string& held, const char* data, unsigned length,
                    std::uint64_t maxHead, std::size_t& take) {
  // The subtraction is guarded because it is unsigned: a full head leaves room 0 instead of
  // wrapping to a huge value.
  const std::uint64_t room = maxHead > held.size() ? maxHead - held.size() : 0;
  // The empty line may have begun in an earlier packet.
  for (std::size_t inHeld = kHeadEndLength - 1; inHeld > 0; --inHeld) {
    // The longest match with the held bytes is tried first, as it gives the earliest end. If the
    // held text ends in "\r\n\r" and the packet starts with "\n\r\n", the head ends after 1 byte,
    // not after 3.
    const std::size_t inPacket = kHeadEndLength - inHeld;
    if (held.size() >= inHeld && length >= inPacket &&
        held.compare(held.size() - inHeld, inHeld, kHeadEnd, inHeld) == 0 &&
        std::memcmp(data, kHeadEnd + inHeld, inPacket) == 0) {
      take = inPacket;
      return take <= room ? HeadEnd::kFound : HeadEnd::kTooLong;
    }
  }
  // Searching only the window means that a match found here is within the bound, so no further
  // check is needed.
  const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(length, room));
  const char* end = StringUtils::StrNStr(data, static_cast<unsigned>(window), kHeadEnd);
  if (end != nullptr) {
    take = static_cast<std::size_t>(end - data) + kHeadEndLength;
    return HeadEnd::kFound;
  }
  take = length;
  // A packet that fills the room exactly may still wait for its end; the next one then fails
  // unless it is never needed.
  return length > room ? HeadEnd::kTooLong : HeadEnd::kNotYet;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Leading white space, then at least one hexadecimal digit; whatever follows
// the digits (a chunk extension) is ignored. A sign, a "0x" prefix or a value
// beyond 64 bits is refused.
bool ParseChunkSize(const char* begin, const char* end, std::uint64_t& size) {
  const char* p = begin;
  while (p != end && IsBlank(*p)) ++p;
  // Tested after the blanks, so " +5" is refused as well as "+5".
  if (p != end && (*p == '+' || *p == '-')) return false;
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return false;
  std::uint64_t result = 0;
  const char* digits = p;
  for (int digit; p != end && (digit = HexDigit(*p)) >= 0; ++p) {
    // The shift below needs the top four bits free. Sixteen F digits still fit, and a seventeenth
    // digit is refused unless the value so far leaves room, as with leading zeros.
    if (result >> 60 != 0) return false;
    result = (result << 4) | static_cast<unsigned>(digit);
  }
  if (p == digits) return false;
  size = result;
  return true;
}

// Versions: an optional sign, then decimal digits, within the range of int.
bool ParseVersion(const std::string& line, std::size_t begin, std::size_t end, int& value) {
  const char* p = line.data() + begin;
  const char* const stop = line.data() + end;
  const bool negative = p != stop && *p == '-';
  if (p != stop && (*p == '-' || *p == '+')) ++p;
  std::uint64_t magnitude = 0;
  // A negative int reaches one further than a positive one: the limit is 2147483647, or 2147483648
  // after a minus sign.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + (negative ? 1 : 0);
  if (!StringUtils::ParseDecimal(p, stop, magnitude) || magnitude > limit) return false;
  // Negated in 64 bits, because the largest negative magnitude does not fit in an int before the
  // sign is applied.
  value = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<int>(magnitude);
  return true;
}

// The CR LF that ends the line starting at `from`, or null.
const char* FindLineEnd(const char* from, const char* end) {
  while (from < end) {
    const char* cr = static_cast<const char*>(std::memchr(from, '\r', static_cast<std::size_t>(end - from)));
    // A CR as the last byte counts as no line end, since the byte after it may not be read.
    if (cr == nullptr || cr + 1 >= end) return nullptr;
    if (cr[1] == '\n') return cr;
    // A CR without LF is part of the line, so the search goes on behind it.
    from = cr + 1;
  }
  return nullptr;
}

// A kept size line that can no longer end within the bound (its last byte may
// be the CR of the closing CR LF).
bool PartialLineTooLong(const std::string& kept, unsigned maxLine) {
  const std::uint64_t size = kept.size();
  // With a bound of 8, eight kept bytes can still be a full line, and nine are allowed only if the
  // ninth is the CR. The sum is made in 64 bits so that the largest bound does not wrap, and
  // back() is reached only for text that is not empty.
  const std::uint64_t limit = static_cast<std::uint64_t>(maxLine) + 1;
  return size > limit || (size == limit && kept.back() != '\r');
}

bool ValidPacket(const boost::shared_ptr<HTTPInfo>& message, const void* data, unsigned length) {
  if (!message || data == nullptr || length == 0) {
    KEL_LOG(UTILS, LEVEL_INFO, "Invalid params!!!");
    return false;
  }
  return true;
}

}  // namespace

bool IsInterimStatus(int statusCode) {
  return statusCode >= 100 && statusCode <= 199 && statusCode != 101;
}

bool IsInterimReply(const HTTPInfo& message) {
  return !message.IsRequest() && IsInterimStatus(message.GetStatusCode());
}

constexpr std::uint64_t HTTPParser::kMaxHeadLength;
constexpr unsigned HTTPParser::kMaxChunkSizeLineLength;

int HTTPParser::Parse(void* data, const unsigned& length, boost::shared_ptr<HTTPInfo>& message) {
  return Parse(data, length, message, Limits());
}

int HTTPParser::Parse(void* data, const unsigned& length, boost::shared_ptr<HTTPInfo>& message,
                      const Limits& limits) {
  if (!ValidPacket(message, data, length)) return 1;
  FeedResult fed;
  return ParsePacket(*message, static_cast<const char*>(data), length, limits,
                     FeedUntil::kMessageEnd, fed);
}

FeedResult HTTPParser::Feed(char* data, unsigned length, boost::shared_ptr<HTTPInfo>& message) {
  return Feed(data, length, message, Limits());
}

FeedResult HTTPParser::Feed(char* data, unsigned length, boost::shared_ptr<HTTPInfo>& message,
                            const Limits& limits, FeedUntil until) {
  FeedResult fed{FeedResult::kError, 1, 0, 0};
  if (!ValidPacket(message, data, length)) return fed;
  fed.code = ParsePacket(*message, data, length, limits, until, fed);
  message->SetParsingStatus(PARSING_CONTINUE);
  if (fed.code != 0) {
    fed.outcome = FeedResult::kError;
  } else {
    fed.outcome =
        message->GetState() == MESSAGE_COMPLETE ? FeedResult::kComplete : FeedResult::kMore;
  }
  return fed;
}

int HTTPParser::ParsePacket(HTTPInfo& info, const char* bytes, unsigned length,
                            const Limits& limits, FeedUntil until, FeedResult& fed) {
  fed.headEnd = 0;
  fed.consumed = 0;
  // A finished message takes no more bytes; a failed one stays failed.
  if (info.state_ != MESSAGE_IN_PROGRESS) {
    info.parsingStatus_ = PARSING_STOP;
    return info.state_ == MESSAGE_COMPLETE ? 0 : 1;
  }
  if (info.headProgress_ < HEAD_COMPLETE) {
    std::size_t take = 0;
    const HeadEnd end = FindHeadEnd(info.rawHead_, bytes, length, limits.maxHeadLength, take);
    if (end == HeadEnd::kTooLong) return info.Fail(__func__, __LINE__, "HTTP head too long!");
    const bool headComplete = end == HeadEnd::kFound;
    if (headComplete) {
      fed.headEnd = static_cast<unsigned>(take);
      // Fed up to its head, the packet ends there.
      if (until == FeedUntil::kHeadEnd) length = fed.headEnd;
    }
    fed.consumed = static_cast<unsigned>(take);
    // A head that lies wholly in this packet is read where it lies.
    if (!headComplete || !info.rawHead_.empty()) info.rawHead_.append(bytes, take);
    const int result =
        HandleHeader(info, bytes, length, static_cast<unsigned>(take), headComplete);
    if (info.parsingStatus_ == PARSING_STOP) return result;
  }
  const unsigned bodyStart = info.bodyOffset_;
  const std::uint64_t storedBefore = info.byteCounter_;
  const char* chunkedEnd = nullptr;
  const int result = HandleBody(info, bytes, length, limits, chunkedEnd);
  if (info.state_ != MESSAGE_COMPLETE) {
    fed.consumed = length;
  } else if (chunkedEnd != nullptr) {
    fed.consumed = static_cast<unsigned>(chunkedEnd - bytes);
  } else {
    // A body with a length ends with its last byte stored.
    fed.consumed = bodyStart + static_cast<unsigned>(info.byteCounter_ - storedBefore);
  }
  return result;
}

int HTTPParser::HandleHeader(HTTPInfo& message, const char* data, unsigned length,
                             unsigned headBytes, bool headComplete) {
  // Later packets of the same head skip this step, as the start line has already been read.
  if (message.headProgress_ < HEAD_START_LINE) {
    const int result = HandleFirstLine(message, data, length);
    if (message.parsingStatus_ == PARSING_STOP) {
      KEL_LOG(UTILS, LEVEL_INFO, "parsing completed!");
      return result;
    }
  }
  return ParseHTTPHeader(message, data, length, headBytes, headComplete);
}

// Gathers the start line across packets: "GE" is kept and the call stops, then "T /a HTTP/1.1\r\n"
// completes "GET /a HTTP/1.1".
int HTTPParser::HandleFirstLine(HTTPInfo& message, const char* data, unsigned length) {
  const char* cr = static_cast<const char*>(std::memchr(data, '\r', length));
  if (cr == nullptr) {
    // The precision limits the output because the packet is not NUL-terminated.
    KEL_LOG(UTILS, LEVEL_INFO, "parsing completed for data %.*s!",
            static_cast<int>(std::min(length, kLoggedPacketText)), data);
    message.startLine_.append(data, length);
    message.byteCounter_ += length;
    message.parsingStatus_ = PARSING_STOP;
    return 0;
  }
  message.headProgress_ = HEAD_START_LINE;
  message.startLine_.append(data, static_cast<std::size_t>(cr - data));
  StringUtils::TrimString(message.startLine_);
  // A start line beginning with "HTTP/" is a response and leaves isRequest_ false. Other lines are
  // read as requests.
  if (message.startLine_.compare(0, 5, "HTTP/") == 0) return ParseHTTPStatusLine(message);
  message.isRequest_ = true;
  return ParseHTTPRequestLine(message);
}

int HTTPParser::ParseHTTPRequestLine(HTTPInfo& message) {
  const std::string& line = message.startLine_;
  const std::size_t first = line.find(' ');
  if (first == std::string::npos) return message.Fail(__func__, __LINE__, "Space not found : 1!");
  // An unlisted method does not fail the parse: the type becomes HTTP_NO_REQUEST, so isRequest_ is
  // what marks a request.
  message.requestType_ = GetRequestType(line.substr(0, first));
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) {
    return message.Fail(__func__, __LINE__, "Space not found : 2!");
  }
  // In "GET /a HTTP/1.1" the blanks are at 3 and 6, so two characters from 4 on give "/a". The
  // slash is looked for only after the second blank, since the URI has slashes of its own.
  message.uri_.assign(line, first + 1, second - first - 1);
  const std::size_t slash = line.find('/', second + 1);
  if (slash == std::string::npos) return message.Fail(__func__, __LINE__, "Slash not found!");
  const std::size_t dot = line.find('.', slash + 1);
  if (dot == std::string::npos) return message.Fail(__func__, __LINE__, "Dot not found!");
  if (!ParseVersion(line, slash + 1, dot, message.majorVersion_) ||
      !ParseVersion(line, dot + 1, line.size(), message.minorVersion_)) {
    return message.Fail(__func__, __LINE__, "Invalid Val, can not convert to int");
  }
  return 0;
}

int HTTPParser::ParseHTTPStatusLine(HTTPInfo& message) {
  const std::string& line = message.startLine_;
  const std::size_t slash = line.find('/');
  if (slash == std::string::npos) return message.Fail(__func__, __LINE__, "Slash not found!");
  const std::size_t dot = line.find('.', slash + 1);
  if (dot == std::string::npos) return message.Fail(__func__, __LINE__, "Dot not found!");
  if (!ParseVersion(line, slash + 1, dot, message.majorVersion_)) {
    return message.Fail(__func__, __LINE__, "Invalid Val, can not convert to int");
  }
  // In "HTTP/1.1 200 OK" the slash is at 4, the dot at 6 and the blank at 8; the minor version
  // lies between the last two.
  const std::size_t blank = line.find(' ', dot + 1);
  if (blank == std::string::npos) return message.Fail(__func__, __LINE__, "Space not found!");
  if (!ParseVersion(line, dot + 1, blank, message.minorVersion_)) {
    return message.Fail(__func__, __LINE__, "Invalid Val, can not convert to int");
  }
  // The reason phrase is not kept, but a line must carry one.
  const std::size_t codeBegin = line.find_first_not_of(' ', blank);
  // Several blanks before the code are skipped. The code runs from 9 to 12 in the example above,
  // while "HTTP/1.1 200" alone has no blank after the code and fails.
  const std::size_t codeEnd =
      codeBegin == std::string::npos ? std::string::npos : line.find(' ', codeBegin);
  if (codeEnd == std::string::npos) {
    return message.Fail(__func__, __LINE__, "Status line without status code or reason!");
  }
  std::uint64_t code = 0;
  if (!StringUtils::ParseDecimal(line.data() + codeBegin, line.data() + codeEnd, code) ||
      code > std::numeric_limits<unsigned>::max()) {
    return message.Fail(__func__, __LINE__, "Invalid Val, can not convert to unsigned");
  }
  message.statusCode_ = static_cast<int>(static_cast<unsigned>(code));
  return 0;
}

int HTTPParser::ParseHTTPHeader(HTTPInfo& message, const char* data, unsigned length,
                                unsigned headBytes, bool headComplete) {
  // No header is read until the whole head is there. Parse has already added these bytes to
  // rawHead_, so stopping loses nothing.
  if (!headComplete) {
    KEL_LOG(UTILS, LEVEL_INFO, "CRLF not yet received !");
    message.byteCounter_ += length;
    message.parsingStatus_ = PARSING_STOP;
    return 0;
  }
  // The head ends with its empty line, in this packet or in the raw head text.
  const std::string& raw = message.rawHead_;
  // rawHead_ is empty only when the head lies wholly in this packet; then just headBytes of it
  // belong to the head and the rest is body.
  const char* const head = raw.empty() ? data : raw.data();
  const char* const headEnd = raw.empty() ? data + headBytes : raw.data() + raw.size();
  const char* line = FindLineEnd(head, headEnd);
  if (line == nullptr) return message.Fail(__func__, __LINE__, "String cant find CRLF !");
  // HandleFirstLine has already read the start line, so the headers begin behind its CR LF.
  line += 2;
  while (line < headEnd && *line != '\r') {
    const char* lineEnd = FindLineEnd(line, headEnd);
    if (lineEnd == nullptr) return message.Fail(__func__, __LINE__, "Invalid Header!");
    if (StoreHeader(message, line, static_cast<std::size_t>(lineEnd - line)) != 0) {
      return message.Fail(__func__, __LINE__, "StoreHeader failed!");
    }
    line = lineEnd + 2;
  }
  GetEncodingType(message);
  if (message.encoding_ == ENCODING_INVALID) {
    return message.Fail(__func__, __LINE__, "UNIDENTIFIED encoding type!");
  }
  message.headProgress_ = HEAD_COMPLETE;
  // Bytes of this packet behind such a head are left unread.
  if (message.encoding_ == ENCODING_NO_BODY) {
    message.parsingStatus_ = PARSING_STOP;
    message.state_ = MESSAGE_COMPLETE;
    return 0;
  }
  // Where the body begins in this packet.
  message.bodyOffset_ = headBytes;
  // The counter held head bytes until now. StoreData subtracts it from the content length, so it
  // must start the body at 0.
  message.byteCounter_ = 0;
  // The packet ended with the head. The offset is cleared, or HandleBody would skip that many
  // bytes of the next packet, which is body from its first byte.
  if (message.bodyOffset_ == length) {
    message.bodyOffset_ = 0;
    message.parsingStatus_ = PARSING_STOP;
  }
  return 0;
}

// Splits at the first colon only, so "Time: 10:30" gives the name "Time" and the value "10:30". A
// line with nothing but blanks before the colon has an empty name, which AppendHeader refuses and
// which fails the whole message.
int HTTPParser::StoreHeader(HTTPInfo& message, const char* line, std::size_t length) {
  const char* end = line + length;
  const char* colon = static_cast<const char*>(std::memchr(line, ':', length));
  if (colon != nullptr) {
    const char* nameBegin = line;
    const char* nameEnd = colon;
    const char* valueBegin = colon + 1;
    const char* valueEnd = end;
    TrimRange(nameBegin, nameEnd);
    TrimRange(valueBegin, valueEnd);
    return message.AppendHeader(std::string(nameBegin, nameEnd),
                                std::string(valueBegin, valueEnd));
  }
  KEL_LOG(UTILS, LEVEL_INFO, "colon not found in header");
  // Without an earlier header there is nothing to extend, so the line is an error.
  if (message.headers_.empty()) return 1;
  // A continuation line extends the last header as it stands.
  message.headers_.back()->value.append(line, length);
  return 0;
}

void HTTPParser::GetEncodingType(HTTPInfo& message) {
  // The default holds when neither header is present, and also when Content-Length is empty or 0.
  message.encoding_ = ENCODING_NO_BODY;
  // One pass over the headers; the first of each name counts, as with GetHeaderValue.
  const std::string* lengthValue = nullptr;
  const std::string* encodingValue = nullptr;
  for (const NameValue* header : message.headers_) {
    if (lengthValue == nullptr && NameIs(header->name, kContentLength)) {
      lengthValue = &header->value;
    } else if (encodingValue == nullptr && NameIs(header->name, kTransferEncoding)) {
      encodingValue = &header->value;
    }
  }
  const bool hasLength = lengthValue != nullptr;
  const bool hasEncoding = encodingValue != nullptr;
  static const std::string kNone;
  const std::string& contentLength = hasLength ? *lengthValue : kNone;
  const std::string& transferEncoding = hasEncoding ? *encodingValue : kNone;
  // The two headers give two different ends for the body, so the message is refused instead of
  // choosing one.
  if (hasLength && hasEncoding) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid header that has both Content-Length & Transfer-Encoding!");
    message.encoding_ = ENCODING_INVALID;
    message.parsingStatus_ = PARSING_STOP;
  } else if (hasLength) {
    if (contentLength.empty()) return;
    std::uint64_t value = 0;
    if (!StringUtils::ParseDecimal(contentLength.data(), contentLength.data() + contentLength.size(),
                                   value)) {
      KEL_LOG(UTILS, LEVEL_ERROR, "Invalid Val, can not convert to int");
      message.encoding_ = ENCODING_INVALID;
      message.parsingStatus_ = PARSING_STOP;
    } else if (value != 0) {
      message.contentLength_ = value;
      message.encoding_ = ENCODING_CONTENT_LENGTH;
    }
  } else if (hasEncoding) {
    // The comparison is exact: "Chunked" or a list such as "gzip, chunked" is refused.
    if (transferEncoding == "chunked") {
      message.encoding_ = ENCODING_CHUNKED;
    } else {
      KEL_LOG(UTILS, LEVEL_ERROR, "Invalid Transfer-Encoding value!");
      message.encoding_ = ENCODING_INVALID;
      message.parsingStatus_ = PARSING_STOP;
    }
  }
}

int HTTPParser::HandleBody(HTTPInfo& message, const char* data, unsigned length,
                           const Limits& limits, const char*& end) {
  if (message.bodyOffset_ != 0) {
    data += message.bodyOffset_;
    length -= message.bodyOffset_;
    message.bodyOffset_ = 0;
  }
  if (message.encoding_ == ENCODING_CHUNKED) {
    return ParseChunkedHTTPBody(message, data, length, limits, end);
  }
  return message.StoreData(data, length);
}

int HTTPParser::ParseChunkedHTTPBody(HTTPInfo& message, const char* data, unsigned length,
                                     const Limits& limits, const char*& end) {
  const unsigned pending = message.crlfPending_;
  message.crlfPending_ = 0;
  if (pending >= length) {
    message.crlfPending_ = pending - length;
    message.parsingStatus_ = PARSING_STOP;
    return 0;
  }
  data += pending;
  length -= pending;
  const std::uint64_t owed = message.chunkBytesOwed_;
  if (owed != 0) {
    const int result = CopyRemainingData(message, data, length);
    if (message.parsingStatus_ == PARSING_STOP) return result;
    // The chunk's closing CR LF is skipped unread.
    const unsigned skip = static_cast<unsigned>(owed) + 2;
    data += skip;
    length -= skip;
  }
  return StoreChunkedData(message, data, length, limits, end);
}

// Stores what the packet has of the open chunk. With 5 bytes owed, a packet of 3 leaves 2 owed,
// and a packet of 6 finishes the chunk and leaves one CR LF byte pending.
int HTTPParser::CopyRemainingData(HTTPInfo& message, const char* data, unsigned length) {
  const std::uint64_t owed = message.chunkBytesOwed_;
  message.chunkBytesOwed_ = 0;
  if (owed > length) {
    message.chunkBytesOwed_ = owed - length;
    message.parsingStatus_ = PARSING_STOP;
    return message.StoreData(data, length);
  }
  const unsigned count = static_cast<unsigned>(owed);
  const int result = message.StoreData(data, count);
  const unsigned after = length - count;
  if (after <= 2) {
    message.crlfPending_ = 2 - after;
    message.parsingStatus_ = PARSING_STOP;
  }
  return result;
}

int HTTPParser::StoreChunkedData(HTTPInfo& message, const char* data, unsigned length,
                                 const Limits& limits, const char*& end) {
  while (length > 0) {
    unsigned used = 0;
    std::uint64_t size = 0;
    int result = FindChunkLength(message, data, data + length, limits, used, size);
    if (message.parsingStatus_ == PARSING_STOP) {
      KEL_LOG(UTILS, LEVEL_INFO, "Did not receive enough data!");
      return result;
    }
    if (size == 0) {
      // Trailer lines and the final CR LF are not read.
      KEL_LOG(UTILS, LEVEL_ERROR, "End of chunked encoded data!");
      message.parsingStatus_ = PARSING_STOP;
      message.state_ = MESSAGE_COMPLETE;
      end = data + used;
      return 0;
    }
    data += used;
    length -= used;
    result = CheckEndOfData(message, data, size, length);
    if (message.parsingStatus_ == PARSING_STOP) return result;
    // Here the chunk and its CR LF lie wholly in this packet.
    const unsigned count = static_cast<unsigned>(size);
    result = message.StoreData(data, count);
    if (result != 0) return result;
    data += count + 2;
    length -= count + 2;
  }
  message.parsingStatus_ = PARSING_STOP;
  return 0;
}

// For a chunk of 5 bytes: 0 remaining leaves 5 owed; 3 are stored and 2 owed; 5 or 6 store the
// chunk and leave 2 or 1 CR LF bytes pending; 7 or more return with parsing still going on.
int HTTPParser::CheckEndOfData(HTTPInfo& message, const char* data, std::uint64_t size,
                               unsigned remaining) {
  if (remaining == 0) {
    message.chunkBytesOwed_ = size;
    message.parsingStatus_ = PARSING_STOP;
    return 0;
  }
  if (remaining < size) {
    const int result = message.StoreData(data, remaining);
    message.chunkBytesOwed_ = size - remaining;
    message.parsingStatus_ = PARSING_STOP;
    return result;
  }
  const std::uint64_t after = remaining - size;
  if (after >= 2) return 0;
  const int result = message.StoreData(data, static_cast<unsigned>(size));
  message.crlfPending_ = 2 - static_cast<unsigned>(after);
  message.parsingStatus_ = PARSING_STOP;
  return result;
}

// Reads one size line, either whole from this packet or joined with text kept from earlier ones.
// `used` tells the caller how far the data begins behind the line.
int HTTPParser::FindChunkLength(HTTPInfo& message, const char* data, const char* end,
                                const Limits& limits, unsigned& used, std::uint64_t& size) {
  const unsigned length = static_cast<unsigned>(end - data);
  const unsigned maxLine = limits.maxChunkSizeLineLength;
  std::string& kept = message.partialChunkLine_;
  const char* line = nullptr;
  std::size_t lineLength = 0;
  if (kept.empty()) {
    // A CR LF beyond the bound could only end a line that is too long.
    const std::uint64_t window = std::min<std::uint64_t>(length, std::uint64_t{maxLine} + 2);
    const char* crlf = StringUtils::StrNStr(data, static_cast<unsigned>(window), "\r\n");
    // A size line must have at least one character before its CR LF.
    if (crlf == data) return message.Fail(__func__, __LINE__, "Invalid CRLF!");
    if (crlf == nullptr) {
      // The search covered the longest allowed line with its CR LF and bytes still follow, so the
      // line cannot end within the bound.
      if (window < length) return message.Fail(__func__, __LINE__, "Chunk size line too long!");
      // The window covers the whole packet here, so all its bytes are the start of a size line.
      kept.assign(data, length);
      if (PartialLineTooLong(kept, maxLine)) {
        kept.clear();
        return message.Fail(__func__, __LINE__, "Chunk size line too long!");
      }
      used = length;
      message.parsingStatus_ = PARSING_STOP;
      return 0;
    }
    line = data;
    lineLength = static_cast<std::size_t>(crlf - data);
    used = static_cast<unsigned>(lineLength) + 2;
  } else {
    line = message.GetHex(data, length, used);
    if (line == nullptr) {
      // GetHex adds the packet before its length is known to be acceptable, so the bound is
      // checked again on the joined text.
      if (PartialLineTooLong(kept, maxLine)) {
        kept.clear();
        return message.Fail(__func__, __LINE__, "Chunk size line too long!");
      }
      message.parsingStatus_ = PARSING_STOP;
      return 0;
    }
    lineLength = kept.size();
  }
  const bool valid = lineLength <= maxLine && ParseChunkSize(line, line + lineLength, size);
  const bool tooLong = lineLength > maxLine;
  // Cleared only after the size is parsed, because `line` may point into this string. It must be
  // empty for the next call, or a new size line would be joined to the old one.
  kept.clear();
  if (!valid) {
    return message.Fail(__func__, __LINE__,
                        tooLong ? "Chunk size line too long!" : "Invalid chunk size!");
  }
  return 0;
}

}  // namespace utils
}  // namespace kel_upnp
