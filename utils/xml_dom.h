// The in-place XML tokenizer and the DOM it builds.
//
// The tokenizer works on a writable, NUL-terminated copy of the text and
// writes NUL bytes into it to end names, attribute values and texts, so every
// string of the tree points into that copy and nothing is copied per node.
// It skips comments, processing instructions and CDATA sections, does not
// decode entities, does not read a DOCTYPE, keeps namespace prefixes as part
// of names and works on bytes.
#ifndef KEL_UTILS_XML_DOM_H
#define KEL_UTILS_XML_DOM_H

#include <mutex>
#include <string>

#include "utils/result_codes.h"

namespace kel_upnp {
namespace utils {

struct DomNode;

// Tokenizer state over one text.
struct DomParser {
  int token_length = 0;
  int depth = 0;              // start tags seen minus elements closed
  char* position = nullptr;   // scan position
  char* start = nullptr;      // start of the text
  char* end = nullptr;        // one past the terminating NUL
  char* token_start = nullptr;
  DomNode* document = nullptr;
};

enum DomNodeType {
  kDomElementNode = 1,
  kDomAttributeNode = 2,
  kDomTextNode = 3,
  kDomDocumentNode = 9,
  kDomNodeListEntry = 88,
};

// One node. Attributes hang off their element through `attribute` (an
// element's first attribute, an attribute's next one) and are not children.
struct DomNode {
  char* name = nullptr;
  char* value = nullptr;
  int type = 0;
  int child_count = 0;
  DomNode* parent = nullptr;
  DomNode* first_child = nullptr;
  DomNode* last_child = nullptr;
  DomNode* previous_sibling = nullptr;
  DomNode* next_sibling = nullptr;
  int attribute_count = 0;
  DomNode* attribute = nullptr;
  DomNode* owner_document = nullptr;
  DomParser* parser = nullptr;
};

// Kinds returned by the tokenizer.
enum XmlTokenKind {
  kTokenEnd = -1,
  kTokenDeclaration = 0,    // "<!" other than a comment or CDATA
  kTokenPiOpen = 1,         // "<?"
  kTokenPiClose = 2,        // "?>"
  kTokenCommentOpen = 3,    // "<!--"
  kTokenCommentClose = 4,   // "-->"
  kTokenSingleQuote = 5,
  kTokenDoubleQuote = 6,
  kTokenEquals = 7,
  kTokenText = 8,
  kTokenStartTag = 9,       // "<" not followed by '/', '?' or '!'
  kTokenEndTagOpen = 10,    // "</"
  kTokenTagClose = 11,      // ">"
  kTokenEmptyTagClose = 12, // "/>"
  kTokenWhiteSpace = 13,
  kTokenCdataOpen = 14,     // "<![CDATA["
  kTokenCdataClose = 15,    // "]]>"
};

// Result of ClearDomNode and FreeDomDocument for a null node.
constexpr int kDomInvalidInput = UTILS_INVALID_INPUT;

// Above this many attributes an element's duplicate-name check is indexed,
// so a hostile start tag with many attributes parses in linear time.
constexpr int kIndexedAttributeCount = 16;

class EmXmlParser {
 public:
  // text must stay writable and have a NUL at text[length]. Returns 0, or -1
  // for a null text or a length not above 0.
  static int InitializeCParser(const char* text, int length, DomParser& parser);
  static int NextToken(DomParser& parser);
  // Raw text from the scan position up to the delimiter; a delimiter right
  // after a backslash does not count, except as the second byte.
  static int NextToken2(char delimiter, DomParser& parser);
  static int SkipSpaces(DomParser& parser);
  static bool IsWhiteSpace(char c);
  // Builds the tree into parser.document; 0 on success, -1 on failure (the
  // caller frees the partial tree).
  static int ParseXmlData(DomParser& parser);

  static int tokens_[128];
  static std::once_flag flag_;

 private:
  static void SetTokens();
  static bool SkipUntil(int kind, DomParser& parser);
};

// Every node comes from AllocateANode and goes through ClearDomNode.
class MakeDomTree {
 public:
  static DomNode* AllocateANode(DomParser* parser);
  static bool CreateDocumentDomDocument(DomParser& parser, DomNode*& out);
  static DomNode* CreateElementDomDocument(DomNode* document, char* name);
  static DomNode* CreateTextNodeDomDocument(DomNode* document, char* text);
  static DomNode* CreateAttributeDomDocument(DomNode* document, const char* name);
  // Stores the pointers, not copies. False when nothing could be set.
  static bool SetAttributeDomElement(DomNode* element, const char* name, const char* value);
  static DomNode* InsertBeforeDomNode(DomNode* parent, DomNode* child, DomNode* before);
  static DomNode* RemoveChildDomNode(DomNode* child, DomNode* parent);
  static DomNode* GetFirstChildDomNode(DomNode* node);
  static DomNode* GetFirstChildDomDocument(DomNode* node);
  // A new list (type 88) of entries (type 88) whose first child is a found
  // node; the entries refer to the found nodes and do not own them. Free the
  // list with FreeDomNodeRecursively.
  static DomNode* GetElementsByTagNameDomDocument(DomNode* node, const std::string& name);
  static int ClearDomNode(DomNode* node);
  static void FreeDomNode(DomNode* node);
  static void FreeDomNodeRecursively(DomNode* node);
  static int FreeDomDocument(DomNode* node);
};

}  // namespace utils
}  // namespace kel_upnp

#endif
