#include "filetransfer/detail/item_descriptor.h"

#include "filetransfer/detail/decimal_text.h"
#include "log/kel_log.h"
#include "utils/xml_escape.h"
#include "utils/xml_parser.h"

using namespace kel_utils::log;
namespace ku = kel_upnp::utils;

namespace filesharedevice {
namespace ftd {
namespace detail {

namespace {

void GetLocationValues(ku::XmlParser& parser, ItemDescriptor& item) {
  ku::NodeXml* child = nullptr;
  for (bool more = ku::XmlParserGetChildNode(parser, child); more;
       more = ku::XmlParserGetNextNode(parser, child)) {
    if (child->name == "SourceURL") ku::XmlUnescapeValue(child->value, item.source_url);
    ku::XmlParserFreeNode(child);
    child = nullptr;
  }
  ku::XmlParserStepBackToParentNode(parser);
}

// The cursor stands on an "Item" element and is left there.
void ExtractItems(ku::XmlParser& parser, ItemList& items) {
  boost::shared_ptr<ItemDescriptor> item(new ItemDescriptor);
  bool valid = true;
  ku::NodeXml* child = nullptr;
  for (bool more = ku::XmlParserGetChildNode(parser, child); more;
       more = ku::XmlParserGetNextNode(parser, child)) {
    if (child->name == "Name") {
      ku::XmlUnescapeValue(child->value, item->name);
    } else if (child->name == "Type") {
      item->type = child->value;
    } else if (child->name == "Length") {
      if (!ParseSize(child->value, item->length)) valid = false;
    } else if (child->name == "Location") {
      GetLocationValues(parser, *item);
    }
    ku::XmlParserFreeNode(child);
    child = nullptr;
  }
  ku::XmlParserStepBackToParentNode(parser);
  if (!valid) {
    KEL_LOG(FTD, LEVEL_ERROR, "[FileTransportHandler::ExtractItems] input string was not valid!");
    return;
  }
  PreProcessItemFilePath(*item);
  items.push_back(item);
}

}  // namespace

void PreProcessItemFilePath(ItemDescriptor& item) {
  if (item.name.empty()) {
    item.target = "received.dat";
  } else if (item.name.find('.') == std::string::npos) {
    item.target = item.name + ".dat";
  } else {
    item.target = item.name;
  }
  KEL_LOG(FTD, LEVEL_DEBUG, "Target URL => [%s]", item.target.c_str());
}

void ParseItemDescriptor(const std::string& descriptor, ItemList& items) {
  std::string text;
  ku::XmlUnescapeValue(descriptor, text);
  if (text.empty()) {
    KEL_LOG(FTD, LEVEL_ERROR, "unescapexmlstring is empty ");
    return;
  }
  ku::XmlParser parser;
  if (ku::XmlParserGetDomMA(text, parser) != 1) {
    KEL_LOG(FTD, LEVEL_ERROR, "XML Parsing Failed ");
    ku::XmlParserDestroy(parser);
    return;
  }
  ku::NodeXml* node = nullptr;
  if (!ku::XmlParserGetFirstNode(parser, node)) {
    KEL_LOG(FTD, LEVEL_ERROR, "XML Parsing Failed No Root Node ");
    ku::XmlParserDestroy(parser);
    return;
  }
  do {
    if (node->name == "Item") ExtractItems(parser, items);
    ku::XmlParserFreeNode(node);
    node = nullptr;
  } while (ku::XmlParserGetNextNode(parser, node));
  ku::XmlParserDestroy(parser);
}

}  // namespace detail
}  // namespace ftd
}  // namespace filesharedevice
