// Every fixed text the streaming engine puts on the wire or looks for in a
// received head.
#ifndef KEL_STREAMING_DETAIL_HTTP_TEXTS_H
#define KEL_STREAMING_DETAIL_HTTP_TEXTS_H

namespace kel_upnp {
namespace streaming {
namespace detail {

constexpr char kCrLf[] = "\r\n";
constexpr char kHeaderSeparator[] = ": ";
constexpr char kChunkTerminator[] = "0\r\n\r\n";
constexpr char kChunked[] = "chunked";
constexpr char kEscapedSpace[] = "%20";

// Method words with their blank.
constexpr char kGetWord[] = "GET ";
constexpr char kHeadWord[] = "HEAD ";
constexpr char kPostWord[] = "POST ";

// End of a request line, start of a status line.
constexpr char kRequestVersion10[] = " HTTP/1.0\r\n";
constexpr char kRequestVersion11[] = " HTTP/1.1\r\n";
constexpr char kStatusVersion10[] = "HTTP/1.0 ";
constexpr char kStatusVersion11[] = "HTTP/1.1 ";

// Every request carries it, whatever its record holds.
constexpr char kAcceptLanguageLine[] = "Accept-Language: en-us\r\n";

constexpr char kAccept[] = "Accept";
constexpr char kAcceptRanges[] = "Accept-Ranges";
constexpr char kConnection[] = "Connection";
constexpr char kContentLanguage[] = "Content-Language";
constexpr char kContentLength[] = "Content-Length";
constexpr char kContentType[] = "Content-Type";
constexpr char kDate[] = "Date";
constexpr char kExpect[] = "Expect";
constexpr char kFrom[] = "From";
constexpr char kHost[] = "Host";
constexpr char kLastModified[] = "Last-Modified";
constexpr char kServer[] = "Server";
constexpr char kTransferEncoding[] = "Transfer-Encoding";
constexpr char kUserAgent[] = "User-Agent";

}  // namespace detail
}  // namespace streaming
}  // namespace kel_upnp

#endif
