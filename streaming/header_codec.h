// Between the head records and the wire: builds the head text of a request or
// a response from its record, and turns a parsed HTTPInfo into a record.
//
// The builders append the whole head to the caller's string, or leave it
// exactly as it was when they refuse the record, so a partial head never
// reaches the wire. They refuse text that would change the head's
// structure: a request target with a control byte (a raw blank is sent as
// %20), an empty header name, and any header name or value holding CR, LF or
// another control byte.
// No state is kept; any thread may call.
#ifndef KEL_STREAMING_HEADER_CODEC_H
#define KEL_STREAMING_HEADER_CODEC_H

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

#include "streaming/streaming_records.h"
#include "utils/http_info.h"

namespace kel_upnp {
namespace streaming {

// Request line, then Accept, "Accept-Language: en-us", Connection,
// Content-Length, Content-Type, Date, Expect, From, Host, Last-Modified,
// Transfer-Encoding, User-Agent, the extra headers with a value, the empty
// line. 0; 1 for a NULL record, a method other than GET, HEAD and POST, an
// invalid version, or a target or text that is refused.
int FormReqHeader(const ReqHeaderInfo* header, std::string& out);

// Status line, then Accept-Ranges, Connection, Content-Language,
// Content-Length, Content-Type, Date, Last-Modified, Transfer-Encoding,
// Server, the extra headers with a value, the empty line. 0; 1003 for a NULL
// record, an invalid version or a status the table lacks; 1 for refused text,
// as with requests.
int FormResHeader(const ResHeaderInfo* header, std::string& out);

// A new record the caller frees with FreeRequestHeader, or NULL when the
// message has no URI or memory is short. The version is HTTP/1.1 unless the
// start line says exactly 1.0.
ReqHeaderInfo* FormRequestHeaderInfo(const boost::shared_ptr<utils::HTTPInfo>& info);
// A new record the caller frees with FreeResponseHeader, or NULL when memory
// is short. The version is HTTP/1.0 unless the status line says exactly 1.1.
ResHeaderInfo* FormResponseHeaderInfo(const boost::shared_ptr<utils::HTTPInfo>& info);

// The reason phrase of the engine's 46 rows (103 "Checkpoint", 122, 306 and
// 308 among them), or NULL for a code they lack: no fallback by class.
const char* GetStatusString(std::uint32_t code);
// "GET ", "HEAD " or "POST ", or NULL for any other type.
const char* GetRequest(utils::HTTPRequest type);

// True when the value names chunked framing, in any letter case.
bool IsChunked(const char* transfer_encoding);

}  // namespace streaming
}  // namespace kel_upnp

#endif
