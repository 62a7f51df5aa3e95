// Parse time of the library's XML parser beside pugixml, on the documents the
// device reads: its own description, a SOAP "TransportItems" body of about
// 1 MiB whose argument is an escaped item descriptor, and that item
// descriptor once unescaped. Both parsers work in place on a fresh copy of
// the text each time; pugixml runs once with the options closest to ours
// (parse_minimal: no entity decoding, no end-of-line normalisation, comments,
// PIs and CDATA skipped) and once with its defaults.
#include "utils/xml_parser.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "tests/support/device_description.h"

using namespace kel_upnp::utils;

namespace {

constexpr size_t kLargeBodyBytes = 1 << 20;

// The number varies the name, length and URLs: for 2 the length is 1048576 + 74 = 1048650. The
// ampersand in the URL is already an entity, so the text is well-formed before any further
// escaping.
std::string Item(int i) {
  std::string n = std::to_string(i);
  return "<Item><Name>IMG_" + n + " été.jpg</Name><Type>image/jpeg</Type><Length>" +
         std::to_string(1048576 + i * 37) +
         "</Length><Location><SourceURL>http://192.168.1.20:8080/transfer/" + n +
         "?session=111123&amp;item=" + n + "</SourceURL><TargetURL>IMG_" + n +
         " été.jpg</TargetURL></Location></Item>\n";
}

// Works byte by byte in one pass, so the ampersands it adds are not escaped again, while those of
// existing entities are: "&amp;" becomes "&amp;amp;". Bytes of multi-byte characters pass through
// unchanged.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Items until the text reaches about `bytes`.
std::string ItemDescriptor(size_t bytes) {
  std::string items;
  // Only whole items are added, so the text passes `bytes` by less than one item. The result is a
  // run of sibling elements with no common root.
  for (int i = 0; items.size() < bytes; ++i) items += Item(i);
  return items;
}

std::string TransportItemsBody(size_t bytes) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:TransportItems xmlns:u=\"urn:schemas-upnp-org:service:FileTransport:1\">"
      "<SessionID>111123</SessionID><ItemDescriptor>";
  const std::string tail = "</ItemDescriptor></u:TransportItems></s:Body></s:Envelope>";
  std::string items;
  // The size of the envelope counts towards `bytes`, and the last item may carry the total past it
  // by less than its own escaped length. A target smaller than the envelope gives an empty
  // descriptor.
  for (int i = 0; head.size() + items.size() + tail.size() < bytes; ++i) items += Escape(Item(i));
  return head + items + tail;
}

// The parser is created and destroyed inside the timed loop, so building and freeing the DOM both
// count, as they do for pugixml.
void ParseKel(benchmark::State& state, const std::string& xml) {
  for (auto _ : state) {
    XmlParser parser;
    if (XmlParserGetDomMA(xml, parser) != 1) {
      // After SkipWithError the loop has to be left by hand. The reporter then keeps no time for
      // this run, and the document gets no ratio line.
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(parser.dom_parser.document);
    XmlParserDestroy(parser);
  }
  // Bytes over all iterations: 10 passes over 1,048,576 bytes count as 10,485,760.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

void ParsePugi(benchmark::State& state, const std::string& xml, unsigned options) {
  for (auto _ : state) {
    // The in-place load overwrites its buffer, so each pass needs a new copy, and making it is
    // part of the measured time. The copy is declared before the document because the nodes point
    // into it and must be destroyed first.
    std::string copy = xml;
    pugi::xml_document document;
    if (!document.load_buffer_inplace(&copy[0], copy.size(), options)) {
      state.SkipWithError("parse failed");
      break;
    }
    benchmark::DoNotOptimize(document.first_child());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * xml.size()));
}

}  // namespace

int main(int argc, char** argv) {
  // The benchmarks registered below refer to these strings and run only inside RunAndPrintRatios,
  // so the vector has to live until main returns and must not change once registration begins.
  const std::vector<std::pair<std::string, std::string>> documents = {
      {"device_description", kel_test::ReadDescriptionFixture("DeviceDescription.xml")},
      {"soap_transport_items_1MiB", TransportItemsBody(kLargeBodyBytes)},
      {"item_descriptor_1MiB", ItemDescriptor(kLargeBodyBytes)},
  };
  for (const auto& document : documents) {
    const std::string& xml = document.second;
    // Registered at run time because the names come from the table. They take no arguments, so the
    // reporter stores each time under exactly this name.
    benchmark::RegisterBenchmark((document.first + "/kel").c_str(),
                                 [&xml](benchmark::State& s) { ParseKel(s, xml); });
    benchmark::RegisterBenchmark((document.first + "/pugixml_minimal").c_str(),
                                 [&xml](benchmark::State& s) { ParsePugi(s, xml, pugi::parse_minimal); });
    benchmark::RegisterBenchmark((document.first + "/pugixml_default").c_str(),
                                 [&xml](benchmark::State& s) { ParsePugi(s, xml, pugi::parse_default); });
  }
  return kel_bench::RunAndPrintRatios(
      argc, argv, "kel time / pugixml time (below 1: kel is faster)",
      [&documents](const kel_bench::RatioReporter& reporter) {
        for (const auto& document : documents) {
          const std::string& name = document.first;
          double kel = reporter.Time(name + "/kel");
          double minimal = reporter.Time(name + "/pugixml_minimal");
          double standard = reporter.Time(name + "/pugixml_default");
          // A time of 0 means the benchmark failed or was left out on the command line. The line
          // needs all three, and the check also keeps zero out of the divisions.
          if (kel <= 0 || minimal <= 0 || standard <= 0) continue;
          // Each figure is a quotient of real times: 3 ms against 4 ms prints 0.75.
          std::printf("%-28s %zu bytes: %.2f against parse_minimal, %.2f against parse_default\n",
                      name.c_str(), document.second.size(), kel / minimal, kel / standard);
        }
      });
}
