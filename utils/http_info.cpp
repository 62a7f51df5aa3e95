/*
 * Holds one HTTP message while it is filled piece by piece, and turns its fields back into text.
 * The two tables translate method and status codes into the words FormatStartLine needs. Body
 * bytes enter through StoreData, which packs them into the block lent by SetBodyBlock or else
 * appends malloc'ed pieces to body_; GetBody and ReadBody empty that list and do not look at the
 * block. Header records fill inlineHeaders_ first, then the heap, with headers_ pointing at both.
 * CleanInfo lets go of all this and also serves the destructor.
 */
#include "utils/http_info.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <strings.h>

#include "log/kel_log.h"
#include "utils/result_codes.h"

namespace kel_upnp {
namespace utils {

namespace {

using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::UTILS;


}  // namespace

// The array size comes from the header, so one row too few still compiles and leaves an entry with
// a null method, which GetRequestType would compare against. Change kRequestRowCount together with
// the rows.
const RequestRow request[kRequestRowCount] = {
    {HTTP_GET, "GET"},
    {HTTP_HEAD, "HEAD"},
    {HTTP_POST, "POST"},
    {HTTP_NOTIFY, "NOTIFY"},
    {HTTP_SUBSCRIBE, "SUBSCRIBE"},
    {HTTP_UNSUBSCRIBE, "UNSUBSCRIBE"},
    {HTTP_MSEARCH, "M-SEARCH"},
};

constexpr std::size_t HTTPInfo::kInlineHeaders;

// kStatusRowCount must match here too: a missing row would become code 0 with a null reason, and
// GetStatusString(0) would return that null instead of "UNKNOWN".
const StatusRow status[kStatusRowCount] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Checkpoint"},
    {122, "Request-URI too long"},
    {154, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {226, "IM Used"},
    {284, "OK"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Resume Incomplete"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Time-out"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "HTTP Version not supported"},
};

const char* GetStatusString(unsigned code) {
  for (const StatusRow& row : status) {
    if (static_cast<unsigned>(row.code) == code) return row.reason;
  }
  // A code without a row takes the general phrase of its class: 418 / 100 is 4, so "Bad Request";
  // 600 gives 6, so "UNKNOWN".
  switch (code / 100) {
    case 1: return "Continue";
    case 2: return "OK";
    case 3: return "Multiple Choices";
    case 4: return "Bad Request";
    case 5: return "Internal Server Error";
    default: return "UNKNOWN";
  }
}

const char* GetRequestString(HTTPRequest type) {
  for (const RequestRow& row : request) {
    if (row.code == type) return row.method;
  }
  return "UNKNOWN";
}

HTTPRequest GetRequestType(const std::string& method) {
  for (const RequestRow& row : request) {
    if (method == row.method) return static_cast<HTTPRequest>(row.code);
  }
  return HTTP_NO_REQUEST;
}

HTTPInfo::HTTPInfo()
    : requestType_(HTTP_NO_REQUEST),
      statusCode_(0),
      majorVersion_(0),
      minorVersion_(0),
      isRequest_(false),
      byteCounter_(0),
      inlineHeadersUsed_(0),
      contentLength_(0),
      bodyOffset_(0),
      encoding_(ENCODING_INVALID),
      crlfPending_(0),
      chunkBytesOwed_(0),
      headProgress_(HEAD_NOT_STARTED),
      state_(MESSAGE_IN_PROGRESS),
      parsingStatus_(PARSING_CONTINUE),
      clientPort_(0),
      block_(nullptr),
      blockCapacity_(0),
      blockLength_(0) {}

// The pointers in other.headers_ may lead into the other object's inline slots, so they cannot be
// copied: inlineHeadersUsed_ starts at 0 and the body builds records of its own. The block is not
// taken over either, since two messages packing into the same memory would overwrite each other.
HTTPInfo::HTTPInfo(const HTTPInfo& other)
    : KELUncopyable(),
      rawHead_(other.rawHead_),
      startLine_(other.startLine_),
      uri_(other.uri_),
      requestType_(other.requestType_),
      statusCode_(other.statusCode_),
      majorVersion_(other.majorVersion_),
      minorVersion_(other.minorVersion_),
      isRequest_(other.isRequest_),
      byteCounter_(other.byteCounter_),
      inlineHeadersUsed_(0),
      contentLength_(other.contentLength_),
      bodyOffset_(other.bodyOffset_),
      encoding_(other.encoding_),
      crlfPending_(other.crlfPending_),
      chunkBytesOwed_(other.chunkBytesOwed_),
      partialChunkLine_(other.partialChunkLine_),
      headProgress_(other.headProgress_),
      state_(other.state_),
      parsingStatus_(other.parsingStatus_),
      clientIpAddress_(other.clientIpAddress_),
      myIpAddress_(other.myIpAddress_),
      clientPort_(other.clientPort_),
      block_(nullptr),
      blockCapacity_(0),
      blockLength_(0) {
  headers_.reserve(other.headers_.size());
  for (const NameValue* header : other.headers_) {
    if (header == nullptr) continue;
    NameValue* copy = NewHeader();
    *copy = *header;
    headers_.push_back(copy);
  }
  body_.reserve(other.body_.size());
  for (const DataLengthPair* piece : other.body_) {
    if (piece == nullptr || piece->length == 0) continue;
    // Must be malloc, as GetBody hands this memory to callers who release it with free.
    char* copy = static_cast<char*>(std::malloc(piece->length));
    if (copy == nullptr) continue;
    std::memcpy(copy, piece->data, piece->length);
    body_.push_back(new DataLengthPair{copy, piece->length});
  }
}

HTTPInfo::~HTTPInfo() { CleanInfo(); }

int HTTPInfo::GetStartLine(std::string& out) const {
  if (startLine_.empty()) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Empty start line");
    return 1;
  }
  out = startLine_;
  return 0;
}

int HTTPInfo::GetURI(std::string& out) const {
  if (uri_.empty()) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Uri value empty");
    return UTILS_EMPTY_INPUT;
  }
  out = uri_;
  return 0;
}

