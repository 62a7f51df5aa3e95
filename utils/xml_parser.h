// The XML interface of the library: parse a text into a DOM held by a
// caller-owned context, then walk it element by element with a cursor that
// hands out each element as an independent NodeXml record.
//
// Usual walk: XmlParserGetFirstNode, XmlParserGetChildNode, then
// XmlParserGetNextNode until it gives false, XmlParserStepBackToParentNode,
// and so on; free every record with XmlParserFreeNode and the context with
// XmlParserDestroy. Entities are not decoded.
#ifndef KEL_UTILS_XML_PARSER_H
#define KEL_UTILS_XML_PARSER_H

#include "utils/xml_dom.h"

#include <string>
#include <vector>

namespace kel_upnp {
namespace utils {

// One parse context, used by one thread at a time. The DOM points into
// `text`, so the context is not copyable.
struct XmlParser {
  XmlParser() = default;
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  DomParser dom_parser;
  std::string text;  // the private copy the DOM points into
  int length = 0;
  DomNode* current = nullptr;  // the cursor
  DomNode* parent = nullptr;
};

// One visited element.
struct NodeXml {
  std::string name;                     // trimmed
  std::vector<std::string> attributes;  // flat pairs, name then value, trimmed
  std::string value;                    // first child's text, untrimmed; else empty
};

class XMLDataParser {
 public:
  static bool XMLParserInit(XmlParser& parser);
  static int XMLParserDestroy(XmlParser& parser);
  static bool GetFirstNode(XmlParser& parser, NodeXml*& out);
  static bool GetChildNode(XmlParser& parser, NodeXml*& out);
  static bool GetNextNode(XmlParser& parser, NodeXml*& out);
  static void StepBackToParentNode(XmlParser& parser);
  static void FreeNode(NodeXml* node);
  static int GetCurrentNodeChildCount(XmlParser& parser, int& count);
  static int GetCurNodeFirstChildType(XmlParser& parser, int& type);
  static int GetAllNodeAttributes(NodeXml* node, std::vector<std::string>& out);
  static bool GetAttributeName(NodeXml* node, const std::string& prefix, std::string& name);
  static bool GetAttribute(NodeXml* node, std::string& name, std::string& value);
  static bool GetAttributeChar(NodeXml* node, const std::string& name, std::string& value);

 private:
  static NodeXml* CreateNodeData(XmlParser& parser, DomNode* node);
};

// 1 when the text was parsed into a DOM, 0 otherwise (nothing is then left to
// release, though XmlParserDestroy stays safe).
int XmlParserGetDomMA(const std::string& xml, XmlParser& parser);
// Each gives true and a new record, or false and null.
bool XmlParserGetFirstNode(XmlParser& parser, NodeXml*& out);
bool XmlParserGetChildNode(XmlParser& parser, NodeXml*& out);
bool XmlParserGetNextNode(XmlParser& parser, NodeXml*& out);
void XmlParserStepBackToParentNode(XmlParser& parser);
void XmlParserFreeNode(NodeXml* node);
// Safe after a failed parse and twice; 0 when a DOM was freed.
int XmlParserDestroy(XmlParser& parser);
int XmlGetCurrentNodeChildCount(XmlParser& parser, int& count);
int XmlGetCurNodeFirstChildType(XmlParser& parser, int& type);
int XmlGetAllNodeAttributes(NodeXml* node, std::vector<std::string>& out);
// The full name of the first attribute whose name begins with prefix.
bool XmlGetAttributeName(NodeXml* node, const std::string& prefix, std::string& name);
// The value of the first attribute whose name begins with name.
bool XmlGetAttribute(NodeXml* node, std::string& name, std::string& value);
// The value of the first attribute whose name equals name.
bool XmlGetAttributeChar(NodeXml* node, const std::string& name, std::string& value);

}  // namespace utils
}  // namespace kel_upnp

#endif
