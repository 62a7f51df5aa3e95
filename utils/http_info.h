// One HTTP-format message (an HTTP/1.x request or response, or an SSDP
// datagram): start line, headers in arrival order, body pieces, the parser's
// place between packets, and the addresses it travelled between.
#ifndef KEL_UTILS_HTTP_INFO_H
#define KEL_UTILS_HTTP_INFO_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/kel_uncopyable.h"

namespace kel_upnp {
namespace utils {

class HTTPParser;

// Request methods; HTTP_NO_REQUEST is a response, a message not yet parsed or
// a method outside the table.
enum HTTPRequest : std::int32_t {
  HTTP_GET = 0,
  HTTP_HEAD = 1,
  HTTP_POST = 2,
  HTTP_NOTIFY = 3,
  HTTP_SUBSCRIBE = 4,
  HTTP_UNSUBSCRIBE = 5,
  HTTP_MSEARCH = 6,
  HTTP_NO_REQUEST = 7,
};

// How far the head has been parsed (GetStatus).
enum HeadProgress : int {
  HEAD_NOT_STARTED = 0,
  HEAD_START_LINE = 1,  // start line parsed, headers still coming
  HEAD_COMPLETE = 2,
};

// Where the whole message stands (GetState).
enum MessageState : int {
  MESSAGE_IN_PROGRESS = 0,
  MESSAGE_COMPLETE = 1,
  MESSAGE_ERROR = 2,
};

// How the body is framed, known once the head is complete.
enum BodyEncoding : int {
  ENCODING_INVALID = 0,  // not identified yet, or contradictory headers
  ENCODING_NO_BODY = 1,
  ENCODING_CONTENT_LENGTH = 2,
  ENCODING_CHUNKED = 3,
};

// 0: go on with this packet; 1: stop handling it (complete, used up or error).
enum ParsingStatus : std::int32_t {
  PARSING_CONTINUE = 0,
  PARSING_STOP = 1,
};

struct RequestRow {
  int code;
  const char* method;
};

struct StatusRow {
  int code;
  const char* reason;
};

constexpr std::size_t kRequestRowCount = 7;
constexpr std::size_t kStatusRowCount = 48;
extern const RequestRow request[kRequestRowCount];
extern const StatusRow status[kStatusRowCount];

// Reason of the first row with that code, else by the hundreds, else "UNKNOWN".
const char* GetStatusString(unsigned code);
// Method of the row with that code, "UNKNOWN" for any other value.
const char* GetRequestString(HTTPRequest type);
// Exact match (case and length); HTTP_NO_REQUEST when none.
HTTPRequest GetRequestType(const std::string& method);

// One header as received, both parts trimmed. Owned by its HTTPInfo.
struct NameValue {
  NameValue() = default;
  NameValue(const std::string& headerName, const std::string& headerValue)
      : name(headerName), value(headerValue) {}
  std::string name;
  std::string value;
};

class HTTPInfo : private KELUncopyable {
 public:
  // One stored body piece: a malloc'ed copy of the bytes.
  struct DataLengthPair {
    char* data;
    unsigned length;
  };

  HTTPInfo();
  // Deep copy; empty header slots and pieces that cannot be copied are left out.
  HTTPInfo(const HTTPInfo& other);
  HTTPInfo& operator=(const HTTPInfo&) = delete;
  ~HTTPInfo() override;

  // 0, or 1 when there is no start line.
  int GetStartLine(std::string& out) const;
  // 0, or 3002 when there is no URI.
  int GetURI(std::string& out) const;
  HTTPRequest GetRequestType() const;
  int GetStatusCode() const;
  bool IsRequest() const;
  void GetHTTPVersion(int& major, int& minor) const;

  // First header with that name, ignoring case: 0 found, 1 not found or bad name.
  int GetHeaderValue(const char* name, std::string& value) const;
  // Borrowed pointers in arrival order, valid until CleanInfo or destruction.
  void GetHeader(std::vector<NameValue*>& out) const;
  // Appends, never replaces: 0, or 1 for an empty name.
  int SetHeader(const std::string& name, const std::string& value);
  // Start line (rebuilt from the fields), "Name: value" lines, empty line; 0.
  int GetHeader(std::string& out);
  void FormatStartLine();