HTTPRequest HTTPInfo::GetRequestType() const { return requestType_; }

int HTTPInfo::GetStatusCode() const { return statusCode_; }

bool HTTPInfo::IsRequest() const { return isRequest_; }

void HTTPInfo::GetHTTPVersion(int& major, int& minor) const {
  major = majorVersion_;
  minor = minorVersion_;
}

int HTTPInfo::GetHeaderValue(const char* name, std::string& value) const {
  if (name == nullptr || name[0] == '\0') {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid input");
    return 1;
  }
  for (const NameValue* header : headers_) {
    if (header != nullptr && strcasecmp(header->name.c_str(), name) == 0) {
      value = header->value;
      return 0;
    }
  }
  return 1;
}

void HTTPInfo::GetHeader(std::vector<NameValue*>& out) const { out = headers_; }

int HTTPInfo::SetHeader(const std::string& name, const std::string& value) {
  // Copies first, because AppendHeader moves from its arguments and the caller's strings must stay
  // intact.
  return AppendHeader(std::string(name), std::string(value));
}

int HTTPInfo::GetHeader(std::string& out) {
  // Rewrites startLine_, which is why this overload is not const; GetStartLine afterwards returns
  // the rebuilt line, CR LF included.
  FormatStartLine();
  out = startLine_;
  for (const NameValue* header : headers_) {
    if (header == nullptr || header->name.empty()) continue;
    out.append(header->name).append(": ").append(header->value).append("\r\n");
  }
  out.append("\r\n");
  return 0;
}

void HTTPInfo::FormatStartLine() {
  const std::string version =
      "HTTP/" + std::to_string(majorVersion_) + "." + std::to_string(minorVersion_);
  if (isRequest_) {
    startLine_ = std::string(GetRequestString(requestType_)) + " " + uri_ + " " + version;
  } else {
    const unsigned code = static_cast<unsigned>(statusCode_);
    startLine_ = version + " " + std::to_string(code) + " " + GetStatusString(code);
  }
  startLine_.append("\r\n");
}

// Empties the list without touching byteCounter_, so taking body bytes while a Content-Length
// message is still arriving does not upset the count of bytes owed.
char* HTTPInfo::GetBody(unsigned& length) {
  if (body_.empty()) {
    length = 0;
    return nullptr;
  }
  if (body_.size() == 1) {
    DataLengthPair* piece = body_.front();
    char* data = piece->data;
    length = piece->length;
    // The data pointer now belongs to the caller, so just the wrapper is deleted.
    delete piece;
    body_.clear();
    return data;
  }
  // Summed in 64 bits so that the sum cannot wrap before the limit check: two pieces of
  // 3,000,000,000 bytes make 6,000,000,000, above the 4,294,967,295 that a 32-bit unsigned can
  // hold.
  std::uint64_t total = 0;
  for (const DataLengthPair* piece : body_) total += piece->length;
  // A total beyond what `length` can tell would hand back a short buffer:
  // refused, with `length` and the pieces as they were.
  char* data = total > std::numeric_limits<unsigned>::max()
                   ? nullptr
                   : static_cast<char*>(std::malloc(static_cast<std::size_t>(total)));
  if (data == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Memory allocation failed");
    return nullptr;
  }
  length = static_cast<unsigned>(total);
  std::size_t offset = 0;
  for (DataLengthPair* piece : body_) {
    std::memcpy(data + offset, piece->data, piece->length);
    offset += piece->length;
    std::free(piece->data);
    delete piece;
  }
  body_.clear();
  return data;
}

