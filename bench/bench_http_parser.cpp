// The HTTP parser beside http-parser (Node.js) and memcpy on the same bytes:
// 10,000 small request heads, a 64 MiB Content-Length body and a 64 MiB
// chunked body, both in 512 KiB packets. Prints the ratios at the end.
#include <android/log_capture.h>
#include <benchmark/benchmark.h>
#include <http_parser.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "utils/http_parser.h"

using kel_upnp::utils::HTTPInfo;
using kel_upnp::utils::HTTPParser;
using kel_upnp::utils::MESSAGE_COMPLETE;
using kel_upnp::utils::PARSING_CONTINUE;

namespace {

constexpr std::size_t kHeadCount = 10000;
// The payload of both body streams. It is an exact multiple of kChunkSize, giving 2,048 full
// chunks, and every body benchmark reports its byte rate from it.
constexpr std::size_t kBodySize = 64u << 20;
constexpr std::size_t kPacketSize = 512u << 10;
constexpr std::size_t kChunkSize = 32u << 10;

void Discard(int, const char*, const char*, void*) {}

std::vector<std::string> MakeHeads() {
  const char* kinds[] = {
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 3\r\n"
      "ST: urn:schemas-upnp-org:device:FileTransferServer:1\r\n"
      "USER-AGENT: Android/13 UPnP/1.0 Sender/2.1\r\n\r\n",
      "GET /description.xml HTTP/1.1\r\nHOST: 10.1.0.1:8387\r\n"
      "USER-AGENT: Android/13 UPnP/1.0 Sender/2.1\r\nACCEPT-LANGUAGE: en\r\n"
      "CONNECTION: close\r\n\r\n",
      "SUBSCRIBE /evt/FileTransport HTTP/1.1\r\nHOST: 10.1.0.1:8387\r\n"
      "CALLBACK: <http://10.1.0.2:49152/evt>\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n",
      "POST /ctl/FileTransport HTTP/1.1\r\nHOST: 10.1.0.1:8387\r\n"
      "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
      "SOAPACTION: \"urn:schemas-upnp-org:service:FileTransport:1#CreateSession\"\r\n"
      "Content-Length: 0\r\n\r\n",
  };
  std::vector<std::string> heads;
  // Takes the four kinds in turn, 2,500 of each, so that neighbouring heads differ in method and
  // fields. None of them has a body, so each is a complete message by itself.
  for (std::size_t i = 0; i < kHeadCount; ++i) heads.push_back(kinds[i % 4]);
  return heads;
}

const std::vector<std::string>& Heads() {
  static const std::vector<std::string> heads = MakeHeads();
  return heads;
}

std::size_t HeadBytes() {
  std::size_t total = 0;
  for (const std::string& head : Heads()) total += head.size();
  return total;
}

// Fills the body from a generator with a fixed seed, so each run and both framings carry identical
// bytes. The top byte of x is used because the low bits of a generator modulo 2^32 repeat after
// very short periods.
std::string BodyBytes() {
  std::string body(kBodySize, '\0');
  unsigned x = 12345;
  for (char& c : body) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return body;
}

// Cuts the stream at fixed offsets without regard to its content, so a chunk or its size line may
// be split between two packets. substr stops at the end of the stream, which leaves the last
// packet short.
std::vector<std::string> Packets(const std::string& stream) {
  std::vector<std::string> packets;
  for (std::size_t at = 0; at < stream.size(); at += kPacketSize) {
    packets.push_back(stream.substr(at, kPacketSize));
  }
  return packets;
}

// The head is 85 bytes long and shares the first packet with the start of the body. That shifts
// everything by 85 bytes, so the stream makes 129 packets, of which the last holds just 85 bytes.
const std::vector<std::string>& ContentLengthPackets() {
  static const std::vector<std::string> packets =
      Packets("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
              std::to_string(kBodySize) + "\r\n\r\n" + BodyBytes());
  return packets;
}

const std::vector<std::string>& ChunkedPackets() {
  static const std::vector<std::string> packets = [] {
    const std::string body = BodyBytes();
    std::string stream =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    char sizeLine[32];
    for (std::size_t at = 0; at < body.size(); at += kChunkSize) {
      const std::size_t n = std::min(kChunkSize, body.size() - at);
      // A full chunk of 32,768 bytes gets the size line "8000" with CR LF. With the line end after
      // the data it takes 32,776 bytes, which is no divisor of the packet size, so the chunk
      // borders drift through the packets.
      std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
      stream.append(sizeLine).append(body, at, n).append("\r\n");
    }
    // The zero-sized chunk ends the body. Without it neither parser could report the message
    // complete, and both chunked benchmarks would stop with an error.
    stream.append("0\r\n\r\n");
    return Packets(stream);
  }();
  return packets;
}

// --- this library's parser: every body piece is handed over and freed, as a receiver does.

int KelFeed(boost::shared_ptr<HTTPInfo>& message, const std::string& packet) {
  // Parse takes a mutable pointer, but the packets are shared by all repetitions and by the other
  // benchmarks. The cast relies on the bytes being left as they were.
  const int result = HTTPParser::Parse(const_cast<char*>(packet.data()),
                                       static_cast<unsigned>(packet.size()), message);
  message->SetParsingStatus(PARSING_CONTINUE);
  unsigned length = 0;
  char* body = message->GetBody(length);
  benchmark::DoNotOptimize(body);
  // GetBody hands the buffer to the caller, so it is released here. A null pointer is fine for
  // free, which covers a packet that yields no body.
  std::free(body);
  return result;
}

void KelHeads(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string& head : Heads()) {
      // A new message for every head, allocated inside the timed loop. This cost is part of the
      // KelHeads time, while PeerHeads keeps its message and parser on the stack.
      auto message = boost::make_shared<HTTPInfo>();
      if (HTTPParser::Parse(const_cast<char*>(head.data()), static_cast<unsigned>(head.size()),
                            message) != 0 ||
          message->GetState() != MESSAGE_COMPLETE) {
        state.SkipWithError("head not parsed");
        return;
      }
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * HeadBytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kHeadCount));
}

