/*
 * Builds request and response heads as text from plain records, and fills such records from a
 * parsed message. The builders first resolve the fixed texts (method, version, reason), which can
 * fail without touching the output. Only then do they append to the caller's string, and they cut
 * it back to its remembered size if a header block refuses a value. The opposite direction
 * allocates a record, initialises it and fills it from the start line and the headers. The lookups
 * return null for a value without a text, which the builders turn into an error code.
 */
#include "streaming/header_codec.h"

#include <cstdlib>
#include <strings.h>
#include <vector>

#include "log/kel_log.h"
#include "streaming/detail/header_lines.h"
#include "streaming/detail/http_texts.h"
#include "streaming/streaming_result.h"
#include "utils/string_utils.h"

namespace kel_upnp {
namespace streaming {

namespace {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::STREAMING;
using namespace detail;

// Room for a typical head, so that building it rarely reallocates.
constexpr std::size_t kHeadReserve = 1024;

// A version outside the two enumerators falls through the switch to null, and FormReqHeader then
// refuses the record before writing anything.
const char* RequestVersionText(HTTPVersion version) {
  switch (version) {
    case HTTP_VERSION_1_0: return kRequestVersion10;
    case HTTP_VERSION_1_1: return kRequestVersion11;
  }
  return nullptr;
}

// FormResHeader appends the status digits straight after this text, so the blank between them has
// to be part of the constant.
const char* StatusVersionText(HTTPVersion version) {
  switch (version) {
    case HTTP_VERSION_1_0: return kStatusVersion10;
    case HTTP_VERSION_1_1: return kStatusVersion11;
  }
  return nullptr;
}

// The header lines, in the order the record's builder writes them; false
// when a value is refused, with part of the block appended.
bool RequestHeaderBlock(const ReqHeaderInfo& header, std::string& block) {
  if (!AppendHeader(kAccept, header.accept, block)) return false;
  block += kAcceptLanguageLine;
  if (!AppendHeader(kConnection, header.connection, block)) return false;
  // This step yields no result to check, so it stands outside the && chain. It also gets the
  // transfer encoding because length and encoding together decide how the body is delimited.
  GetContentLengthHeader(header.content_length, header.transfer_encoding, block);
  // The operands of && run from left to right, so their order here is the order on the wire, and
  // the first refusal stops the later appends.
  return AppendHeader(kContentType, header.content_type, block) &&
         AppendHeader(kDate, header.date, block) && AppendHeader(kExpect, header.expect, block) &&
         AppendHeader(kFrom, header.from, block) && AppendHeader(kHost, header.host, block) &&
         AppendHeader(kLastModified, header.last_modified, block) &&
         GetTransferEncodingHeader(header.transfer_encoding, header.http_version, block) &&
         AppendHeader(kUserAgent, header.user_agent, block) &&
         AppendHeader(header.additional_headers, block);
}

bool ResponseHeaderBlock(const ResHeaderInfo& header, std::string& block) {
  if (!AppendHeader(kAcceptRanges, header.accept_ranges, block) ||
      !AppendHeader(kConnection, header.connection, block) ||
      !AppendHeader(kContentLanguage, header.content_language, block)) {
    return false;
  }
  GetContentLengthHeader(header.content_length, header.transfer_encoding, block);
  return AppendHeader(kContentType, header.content_type, block) &&
         AppendHeader(kDate, header.date, block) &&
         AppendHeader(kLastModified, header.last_modified, block) &&
         GetTransferEncodingHeader(header.transfer_encoding, header.http_version, block) &&
         AppendHeader(kServer, header.server, block) &&
         AppendHeader(header.additional_headers, block);
}

}  // namespace

int FormReqHeader(const ReqHeaderInfo* header, std::string& out) {
  if (header == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid params.");
    return STREAMING_FAILURE;
  }
  const char* method = GetRequest(header->request_type);
  if (method == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid request type!");
    return STREAMING_FAILURE;
  }
  const char* version = RequestVersionText(header->http_version);
  if (version == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid http version!");
    return STREAMING_FAILURE;
  }
  // Written in place and cut back on a refusal, so that the caller's text is
  // left exactly as it was.
  const std::size_t start = out.size();
  // Only the capacity grows: with 200 bytes already in out, room for 1224 is asked for while the
  // size stays 200, so start remains the cut-back point.
  out.reserve(start + kHeadReserve);
  out += method;
  if (!AppendRequestTarget(header->uri, out)) {
    out.resize(start);
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid request URI!");
    return STREAMING_FAILURE;
  }
  // Nothing else separates the target from the first header line, so this constant has to carry
  // both the blank before the version and the line end after it.
  out += version;
  if (!RequestHeaderBlock(*header, out)) {
    out.resize(start);
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid header text!");
    return STREAMING_FAILURE;
  }
  out += kCrLf;
  return STREAMING_SUCCESS;
}

int FormResHeader(const ResHeaderInfo* header, std::string& out) {
  const char* version = header != nullptr ? StatusVersionText(header->http_version) : nullptr;
  if (version == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid params.");
    return STREAMING_INVALID_PARAMS;
  }
  // Looked up before out is touched, so a code without a text, such as 154, needs no cut-back.
  const char* reason = GetStatusString(header->status_code);
  if (reason == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Status string is null.");
    return STREAMING_INVALID_PARAMS;
  }
  const std::size_t start = out.size();
  out.reserve(start + kHeadReserve);
  out += version;
  out += std::to_string(header->status_code);
  out += ' ';
  out += reason;
  out += kCrLf;
  if (!ResponseHeaderBlock(*header, out)) {
    out.resize(start);
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid header text!");
    return STREAMING_FAILURE;
  }
  out += kCrLf;
  return STREAMING_SUCCESS;
}

// Each failure after the allocation passes the half-filled record to FreeRequestHeader, so on null
// the caller has nothing to release.
ReqHeaderInfo* FormRequestHeaderInfo(const boost::shared_ptr<utils::HTTPInfo>& info) {
  if (!info) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid params.");
    return nullptr;
  }
  ReqHeaderInfo* header = static_cast<ReqHeaderInfo*>(std::malloc(sizeof(ReqHeaderInfo)));
  if (header == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "ALLOC FAILURE!");
    return nullptr;
  }
  // malloc leaves the fields indeterminate, so this has to come before the first path that hands
  // the record to FreeRequestHeader.
  InitializeRequestHeaderInfo(header);
  header->request_type = info->GetRequestType();
  std::string uri;
  if (info->GetURI(uri) != 0) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "GetURI failed");
    FreeRequestHeader(header);
    return nullptr;
  }
  header->uri = utils::StringUtils::GetValue(uri);
  if (header->uri == nullptr) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "ALLOC FAILURE!");
    FreeRequestHeader(header);
    return nullptr;
  }
  // Both start at 0, so if GetHTTPVersion sets neither, 0.0 is not exactly 1.0 and the record gets
  // HTTP/1.1.
  int major = 0;
  int minor = 0;
  info->GetHTTPVersion(major, minor);
  header->http_version = major == 1 && minor == 0 ? HTTP_VERSION_1_0 : HTTP_VERSION_1_1;
  std::vector<utils::NameValue*> headers;
  info->GetHeader(headers);
  GetHeaderValues(headers, header);
  FormAdditionalHeaders(headers, &header->additional_headers);
  return header;
}

