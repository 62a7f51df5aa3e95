// The pieces the head builders and the head parsers are made of.
#ifndef KEL_STREAMING_DETAIL_HEADER_LINES_H
#define KEL_STREAMING_DETAIL_HEADER_LINES_H

#include <cstdint>
#include <string>
#include <vector>

#include "streaming/streaming_records.h"
#include "utils/http_info.h"

namespace kel_upnp {
namespace streaming {
namespace detail {

// Appends the target, a raw blank as %20; false for NULL, an empty target or
// one holding any other byte below 0x21 or 0x7F.
bool AppendRequestTarget(const char* uri, std::string& out);

// "name: value" CR LF when both are non-NULL. False, nothing appended, for an
// empty name, or when either holds a control byte (below 0x20, or 0x7F).
bool AppendHeader(const char* name, const char* value, std::string& out);
// One line for every node with a value, in list order; false at the first
// node refused.
bool AppendHeader(const stArgument* list, std::string& out);
// Nothing for 0 or with chunked framing; otherwise the Content-Length line.
void GetContentLengthHeader(std::uint64_t length, const char* transfer_encoding,
                            std::string& out);
// The Transfer-Encoding line for HTTP/1.1 when the value is set; nothing for
// HTTP/1.0. False when the value is refused.
bool GetTransferEncodingHeader(const char* transfer_encoding, HTTPVersion version,
                               std::string& out);

// Moves the headers the record knows from the list into its fields (the last
// of a repeated header wins); the others stay in the list, in order.
void GetHeaderValues(std::vector<utils::NameValue*>& headers, ReqHeaderInfo* header);
void GetHeaderValues(std::vector<utils::NameValue*>& headers, ResHeaderInfo* header);
// Appends every header left in the list to the tail of `list`, front to
// back; an empty value becomes NULL. A header that cannot be copied, or
// whose name copies as blanks alone (a NUL cut it short), is left out.
void FormAdditionalHeaders(const std::vector<utils::NameValue*>& headers, stArgument** list);

}  // namespace detail
}  // namespace streaming
}  // namespace kel_upnp

#endif