void HTTPInfo::ReadBody(std::string& out) {
  for (const DataLengthPair* piece : body_) out.append(piece->data, piece->length);
  FreeBody();
}

unsigned HTTPInfo::GetProcessedBodySize() const {
  unsigned total = 0;
  for (const DataLengthPair* piece : body_) total += piece->length;
  return total;
}

std::uint64_t HTTPInfo::GetContentLength() const { return contentLength_; }

int HTTPInfo::GetStatus() const { return headProgress_; }

int HTTPInfo::GetState() const { return state_; }

ParsingStatus HTTPInfo::GetParsingStatus() const { return parsingStatus_; }

void HTTPInfo::SetParsingStatus(const ParsingStatus& parsingStatus) {
  parsingStatus_ = parsingStatus;
}

void HTTPInfo::SetClientIpAddress(const std::string& address) { clientIpAddress_ = address; }

void HTTPInfo::GetClientIpAddress(std::string& address) const { address = clientIpAddress_; }

void HTTPInfo::SetMyIpAddress(const std::string& address) { myIpAddress_ = address; }

void HTTPInfo::GetMyIpAddress(std::string& address) const { address = myIpAddress_; }

void HTTPInfo::SetClientPort(const int& port) { clientPort_ = port; }

void HTTPInfo::GetClientPort(int& port) const { port = clientPort_; }

// The port is reset although both address texts are kept, so it has to be set again when the
// object is reused.
void HTTPInfo::CleanInfo() {
  requestType_ = HTTP_NO_REQUEST;
  statusCode_ = 0;
  majorVersion_ = 0;
  minorVersion_ = 0;
  isRequest_ = false;
  byteCounter_ = 0;
  contentLength_ = 0;
  bodyOffset_ = 0;
  encoding_ = ENCODING_INVALID;
  crlfPending_ = 0;
  chunkBytesOwed_ = 0;
  headProgress_ = HEAD_NOT_STARTED;
  state_ = MESSAGE_IN_PROGRESS;
  parsingStatus_ = PARSING_CONTINUE;
  clientPort_ = 0;
  rawHead_.clear();
  startLine_.clear();
  uri_.clear();
  partialChunkLine_.clear();
  SetBodyBlock(nullptr, 0);
  FreeHeaders();
  FreeBody();
}

// A null block forces capacity 0 whatever was passed, and the length restarts at 0. This keeps
// blockLength_ no larger than blockCapacity_, which the subtraction in StoreData needs. Pieces
// already in body_ stay there.
void HTTPInfo::SetBodyBlock(char* block, unsigned capacity) {
  block_ = block;
  blockCapacity_ = block == nullptr ? 0 : capacity;
  blockLength_ = 0;
}

void HTTPInfo::FreeHeaders() {
  const NameValue* const inlineEnd = inlineHeaders_ + kInlineHeaders;
  for (NameValue* header : headers_) {
    // Inline records are part of this object and must not reach delete; an address inside the
    // array tells them from heap records.
    if (header >= inlineHeaders_ && header < inlineEnd) continue;
    delete header;
  }
  headers_.clear();
  // The slots outlive the message, and NewHeader hands them out again without clearing them, so
  // their texts are emptied here. The count is reset after the loop because the loop needs it.
  for (std::size_t i = 0; i < inlineHeadersUsed_; ++i) {
    inlineHeaders_[i].name.clear();
    inlineHeaders_[i].value.clear();
  }
  inlineHeadersUsed_ = 0;
}

void HTTPInfo::FreeBody() {
  for (DataLengthPair* piece : body_) {
    std::free(piece->data);
    delete piece;
  }
  body_.clear();
}