  // Hands the whole body to the caller (free it with free) and empties the
  // list; one stored piece is handed over as it is. Null and 0 when none.
  // Null, with `length` and the list left as they were, when the pieces cannot
  // be joined (no memory, or a total that `length` cannot tell).
  char* GetBody(unsigned& length);
  // Appends every piece to `out` and frees them.
  void ReadBody(std::string& out);
  unsigned GetProcessedBodySize() const;

  // From now on body bytes are packed into `block` (`capacity` bytes, which
  // stay the caller's) from its start, in place of stored copies; bytes the
  // parser finds already lying in the block at the packing point are not
  // copied at all, and those past it are moved down. NULL goes back to the
  // stored copies. CleanInfo lets go of the block.
  void SetBodyBlock(char* block, unsigned capacity);
  // Body bytes packed into the block so far.
  unsigned BodyBlockLength() const { return blockLength_; }
  std::uint64_t GetContentLength() const;

  // A HeadProgress value.
  int GetStatus() const;
  // A MessageState value.
  int GetState() const;
  ParsingStatus GetParsingStatus() const;
  void SetParsingStatus(const ParsingStatus& parsingStatus);

  void SetClientIpAddress(const std::string& address);
  void GetClientIpAddress(std::string& address) const;
  void SetMyIpAddress(const std::string& address);
  void GetMyIpAddress(std::string& address) const;
  void SetClientPort(const int& port);
  void GetClientPort(int& port) const;

  // Resets the message for reuse; the address texts stay.
  void CleanInfo();

  // Parser support: stores body bytes (0, or 1 when out of memory), and
  // continues a chunk-size line begun in an earlier packet.
  int StoreData(const char* data, const unsigned& length);
  const char* GetHex(const char* data, const unsigned& length, unsigned& used);

 private:
  friend class HTTPParser;

  // A fresh header record: one of the inline slots while they last.
  NameValue* NewHeader();
  // SetHeader without the copies; 1 for an empty name.
  int AppendHeader(std::string&& name, std::string&& value);
  // False when the list cannot grow.
  bool PushPiece(DataLengthPair* piece);
  // The parser's error exit: stop, mark the message failed, result 1.
  int Fail(const char* function, int line, const char* text);
  void FreeHeaders();
  void FreeBody();

  std::string rawHead_;
  std::string startLine_;
  std::string uri_;
  HTTPRequest requestType_;
  int statusCode_;
  int majorVersion_;
  int minorVersion_;
  bool isRequest_;
  // Head incomplete: bytes of the earlier packets; then, with Content-Length
  // framing, the body bytes stored.
  std::uint64_t byteCounter_;
  std::vector<NameValue*> headers_;
  // Records for the first headers, so that a typical head costs no allocation
  // per header; headers_ points into them as into heap records.
  static constexpr std::size_t kInlineHeaders = 8;
  NameValue inlineHeaders_[kInlineHeaders];
  std::size_t inlineHeadersUsed_;
  std::vector<DataLengthPair*> body_;
  std::uint64_t contentLength_;
  // Where the body begins in the packet that completed the head.
  unsigned bodyOffset_;
  // A BodyEncoding value.
  int encoding_;
  // Chunked body: bytes of a chunk's closing CR LF still to come.
  unsigned crlfPending_;
  // Chunked body: data bytes of the current chunk still to come.
  std::uint64_t chunkBytesOwed_;
  // Chunked body: a size line whose CR LF has not arrived yet.
  std::string partialChunkLine_;
  int headProgress_;  // a HeadProgress value
  int state_;         // a MessageState value
  ParsingStatus parsingStatus_;
  std::string clientIpAddress_;
  std::string myIpAddress_;
  int clientPort_;
  // SetBodyBlock's block, its size and the bytes packed into it.
  char* block_;
  unsigned blockCapacity_;
  unsigned blockLength_;
};

}  // namespace utils
}  // namespace kel_upnp

#endif
