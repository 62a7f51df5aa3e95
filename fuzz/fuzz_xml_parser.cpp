// Parses any input, walks every element the cursor reaches, exercises the
// record lookups and the context queries, and destroys the context twice.
#include "utils/xml_parser.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

using namespace kel_upnp::utils;

namespace {

size_t Touch(XmlParser& parser, NodeXml* node) {
  size_t sum = node->name.size() + node->value.size();
  std::vector<std::string> attributes;
  XmlGetAllNodeAttributes(node, attributes);
  for (const std::string& a : attributes) sum += a.size();
  std::string name, value;
  if (XmlGetAttributeName(node, "xmlns:", name)) sum += name.size();
  std::string prefix = node->name.substr(0, 2);
  if (XmlGetAttribute(node, prefix, value)) sum += value.size();
  if (XmlGetAttributeChar(node, node->name, value)) sum += value.size();
  int count = 0, type = 0;
  if (XmlGetCurrentNodeChildCount(parser, count) == 1) sum += static_cast<size_t>(count);
  if (XmlGetCurNodeFirstChildType(parser, type) == 1) sum += static_cast<size_t>(type);
  XmlParserFreeNode(node);
  return sum;
}

}  // namespace

// Parse errors are expected here; writing each to stderr would only slow
// the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kel_fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string xml(reinterpret_cast<const char*>(data), size);
  XmlParser parser;
  volatile size_t sink = 0;
  if (XmlParserGetDomMA(xml, parser) == 1) {
    // Depth first over every element the cursor reaches.
    NodeXml* node = nullptr;
    int depth = 0;
    bool more = XmlParserGetFirstNode(parser, node);
    if (more) sink = sink + Touch(parser, node);
    while (more) {
      if (XmlParserGetChildNode(parser, node)) {
        ++depth;
        sink = sink + Touch(parser, node);
        continue;
      }
      XmlParserStepBackToParentNode(parser);
      for (;;) {
        if (XmlParserGetNextNode(parser, node)) {
          sink = sink + Touch(parser, node);
          break;
        }
        if (depth == 0) {
          more = false;
          break;
        }
        XmlParserStepBackToParentNode(parser);
        --depth;
      }
    }
  }
  XmlParserDestroy(parser);
  XmlParserDestroy(parser);
  (void)sink;
  return 0;
}