int HTTPInfo::StoreData(const char* data, const unsigned& length) {
  unsigned count = length;
  if (encoding_ == ENCODING_CONTENT_LENGTH) {
    parsingStatus_ = PARSING_STOP;
    // Bytes beyond the content length belong to no message: drop them.
    const std::uint64_t owed = contentLength_ - byteCounter_;
    // With 10 bytes announced, 8 stored and 5 arriving, owed is 2: count shrinks to 2,
    // byteCounter_ reaches 10 and the message is complete.
    if (owed < count) count = static_cast<unsigned>(owed);
    byteCounter_ += count;
    if (byteCounter_ == contentLength_) state_ = MESSAGE_COMPLETE;
  }
  // Comes after the completion check so that a content length of 0 can still complete; it also
  // keeps empty pieces out of body_.
  if (count == 0) return 0;
  if (block_ != nullptr) {
    // Written as a subtraction because blockLength_ + count could wrap. With 90 of 100 bytes used,
    // 10 more fit, while 11 fail and nothing is copied.
    if (count > blockCapacity_ - blockLength_) return Fail(__func__, __LINE__, "Body block full!");
    char* const at = block_ + blockLength_;
    // The source may lie in this same block and overlap the target, hence memmove and not memcpy.
    if (data != at) std::memmove(at, data, count);
    blockLength_ += count;
    return 0;
  }
  char* copy = static_cast<char*>(std::malloc(count));
  DataLengthPair* piece = nullptr;
  if (copy != nullptr) {
    piece = new (std::nothrow) DataLengthPair{copy, count};
    if (piece != nullptr && !PushPiece(piece)) {
      delete piece;
      piece = nullptr;
    }
  }
  if (piece == nullptr) {
    std::free(copy);
    return Fail(__func__, __LINE__, "malloc failed!");
  }
  std::memcpy(copy, data, count);
  return 0;
}

// Returns the finished size line without its CR LF, or null while it is incomplete; `used` tells
// how many bytes of this packet belonged to it. With "1" kept and "A\r\nxyz" arriving, the result
// is "1A" and `used` is 3. The pointer leads into partialChunkLine_ and is valid until that string
// changes.
const char* HTTPInfo::GetHex(const char* data, const unsigned& length, unsigned& used) {
  used = 0;
  if (partialChunkLine_.empty()) {
    KEL_LOG(UTILS, LEVEL_ERROR, "No Hex value ");
    return nullptr;
  }
  // The earlier packet ended between the CR and the LF.
  if (partialChunkLine_.back() == '\r' && length > 0 && data[0] == '\n') {
    partialChunkLine_.pop_back();
    used = 1;
    return partialChunkLine_.c_str();
  }
  const char* crlf = length >= 2 ? static_cast<const char*>(memmem(data, length, "\r\n", 2))
                                 : nullptr;
  if (crlf == nullptr) {
    // The whole packet belongs to the line, including a CR at its very end, which the check above
    // looks for next time.
    partialChunkLine_.append(data, length);
    used = length;
    KEL_LOG(UTILS, LEVEL_INFO, "CRLF not found!");
    return nullptr;
  }
  partialChunkLine_.append(data, crlf - data);
  used = static_cast<unsigned>(crlf - data) + 2;
  return partialChunkLine_.c_str();
}

bool HTTPInfo::PushPiece(DataLengthPair* piece) {
  try {
    body_.push_back(piece);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int HTTPInfo::AppendHeader(std::string&& name, std::string&& value) {
  if (name.empty()) {
    KEL_LOG(UTILS, LEVEL_VERBOSE, "Invalid input");
    return 1;
  }
  try {
    // Most messages carry a handful of headers: grow once for them.
    if (headers_.empty()) headers_.reserve(kInlineHeaders);
    // Growing before NewHeader leaves push_back nothing to allocate, so it cannot throw and strand
    // a new heap record.
    if (headers_.size() == headers_.capacity()) headers_.reserve(headers_.size() * 2);
    NameValue* header = NewHeader();
    header->name = std::move(name);
    header->value = std::move(value);
    headers_.push_back(header);
  } catch (const std::bad_alloc&) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Push back failed!");
  }
  return 0;
}

NameValue* HTTPInfo::NewHeader() {
  if (inlineHeadersUsed_ < kInlineHeaders) return &inlineHeaders_[inlineHeadersUsed_++];
  return new NameValue();
}

// Returns 1 so that callers can write `return Fail(...)`. It overwrites state_, so a message
// StoreData has just marked complete still ends as failed when its last bytes cannot be stored.
int HTTPInfo::Fail(const char* function, int line, const char* text) {
  kel_utils::log::KELPrintLog(function, line, UTILS, LEVEL_ERROR, "%s", text);
  parsingStatus_ = PARSING_STOP;
  state_ = MESSAGE_ERROR;
  return 1;
}

}  // namespace utils
}  // namespace kel_upnp