void KelBody(benchmark::State& state, const std::vector<std::string>& packets) {
  for (auto _ : state) {
    // One message serves all packets of a stream, because it carries the parser's position from
    // one Parse call to the next.
    auto message = boost::make_shared<HTTPInfo>();
    for (const std::string& packet : packets) {
      if (KelFeed(message, packet) != 0) {
        state.SkipWithError("body not parsed");
        return;
      }
    }
    // Checked once the last packet is in. It catches a stream whose packets were all accepted but
    // whose end was not recognised.
    if (message->GetState() != MESSAGE_COMPLETE) {
      state.SkipWithError("body incomplete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void KelContentLength(benchmark::State& state) { KelBody(state, ContentLengthPackets()); }
void KelChunked(benchmark::State& state) { KelBody(state, ChunkedPackets()); }

// --- http-parser, with callbacks that note what a user would keep.

struct PeerMessage {
  const char* url = nullptr;
  std::size_t fields = 0;
  std::size_t values = 0;
  std::size_t body = 0;
  bool complete = false;
};

http_parser_settings PeerSettings() {
  http_parser_settings settings;
  // Zeroing leaves the callbacks not set below null, and http-parser skips those.
  std::memset(&settings, 0, sizeof settings);
  // The library takes plain C function pointers, so the lambdas capture nothing and find their
  // message through p->data. Returning 0 tells the parser to go on; another value would stop it
  // with an error.
  settings.on_url = [](http_parser* p, const char* at, std::size_t) {
    static_cast<PeerMessage*>(p->data)->url = at;
    return 0;
  };
  settings.on_header_field = [](http_parser* p, const char*, std::size_t) {
    ++static_cast<PeerMessage*>(p->data)->fields;
    return 0;
  };
  settings.on_header_value = [](http_parser* p, const char*, std::size_t) {
    ++static_cast<PeerMessage*>(p->data)->values;
    return 0;
  };
  settings.on_body = [](http_parser* p, const char*, std::size_t length) {
    // Added up, because the body arrives in many pieces, at least one for each packet that carries
    // body data.
    static_cast<PeerMessage*>(p->data)->body += length;
    return 0;
  };
  settings.on_message_complete = [](http_parser* p) {
    static_cast<PeerMessage*>(p->data)->complete = true;
    return 0;
  };
  return settings;
}

void PeerHeads(benchmark::State& state) {
  const http_parser_settings settings = PeerSettings();
  for (auto _ : state) {
    for (const std::string& head : Heads()) {
      PeerMessage message;
      http_parser parser;
      http_parser_init(&parser, HTTP_REQUEST);
      parser.data = &message;
      const std::size_t used = http_parser_execute(&parser, &settings, head.data(), head.size());
      // http_parser_execute returns how many bytes it consumed, and a count short of the input
      // signals an error. The complete flag adds that the end of the message was seen.
      if (used != head.size() || !message.complete) {
        state.SkipWithError("head not parsed");
        return;
      }
      benchmark::DoNotOptimize(message);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * HeadBytes()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kHeadCount));
}

void PeerBody(benchmark::State& state, const std::vector<std::string>& packets) {
  const http_parser_settings settings = PeerSettings();
  for (auto _ : state) {
    PeerMessage message;
    http_parser parser;
    http_parser_init(&parser, HTTP_RESPONSE);
    parser.data = &message;
    for (const std::string& packet : packets) {
      if (http_parser_execute(&parser, &settings, packet.data(), packet.size()) !=
          packet.size()) {
        state.SkipWithError("body not parsed");
        return;
      }
    }
    // The parser keeps its place between packets, so only the totals after the last one show
    // whether the body came whole: exactly 67,108,864 bytes, with the chunk framing left out.
    if (!message.complete || message.body != kBodySize) {
      state.SkipWithError("body incomplete");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void PeerContentLength(benchmark::State& state) { PeerBody(state, ContentLengthPackets()); }
void PeerChunked(benchmark::State& state) { PeerBody(state, ChunkedPackets()); }

// --- memcpy of the same packets into one reused buffer.

void Memcpy(benchmark::State& state, const std::vector<std::string>& packets) {
  // Packets never cuts a piece larger than kPacketSize, so each one fits. Reusing the buffer keeps
  // allocation out of the floor figure.
  std::vector<char> target(kPacketSize);
  for (auto _ : state) {
    for (const std::string& packet : packets) {
      std::memcpy(target.data(), packet.data(), packet.size());
      benchmark::ClobberMemory();
    }
  }
  // For the chunked packets the copy also moves the head and framing, about 16 KiB more than the
  // count given here, which is negligible beside 64 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}

void MemcpyContentLength(benchmark::State& state) { Memcpy(state, ContentLengthPackets()); }
void MemcpyChunked(benchmark::State& state) { Memcpy(state, ChunkedPackets()); }

// Five repetitions each; the ratios use the medians, which shrug off a
// neighbour's burst of load.
#define KEL_BENCH(name, unit) \
  BENCHMARK(name)->Unit(benchmark::unit)->Repetitions(5)->DisplayAggregatesOnly(true)
KEL_BENCH(KelHeads, kMicrosecond);
KEL_BENCH(PeerHeads, kMicrosecond);
KEL_BENCH(KelContentLength, kMillisecond);
KEL_BENCH(PeerContentLength, kMillisecond);
KEL_BENCH(MemcpyContentLength, kMillisecond);
KEL_BENCH(KelChunked, kMillisecond);
KEL_BENCH(PeerChunked, kMillisecond);
KEL_BENCH(MemcpyChunked, kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kel_standin::SetLogSink(&Discard, nullptr);
  // Build the inputs before any timing starts.
  Heads();
  ContentLengthPackets();
  ChunkedPackets();
  return kel_bench::RunAndPrintRatios(
      argc, argv, "ratios of median times (below 1: this library is faster)",
      [](const kel_bench::RatioReporter& reporter) {
        reporter.PrintRatio("heads: this parser / http-parser", "KelHeads", "PeerHeads");
        reporter.PrintRatio("content-length body: this parser / http-parser", "KelContentLength",
                            "PeerContentLength");
        reporter.PrintRatio("content-length body: this parser / memcpy", "KelContentLength",
                            "MemcpyContentLength");
        reporter.PrintRatio("chunked body: this parser / http-parser", "KelChunked", "PeerChunked");
        reporter.PrintRatio("chunked body: this parser / memcpy", "KelChunked", "MemcpyChunked");
      },
      benchmark::ConsoleReporter::OO_Tabular);
}