// Unlike the request side, nothing here can fail once the record is allocated, so no path has to
// free it.
ResHeaderInfo* FormResponseHeaderInfo(const boost::shared_ptr<utils::HTTPInfo>& info) {
  if (!info) {
    KEL_LOG(STREAMING, LEVEL_ERROR, "Invalid params.");
    return nullptr;
  }
  ResHeaderInfo* header = static_cast<ResHeaderInfo*>(std::malloc(sizeof(ResHeaderInfo)));
  if (header == nullptr) return nullptr;
  InitializeResponseInfo(header);
  int major = 0;
  int minor = 0;
  info->GetHTTPVersion(major, minor);
  // The fallback is the reverse of the request side: 1.1 gives HTTP_VERSION_1_1, while 1.0, 0.9 or
  // 2.0 gives HTTP_VERSION_1_0.
  header->http_version = major == 1 && minor == 1 ? HTTP_VERSION_1_1 : HTTP_VERSION_1_0;
  header->status_code = static_cast<std::uint32_t>(info->GetStatusCode());
  std::vector<utils::NameValue*> headers;
  info->GetHeader(headers);
  GetHeaderValues(headers, header);
  FormAdditionalHeaders(headers, &header->additional_headers);
  return header;
}

const char* GetStatusString(std::uint32_t code) {
  // The engine's rows are the utilities' rows less 154 and 284, and a code
  // in no row has no text here.
  if (code == 154 || code == 284) return nullptr;
  for (const utils::StatusRow& row : utils::status) {
    // The pointer belongs to the table, so callers must not free it.
    if (static_cast<std::uint32_t>(row.code) == code) return row.reason;
  }
  return nullptr;
}

const char* GetRequest(utils::HTTPRequest type) {
  switch (type) {
    case utils::HTTP_GET: return kGetWord;
    case utils::HTTP_HEAD: return kHeadWord;
    case utils::HTTP_POST: return kPostWord;
    default: return nullptr;
  }
}

bool IsChunked(const char* transfer_encoding) {
  // Null is tested first because strcasecmp must not get it. The whole value has to match, so a
  // list of codings gives false.
  return transfer_encoding != nullptr && strcasecmp(transfer_encoding, kChunked) == 0;
}

}  // namespace streaming
}  // namespace kel_upnp
