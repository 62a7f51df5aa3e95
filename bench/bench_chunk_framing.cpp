// The streaming engine's chunk framing beside a plain snprintf and memcpy
// framing of the same 1 MiB + 1 last piece (and memcpy alone as the floor),
// and its request head builder beside one snprintf of the same head. Prints
// the ratios at the end.
#include <android/log_capture.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ratio_reporter.h"
#include "streaming/chunk_framing.h"
#include "streaming/header_codec.h"

using namespace kel_upnp::streaming;

namespace {

// One byte over 1 MiB, 1,048,577 in all, so a chunk size that is a power of two above one leaves a
// short last slice and the framing loops have to handle it.
constexpr std::uint32_t kPieceSize = (1u << 20) + 1;

// Installed by main as the log sink. Its empty body drops the messages, so printing does not add
// to the timings.
void Discard(int, const char*, const char*, void*) {}

const std::vector<char>& Piece() {
  static const std::vector<char> piece = [] {
    std::vector<char> bytes(kPieceSize);
    // The product wraps modulo 2^32 and the cast keeps its low byte, so the pattern repeats every
    // 256 bytes: i = 2 gives 262, which is stored as 6.
    for (std::uint32_t i = 0; i < kPieceSize; ++i) bytes[i] = static_cast<char>(i * 131u);
    return bytes;
  }();
  return piece;
}

// Asks the library for the buffer length with the same size and flag that KelFraming gives
// FormChunkedBody. The two calls must stay in step, or the buffer could be too small for what is
// framed.
std::uint32_t Bound() {
  std::uint32_t size = 0;
  CalculateChunkedBufferLength(kPieceSize, true, size);
  return size;
}

void KelFraming(benchmark::State& state) {
  const std::vector<char>& piece = Piece();
  std::vector<char> out(Bound());
  for (auto _ : state) {
    std::uint32_t framed = 0;
    FormChunkedBody(out.data(), static_cast<std::uint32_t>(out.size()), piece.data(), kPieceSize,
                    true, framed);
    benchmark::DoNotOptimize(framed);
    benchmark::ClobberMemory();
  }
  // Counts the payload only, not the size lines and line ends, so all three byte rates in this
  // program rest on the same 1,048,577 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPieceSize);
}

// The same bytes as the usual hand-written loop frames them.
void PlainFraming(benchmark::State& state) {
  const std::vector<char>& piece = Piece();
  std::vector<char> out(Bound() + 1);
  for (auto _ : state) {
    std::size_t at = 0;
    for (std::uint32_t done = 0; done < kPieceSize;) {
      const std::uint32_t slice = std::min(kPieceSize - done, kMaxChunkSize);
      // The limit of 8 holds five hex digits, CR, LF and the NUL. kMaxChunkSize must therefore not
      // exceed FFFFF: a sixth digit would cut the text short while the return value still counted
      // it in full. The slice copied next overwrites the NUL.
      at += static_cast<std::size_t>(std::snprintf(out.data() + at, 8, "%X\r\n", slice));
      std::memcpy(out.data() + at, piece.data() + done, slice);
      at += slice;
      std::memcpy(out.data() + at, "\r\n", 2);
      at += 2;
      done += slice;
    }
    std::memcpy(out.data() + at, "0\r\n\r\n", 5);
    at += 5;
    benchmark::DoNotOptimize(at);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPieceSize);
}

void MemcpyPiece(benchmark::State& state) {
  const std::vector<char>& piece = Piece();
  std::vector<char> out(kPieceSize);
  for (auto _ : state) {
    std::memcpy(out.data(), piece.data(), kPieceSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPieceSize);
}

// The header's fields take a plain char*, so this casts the const away from literals. Nothing may
// write through the result, as changing a string literal is undefined.
char* T(const char* text) { return const_cast<char*>(text); }

void KelRequestHead(benchmark::State& state) {
  ReqHeaderInfo header;
  InitializeRequestHeaderInfo(&header);
  header.request_type = kel_upnp::utils::HTTP_GET;
  header.uri = T("/media/DCIM/Camera/IMG_20260101_120000.jpg?session=42");
  header.http_version = HTTP_VERSION_1_1;
  header.accept = T("*/*");
  header.connection = T("close");
  header.host = T("192.168.1.5");
  header.user_agent = T("DLNA-Host");
  std::string out;
  for (auto _ : state) {
    // Clearing leaves the string's capacity in practice, so after the first pass the timing is of
    // building the head and not of allocating for it.
    out.clear();
    FormReqHeader(&header, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// The same head from one format, with nothing checked.
void PlainRequestHead(benchmark::State& state) {
  std::string out;
  char buffer[512];
  for (auto _ : state) {
    const int n = std::snprintf(
        buffer, sizeof buffer,
        "GET %s HTTP/1.1\r\nAccept: %s\r\nAccept-Language: en-us\r\nConnection: %s\r\nHost: %s\r\n"
        "User-Agent: %s\r\n\r\n",
        "/media/DCIM/Camera/IMG_20260101_120000.jpg?session=42", "*/*", "close", "192.168.1.5",
        "DLNA-Host");
    // The head comes to 168 characters, well inside the 512 of the buffer, so n is also the number
    // of characters stored.
    out.assign(buffer, static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(out.data());
  }
}

// Five repetitions each; the ratios use the medians.
#define KEL_BENCH(name, unit) \
  BENCHMARK(name)->Unit(benchmark::unit)->Repetitions(5)->DisplayAggregatesOnly(true)
// The function name becomes the benchmark's name, and main looks results up by that text. Renaming
// a function means changing its string in PrintRatio too.
KEL_BENCH(KelFraming, kMicrosecond);
KEL_BENCH(PlainFraming, kMicrosecond);
KEL_BENCH(MemcpyPiece, kMicrosecond);
KEL_BENCH(KelRequestHead, kNanosecond);
KEL_BENCH(PlainRequestHead, kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  kel_standin::SetLogSink(&Discard, nullptr);
  Piece();
  return kel_bench::RunAndPrintRatios(
      argc, argv, "ratios of median times (below 1: this library is faster)",
      [](const kel_bench::RatioReporter& reporter) {
        reporter.PrintRatio("1 MiB + 1 chunked: this framing / snprintf+memcpy", "KelFraming",
                            "PlainFraming");
        reporter.PrintRatio("1 MiB + 1 chunked: this framing / memcpy alone", "KelFraming",
                            "MemcpyPiece");
        reporter.PrintRatio("item-download head: this builder / one snprintf", "KelRequestHead",
                            "PlainRequestHead");
      });
}
