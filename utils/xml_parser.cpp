/*
 * Parses a private copy of an XML text into a DOM and walks it with a cursor kept in the caller's
 * context. XmlParserGetDomMA fills the context and runs the tokenizer, and the navigation methods
 * then move the cursor and turn the element they reach into a heap-allocated record. Records hold
 * copies of the strings, so they outlive the context and must be freed separately. The context
 * remembers one parent beside the cursor, which lets a walk return to an element after its
 * children have run out. The free functions at the end forward to the class.
 */
#include "utils/xml_parser.h"

#include "log/kel_log.h"

#include <boost/algorithm/string/trim.hpp>

#include <climits>
#include <cstring>

namespace kel_upnp {
namespace utils {

using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::UTILS;

namespace {

// A text shorter than the prefix does not match, since compare then sees fewer characters. An
// empty prefix matches any text.
inline bool BeginsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Expects text and length to be set already. After success the text must not be modified or
// reassigned while the DOM is in use, because the names and values of the nodes point into its
// buffer.
bool XMLDataParser::XMLParserInit(XmlParser& parser) {
  parser.current = nullptr;
  parser.parent = nullptr;
  if (EmXmlParser::InitializeCParser(parser.text.data(), parser.length, parser.dom_parser) != 0) {
    parser.text.clear();
    parser.length = 0;
    parser.dom_parser = DomParser();
    KEL_LOG(UTILS, LEVEL_ERROR, "XMLParserInit failed");
    return false;
  }
  if (EmXmlParser::ParseXmlData(parser.dom_parser) != 0) {
    // A failed parse can leave a partial tree in dom_parser.document, so it goes through the full
    // teardown, unlike the failure above, which comes before any tree is built.
    XMLParserDestroy(parser);
    KEL_LOG(UTILS, LEVEL_ERROR, "XMLParserInit failed");
    return false;
  }
  return true;
}

int XMLDataParser::XMLParserDestroy(XmlParser& parser) {
  // Swapping with an empty temporary gives the buffer back, whereas clear() may keep its capacity.
  std::string().swap(parser.text);
  int result = MakeDomTree::FreeDomDocument(parser.dom_parser.document);
  // The scan pointers pointed into the text just released.
  parser.dom_parser = DomParser();
  parser.length = 0;
  parser.current = nullptr;
  parser.parent = nullptr;
  return result;
}

// Builds a record for an element; any other node gives null. The caller owns the record and
// releases it with FreeNode.
NodeXml* XMLDataParser::CreateNodeData(XmlParser& parser, DomNode* node) {
  if (node == nullptr) return nullptr;
  if (node->type == kDomTextNode) {
    // GetFirstNode and GetChildNode set the cursor themselves after this call, so this move
    // matters to GetNextNode alone.
    parser.current = parser.current != nullptr ? parser.current->first_child : nullptr;
    return nullptr;
  }
  if (node->type != kDomElementNode) return nullptr;

  NodeXml* record = new NodeXml;
  if (node->name != nullptr) record->name = boost::algorithm::trim_copy(std::string(node->name));
  record->attributes.reserve(2 * static_cast<size_t>(node->attribute_count));
  // Attributes form a chain through their own attribute pointer. Name and value are both pushed
  // even when null, as empty strings, because readers of the flat list rely on names at even
  // indexes.
  for (DomNode* a = node->attribute; a != nullptr; a = a->attribute) {
    record->attributes.push_back(boost::algorithm::trim_copy(std::string(a->name ? a->name : "")));
    record->attributes.push_back(boost::algorithm::trim_copy(std::string(a->value ? a->value : "")));
  }
  DomNode* first = node->first_child;
  // Text counts as the value just when it comes first: "<a>hi<b/></a>" gives "hi", while
  // "<a><b/>hi</a>" gives an empty value.
  if (first != nullptr && first->type == kDomTextNode && first->value != nullptr) record->value = first->value;
  return record;
}

// Restarts the walk at the document's first child, whatever the cursor was. With no recorded
// parent, stepping back from here leaves the cursor null.
bool XMLDataParser::GetFirstNode(XmlParser& parser, NodeXml*& out) {
  out = nullptr;
  DomNode* document = parser.dom_parser.document;
  if (document == nullptr) return false;
  DomNode* root = document->first_child;
  out = CreateNodeData(parser, root);
  parser.parent = nullptr;
  parser.current = root;
  return out != nullptr;
}

bool XMLDataParser::GetChildNode(XmlParser& parser, NodeXml*& out) {
  out = nullptr;
  if (parser.current == nullptr) return false;
  // Recorded before the descent, so that StepBackToParentNode can return to this element even when
  // it has no child element and the cursor becomes null.
  parser.parent = parser.current;
  DomNode* child = parser.current->first_child;
  out = CreateNodeData(parser, child);
  // An element holding only text yields nothing; the caller steps back.
  parser.current = child != nullptr && child->type == kDomElementNode ? child : nullptr;
  return out != nullptr;
}

// The recorded parent stays as it is, because siblings share it. After the last sibling the cursor
// is null, and further calls give false until the caller steps back.
bool XMLDataParser::GetNextNode(XmlParser& parser, NodeXml*& out) {
  out = nullptr;
  DomNode* current = parser.current;
  if (current == nullptr) return false;
  DomNode* next = current->next_sibling;
  out = CreateNodeData(parser, next);
  if (next != nullptr && next->type == kDomTextNode) {
    // CreateNodeData moved the cursor to the old cursor's first child.
    parser.current = parser.current != nullptr ? parser.current->next_sibling : nullptr;
  } else {
    parser.current = next;
  }
  return out != nullptr;
}

// For "<r><a/></r>", going down to a records r as parent; the next sibling is null, and this call
// puts the cursor back on r and takes the new parent from r's DOM link. The walk can then go on
// with r's siblings or climb again.
void XMLDataParser::StepBackToParentNode(XmlParser& parser) {
  parser.current = parser.parent;
  if (parser.current != nullptr) parser.parent = parser.current->parent;
}

void XMLDataParser::FreeNode(NodeXml* node) { delete node; }

// Returns 0 and leaves count unwritten when there is no cursor.
int XMLDataParser::GetCurrentNodeChildCount(XmlParser& parser, int& count) {
  if (parser.current == nullptr) return 0;
  count = parser.current->child_count;
  return 1;
}

// Gives a DomNodeType value, so a caller can tell before descending whether GetChildNode will
// yield a record (1, element) or not (3, text).
int XMLDataParser::GetCurNodeFirstChildType(XmlParser& parser, int& type) {
  if (parser.current == nullptr || parser.current->first_child == nullptr) return 0;
  type = parser.current->first_child->type;
  return 1;
}

int XMLDataParser::GetAllNodeAttributes(NodeXml* node, std::vector<std::string>& out) {
  if (node == nullptr) return 0;
  out = node->attributes;
  return 1;
}

bool XMLDataParser::GetAttributeName(NodeXml* node, const std::string& prefix, std::string& name) {
  if (node == nullptr) return false;
  // Steps over pairs, so a value is never compared as if it were a name.
  for (size_t i = 0; i + 1 < node->attributes.size(); i += 2) {
    if (BeginsWith(node->attributes[i], prefix)) {
      name = node->attributes[i];
      return true;
    }
  }
  return false;
}

// Matches by prefix, so attribute order matters: with idx="7" before id="5", asking for "id" gives
// "7", while GetAttributeChar gives "5". The name argument is not changed.
bool XMLDataParser::GetAttribute(NodeXml* node, std::string& name, std::string& value) {
  if (node == nullptr) return false;
  for (size_t i = 0; i + 1 < node->attributes.size(); i += 2) {
    if (BeginsWith(node->attributes[i], name)) {
      value = node->attributes[i + 1];
      return true;
    }
  }
  return false;
}

bool XMLDataParser::GetAttributeChar(NodeXml* node, const std::string& name, std::string& value) {
  if (node == nullptr) return false;
  for (size_t i = 0; i + 1 < node->attributes.size(); i += 2) {
    if (node->attributes[i] == name) {
      value = node->attributes[i + 1];
      return true;
    }
  }
  return false;
}

int XmlParserGetDomMA(const std::string& xml, XmlParser& parser) {
  if (xml.empty()) {
    KEL_LOG(UTILS, LEVEL_VERBOSE, "Empty string");
    return 0;
  }
  // A context reused without XmlParserDestroy would otherwise leak its DOM.
  if (parser.dom_parser.document != nullptr) XMLDataParser::XMLParserDestroy(parser);
  // The text ends at its first NUL, even if the string holds more bytes, since the tokenizer works
  // on NUL-terminated text. The length must also fit the int that it takes.
  size_t length = std::strlen(xml.c_str());
  if (length > static_cast<size_t>(INT_MAX)) {
    KEL_LOG(UTILS, LEVEL_ERROR, "XMLParserInit failed");
    return 0;
  }
  parser.text.assign(xml.c_str(), length);
  parser.length = static_cast<int>(length);
  return XMLDataParser::XMLParserInit(parser) ? 1 : 0;
}

// These wrappers add no checks or state of their own, so a change of behaviour belongs in the
// XMLDataParser method behind them.
bool XmlParserGetFirstNode(XmlParser& parser, NodeXml*& out) { return XMLDataParser::GetFirstNode(parser, out); }

bool XmlParserGetChildNode(XmlParser& parser, NodeXml*& out) { return XMLDataParser::GetChildNode(parser, out); }

bool XmlParserGetNextNode(XmlParser& parser, NodeXml*& out) { return XMLDataParser::GetNextNode(parser, out); }

void XmlParserStepBackToParentNode(XmlParser& parser) { XMLDataParser::StepBackToParentNode(parser); }

void XmlParserFreeNode(NodeXml* node) { XMLDataParser::FreeNode(node); }

int XmlParserDestroy(XmlParser& parser) { return XMLDataParser::XMLParserDestroy(parser); }

int XmlGetCurrentNodeChildCount(XmlParser& parser, int& count) {
  return XMLDataParser::GetCurrentNodeChildCount(parser, count);
}

int XmlGetCurNodeFirstChildType(XmlParser& parser, int& type) {
  return XMLDataParser::GetCurNodeFirstChildType(parser, type);
}

int XmlGetAllNodeAttributes(NodeXml* node, std::vector<std::string>& out) {
  return XMLDataParser::GetAllNodeAttributes(node, out);
}

bool XmlGetAttributeName(NodeXml* node, const std::string& prefix, std::string& name) {
  return XMLDataParser::GetAttributeName(node, prefix, name);
}

bool XmlGetAttribute(NodeXml* node, std::string& name, std::string& value) {
  return XMLDataParser::GetAttribute(node, name, value);
}

bool XmlGetAttributeChar(NodeXml* node, const std::string& name, std::string& value) {
  return XMLDataParser::GetAttributeChar(node, name, value);
}

}  // namespace utils
}  // namespace kel_upnp
