// Chunked framing of body bytes as the clients and server sessions send
// them: slices of at most kMaxChunkSize bytes, each as its size in upper-case
// hexadecimal, CR LF, the bytes and CR LF; the last piece of a body ends with
// "0" CR LF CR LF. Trailers are never written.
//
// Sizes are 32-bit like the buffers they describe; a size that would not fit
// fails with 1012 instead of wrapping. No state is kept; any thread may call.
#ifndef KEL_STREAMING_CHUNK_FRAMING_H
#define KEL_STREAMING_CHUNK_FRAMING_H

#include <cstdint>

namespace kel_upnp {
namespace streaming {

constexpr std::uint32_t kMaxChunkSize = 0x80000;
// Per chunk at most: five digits ("80000") and two CR LF.
constexpr std::uint32_t kChunkOverhead = 9;
// "0" CR LF CR LF.
constexpr std::uint32_t kChunkTerminatorLength = 5;

// size = length + ceil(length / kMaxChunkSize) * 9 + (last ? 5 : 0), an upper
// bound of the framed size (smaller chunks need fewer digits). 0, or 1012
// when that does not fit in 32 bits.
int CalculateChunkedBufferLength(std::uint32_t length, bool last, std::uint32_t& size);

// Writes one chunk of 1 to kMaxChunkSize bytes at `out` and adds its size to
// `written`. 0; 1003 for a length out of that range or a NULL pointer; 1012
// when `written` would pass 32 bits.
int FormChunkedPacket(char* out, const char* data, std::uint32_t length, std::uint32_t& written);

// Frames one piece of a body into `out`, which holds `capacity` bytes, and
// gives its framed size. An empty piece that is not the last frames as
// nothing (a zero-size chunk would end the body); an empty last piece is the
// terminator alone. 0; 1003 for a NULL pointer or a capacity below
// CalculateChunkedBufferLength; 1012 for a length whose frame does not fit in
// 32 bits.
int FormChunkedBody(char* out, std::uint32_t capacity, const char* data, std::uint32_t length,
                    bool last, std::uint32_t& framed);

}  // namespace streaming
}  // namespace kel_upnp

#endif
