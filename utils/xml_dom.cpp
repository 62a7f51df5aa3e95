#include "utils/xml_dom.h"

#include "log/kel_log.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#define KEL_XML_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEL_XML_ASAN 1
#endif
#endif

#ifdef KEL_XML_ASAN
#include <sanitizer/asan_interface.h>
#define KEL_XML_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define KEL_XML_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define KEL_XML_POISON(address, size) ((void)(address), (void)(size))
#define KEL_XML_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace kel_upnp {
namespace utils {

using kel_utils::log::LEVEL_INFO;
using kel_utils::log::LEVEL_ERROR;
using kel_utils::log::LEVEL_VERBOSE;
using kel_utils::log::UTILS;

int EmXmlParser::tokens_[128];
std::once_flag EmXmlParser::flag_;

namespace {

// Character classes of tokens_.
enum CharClass {
  kClassOther = 0,
  kClassLess = 1,
  kClassDoubleQuote = 2,
  kClassSingleQuote = 3,
  kClassGreater = 4,
  kClassEquals = 5,
  kClassLineFeed = 6,
  kClassTab = 7,
  kClassCarriageReturn = 8,
  kClassFormFeed = 9,
  kClassBlank = 10,
  kClassQuestion = 11,
  kClassSlash = 12,
  kClassBang = 13,
  kClassDash = 14,
  kClassOpenBracket = 15,
  kClassCloseBracket = 16,
};

// Parse errors, logged with their number.
enum ParseError {
  kErrCommentNotClosed = 1,
  kErrCdataNotClosed = 2,
  kErrPiNotClosed = 3,
  kErrStartTagWithoutName = 4,
  kErrElementNotCreated = 5,
  kErrAttributeNameExpected = 6,
  kErrAttributeWithoutEquals = 7,
  kErrAttributeValueNotClosed = 8,
  kErrAttributeValueNotQuoted = 9,
  kErrStartTagTextRunsToEnd = 10,
  kErrStartTagTextNotCreated = 11,
  kErrEndTagWithoutName = 12,
  kErrEndTagWithoutClose = 13,
  kErrEndTagMismatch = 14,
  kErrTextOutsideRoot = 15,
  kErrTextRunsToEnd = 16,
  kErrTextNotCreated = 17,
  kErrTextRunAtEnd = 20,
  kErrElementsOpenAtEnd = 21,
  kErrScanPassedEnd = 22,
  kErrTokenOutOfPlace = 23,
};

// Where nodes live. A parse allocates a node per element, attribute and
// text, and a heap call for each would cost more than the parse itself; so
// each thread carves its nodes from blocks of its own, and a block goes back
// to the heap when the last of its nodes is released, on whatever thread.
// Under AddressSanitizer a node's room is poisoned until it is handed out and
// again once it is released.
class NodeStore {
  struct Block;

 public:
  static DomNode* Allocate() {
    Block*& open = open_block_.block;
    if (open == nullptr || open->used == kNodesPerBlock) {
      Block* fresh = new (std::nothrow) Block;
      if (fresh == nullptr) return nullptr;
      KEL_XML_POISON(fresh->cells, sizeof fresh->cells);
      if (open != nullptr) Retire(open);
      open = fresh;
    }
    Cell& cell = open->cells[open->used++];
    KEL_XML_UNPOISON(&cell, sizeof cell);
    cell.block = open;
    // Default-initialised: the member initialisers clear the node field by
    // field, where value-initialising would first clear it as a whole.
    return new (cell.node) DomNode;
  }

  static void Release(DomNode* node) { Unref(Unlink(node), 1); }

  // Releases many nodes, counting them per block.
  class Batch {
   public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { Flush(); }
    void Add(DomNode* node) {
      Block* block = Unlink(node);
      if (block != block_) {
        Flush();
        block_ = block;
      }
      ++count_;
    }

   private:
    void Flush() {
      if (block_ != nullptr) Unref(block_, count_);
      block_ = nullptr;
      count_ = 0;
    }
    Block* block_ = nullptr;
    int count_ = 0;
  };

 private:
  static constexpr int kNodesPerBlock = 256;
  // Raw room for a node, constructed when handed out.
  struct Cell {
    Block* block;
    alignas(DomNode) unsigned char node[sizeof(DomNode)];
  };
  struct Block {
    // Every cell counts from the start, carved or not, and one more while a
    // thread carves from the block; retiring it gives back the uncarved
    // cells and that one.
    std::atomic<int> refs{kNodesPerBlock + 1};
    int used = 0;  // only the carving thread touches it
    Cell cells[kNodesPerBlock];
  };
  struct OpenBlock {
    Block* block = nullptr;
    ~OpenBlock() {
      if (block != nullptr) Retire(block);
    }
  };

  static Block* Unlink(DomNode* node) {
    Cell* cell = reinterpret_cast<Cell*>(reinterpret_cast<unsigned char*>(node) - offsetof(Cell, node));
    Block* block = cell->block;
    node->~DomNode();
    KEL_XML_POISON(cell, sizeof *cell);
    return block;
  }
  static void Retire(Block* block) { Unref(block, kNodesPerBlock - block->used + 1); }
  static void Unref(Block* block, int count) {
    if (block->refs.fetch_sub(count, std::memory_order_acq_rel) == count) {
      KEL_XML_UNPOISON(block->cells, sizeof block->cells);
      delete block;
    }
  }

  static thread_local OpenBlock open_block_;
};

thread_local NodeStore::OpenBlock NodeStore::open_block_;

char kDocumentName[] = "#document";
char kTextName[] = "#text";

// tokens_ over all 256 bytes, with the NUL that ends the text as a class of
// its own, so the scan loops need one lookup per byte. Filled with tokens_.
constexpr unsigned char kClassNul = 17;
unsigned char g_byte_class[256];

inline int ClassOf(char c) { return g_byte_class[static_cast<unsigned char>(c)]; }

inline bool IsWhiteSpaceClass(int cls) { return cls >= kClassLineFeed && cls <= kClassBlank; }

int Fail(int error) {
  KEL_LOG(UTILS, LEVEL_ERROR, "Xml Parser Failure, Error %03d", error);
  return -1;
}

// A child is owned when it names its holder as parent; a list entry's first
// child is a found node that belongs to another tree.
inline DomNode* OwnedFirstChild(DomNode* node) {
  DomNode* child = node->first_child;
  return child != nullptr && child->parent == node ? child : nullptr;
}

// The next node after `node` in document order within the subtree of `root`.
DomNode* NextInSubtree(DomNode* node, DomNode* root) {
  if (DomNode* child = OwnedFirstChild(node)) return child;
  while (node != root && node->next_sibling == nullptr) node = node->parent;
  return node == root ? nullptr : node->next_sibling;
}

void DeleteWithAttributes(DomNode* node, NodeStore::Batch& batch) {
  if (node->type == kDomElementNode) {
    DomNode* attribute = node->attribute;
    while (attribute != nullptr) {
      DomNode* next = attribute->attribute;
      batch.Add(attribute);
      attribute = next;
    }
  }
  batch.Add(node);
}

// Deletes the subtree of an unlinked root without recursion or a stack, so
// the depth of the tree does not matter: the nodes still to delete form one
// list through their sibling links, and each node's children are spliced in
// at the front of it before the node goes.
void DeleteSubtree(DomNode* root) {
  NodeStore::Batch batch;
  root->next_sibling = nullptr;
  DomNode* pending = root;
  while (pending != nullptr) {
    DomNode* node = pending;
    pending = node->next_sibling;
    if (DomNode* child = OwnedFirstChild(node)) {
      node->last_child->next_sibling = pending;
      pending = child;
    }
    DeleteWithAttributes(node, batch);
  }
}

// Sets the attributes of one start tag. Small elements use the linear walk of
// SetAttributeDomElement; beyond kIndexedAttributeCount names are indexed.
class AttributeSetter {
 public:
  explicit AttributeSetter(DomNode* element) : element_(element) {}

  bool Set(const char* name, const char* value) {
    if (element_->attribute_count < kIndexedAttributeCount) {
      return MakeDomTree::SetAttributeDomElement(element_, name, value);
    }
    if (index_ == nullptr) {
      index_ = std::make_unique<Index>();
      for (DomNode* a = element_->attribute; a != nullptr; a = a->attribute) {
        index_->emplace(a->name, a);
        tail_ = a;
      }
    }
    auto found = index_->find(name);
    if (found != index_->end()) {
      found->second->value = const_cast<char*>(value);
      return true;
    }
    DomNode* attribute = MakeDomTree::CreateAttributeDomDocument(element_->owner_document, name);
    if (attribute == nullptr) {
      KEL_LOG(UTILS, LEVEL_ERROR, "CreateAttributeDomDocument failed");
      return false;
    }
    attribute->value = const_cast<char*>(value);
    tail_->attribute = attribute;
    tail_ = attribute;
    ++element_->attribute_count;
    index_->emplace(attribute->name, attribute);
    return true;
  }

 private:
  DomNode* element_;
  DomNode* tail_ = nullptr;
  // Made only for the rare large element, as every start tag has a setter.
  using Index = std::unordered_map<std::string_view, DomNode*>;
  std::unique_ptr<Index> index_;
};

}  // namespace

void EmXmlParser::SetTokens() {
  std::memset(tokens_, 0, sizeof tokens_);
  tokens_[static_cast<int>('<')] = kClassLess;
  tokens_[static_cast<int>('"')] = kClassDoubleQuote;
  tokens_[static_cast<int>('\'')] = kClassSingleQuote;
  tokens_[static_cast<int>('>')] = kClassGreater;
  tokens_[static_cast<int>('=')] = kClassEquals;
  tokens_[static_cast<int>('\n')] = kClassLineFeed;
  tokens_[static_cast<int>('\t')] = kClassTab;
  tokens_[static_cast<int>('\r')] = kClassCarriageReturn;
  tokens_[static_cast<int>('\f')] = kClassFormFeed;
  tokens_[static_cast<int>(' ')] = kClassBlank;
  tokens_[static_cast<int>('?')] = kClassQuestion;
  tokens_[static_cast<int>('/')] = kClassSlash;
  tokens_[static_cast<int>('!')] = kClassBang;
  tokens_[static_cast<int>('-')] = kClassDash;
  tokens_[static_cast<int>('[')] = kClassOpenBracket;
  tokens_[static_cast<int>(']')] = kClassCloseBracket;
  for (int byte = 0; byte < 256; ++byte) {
    g_byte_class[byte] = static_cast<unsigned char>(byte < 128 ? tokens_[byte] : kClassOther);
  }
  g_byte_class[0] = kClassNul;
}

int EmXmlParser::InitializeCParser(const char* text, int length, DomParser& parser) {
  if (text == nullptr || length <= 0) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid inputs");
    return -1;
  }
  // The text is the caller's writable copy: the parse ends strings in place.
  char* writable = const_cast<char*>(text);
  parser.position = writable;
  parser.start = writable;
  parser.end = writable + length + 1;
  parser.token_length = 0;
  parser.depth = 0;
  parser.token_start = nullptr;
  parser.document = nullptr;
  // Parses may start on several threads at once.
  std::call_once(flag_, &EmXmlParser::SetTokens);
  return 0;
}

bool EmXmlParser::IsWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

namespace {

// A text run from the scan position; its first byte always belongs to it.
inline int ScanTextRun(DomParser& parser) {
  char* s = parser.position;
  char* p = s + 1;
  for (;; ++p) {
    int cls = ClassOf(*p);
    if (cls == kClassOther) continue;
    bool ends;
    switch (cls) {
      case kClassSlash:
      case kClassQuestion: ends = p[1] == '>'; break;
      case kClassDash: ends = p[1] == '-' && p[2] == '>'; break;
      case kClassCloseBracket: ends = p[1] == ']' && p[2] == '>'; break;
      default: ends = true; break;
    }
    if (ends) break;
  }
  parser.token_length = static_cast<int>(p - s);
  parser.position = p;
  return *p == '\0' ? kTokenEnd : kTokenText;
}

// Every read below looks at most one byte past a byte already known not to be
// NUL, and the text ends with a NUL, so no read leaves the buffer.

// The token of `length` bytes at the token start.
inline int TakeToken(DomParser& parser, int kind, int length) {
  parser.token_length = length;
  parser.position = parser.token_start + length;
  return kind;
}

// The tokens ScanToken leaves out of line: the end, markup opened by "<?" or
// "<!", and the bytes that open a closer or else a text run.
int ScanRareToken(DomParser& parser) {
  char* s = parser.token_start;
  switch (ClassOf(*s)) {
    case kClassNul:
      return kTokenEnd;
    case kClassLess:
      if (s[1] == '?') return TakeToken(parser, kTokenPiOpen, 2);
      if (s[2] == '-' && s[3] == '-') return TakeToken(parser, kTokenCommentOpen, 4);
      if (std::strncmp(s + 2, "[CDATA[", 7) == 0) return TakeToken(parser, kTokenCdataOpen, 9);
      // Only the '<' is consumed.
      parser.position = s + 1;
      return kTokenDeclaration;
    case kClassQuestion:
      if (s[1] == '>') return TakeToken(parser, kTokenPiClose, 2);
      break;
    case kClassDash:
      if (s[1] == '-' && s[2] == '>') return TakeToken(parser, kTokenCommentClose, 3);
      break;
    case kClassCloseBracket:
      if (s[1] == ']' && s[2] == '>') return TakeToken(parser, kTokenCdataClose, 3);
      break;
    default:
      break;
  }
  return ScanTextRun(parser);
}

// The common tokens inline, with a name or text first.
inline int ScanToken(DomParser& parser) {
  parser.token_length = 0;
  char* s = parser.position;
  parser.token_start = s;
  if (s >= parser.end) return kTokenEnd;

  switch (ClassOf(*s)) {
    case kClassOther:
      return ScanTextRun(parser);
    case kClassLineFeed:
    case kClassTab:
    case kClassCarriageReturn:
    case kClassFormFeed:
    case kClassBlank: {
      char* p = s + 1;
      while (IsWhiteSpaceClass(ClassOf(*p))) ++p;
      return TakeToken(parser, kTokenWhiteSpace, static_cast<int>(p - s));
    }
    case kClassLess:
      if (s[1] == '/') return TakeToken(parser, kTokenEndTagOpen, 2);
      if (s[1] == '?' || s[1] == '!') return ScanRareToken(parser);
      return TakeToken(parser, kTokenStartTag, 1);
    case kClassSingleQuote: return TakeToken(parser, kTokenSingleQuote, 1);
    case kClassDoubleQuote: return TakeToken(parser, kTokenDoubleQuote, 1);
    case kClassEquals: return TakeToken(parser, kTokenEquals, 1);
    case kClassGreater: return TakeToken(parser, kTokenTagClose, 1);
    case kClassSlash:
      if (s[1] != '>') return ScanTextRun(parser);
      return TakeToken(parser, kTokenEmptyTagClose, 2);
    default:
      return ScanRareToken(parser);
  }
}

inline int ScanSkippingSpaces(DomParser& parser) {
  int kind;
  do {
    kind = ScanToken(parser);
  } while (kind == kTokenWhiteSpace);
  return kind;
}

// Links a node that has no parent as the last child; callers have made sure
// the checks of InsertBeforeDomNode hold.
inline void AppendChild(DomNode* parent, DomNode* child) {
  child->parent = parent;
  child->previous_sibling = parent->last_child;
  child->next_sibling = nullptr;
  if (parent->last_child != nullptr) {
    parent->last_child->next_sibling = child;
  } else {
    parent->first_child = child;
  }
  parent->last_child = child;
  ++parent->child_count;
}

}  // namespace

int EmXmlParser::NextToken(DomParser& parser) { return ScanToken(parser); }

int EmXmlParser::NextToken2(char delimiter, DomParser& parser) {
  char* s = parser.position;
  if (s >= parser.end || *s == '\0') {
    parser.token_start = nullptr;
    parser.token_length = 0;
    return kTokenEnd;
  }
  parser.token_start = s;
  if (*s == delimiter) {
    parser.token_length = 0;
    return kTokenDeclaration;
  }
  // NUL bytes do not stop this scan; only the end of the buffer does.
  char* from = s + 1;
  char* found = nullptr;
  while (from < parser.end) {
    void* hit = std::memchr(from, delimiter, static_cast<size_t>(parser.end - from));
    if (hit == nullptr) break;
    char* q = static_cast<char*>(hit);
    if (q == s + 1 || q[-1] != '\\') {
      found = q;
      break;
    }
    from = q + 1;
  }
  if (found == nullptr) {
    parser.token_length = static_cast<int>(parser.end - s);
    parser.position = parser.end;
    return kTokenEnd;
  }
  parser.token_length = static_cast<int>(found - s);
  parser.position = found;
  for (char* p = s; p < found; ++p) {
    if (!IsWhiteSpace(*p)) return kTokenText;
  }
  return kTokenWhiteSpace;
}

int EmXmlParser::SkipSpaces(DomParser& parser) { return ScanSkippingSpaces(parser); }

bool EmXmlParser::SkipUntil(int kind, DomParser& parser) {
  for (;;) {
    int next = ScanToken(parser);
    if (next == kind) return true;
    if (next == kTokenEnd) return false;
  }
}

int EmXmlParser::ParseXmlData(DomParser& parser) {
  DomNode* document = nullptr;
  if (!MakeDomTree::CreateDocumentDomDocument(parser, document)) {
    KEL_LOG(UTILS, LEVEL_ERROR, "CreateDocumentDomDocument failed");
    return -1;
  }
  DomNode* current = document;
  int open_elements = 0;

  for (;;) {
    int kind = ScanSkippingSpaces(parser);
    switch (kind) {
      // The NUL over the '<' of skipped markup ends a text before it.
      case kTokenPiOpen:
        *parser.token_start = '\0';
        if (!SkipUntil(kTokenPiClose, parser)) return Fail(kErrPiNotClosed);
        break;
      case kTokenCommentOpen:
        *parser.token_start = '\0';
        if (!SkipUntil(kTokenCommentClose, parser)) return Fail(kErrCommentNotClosed);
        break;
      case kTokenCdataOpen:
        *parser.token_start = '\0';
        if (!SkipUntil(kTokenCdataClose, parser)) return Fail(kErrCdataNotClosed);
        break;

      case kTokenStartTag: {
        ++parser.depth;
        *parser.token_start = '\0';
        if (ScanToken(parser) != kTokenText) return Fail(kErrStartTagWithoutName);
        char* name = parser.token_start;
        int name_length = parser.token_length;
        int next = ScanSkippingSpaces(parser);
        name[name_length] = '\0';
        DomNode* element = MakeDomTree::CreateElementDomDocument(document, name);
        if (element == nullptr) return Fail(kErrElementNotCreated);
        AppendChild(current, element);
        AttributeSetter attributes(element);
        while (next != kTokenTagClose && next != kTokenEmptyTagClose) {
          if (next != kTokenText) return Fail(kErrAttributeNameExpected);
          char* attribute_name = parser.token_start;
          int attribute_length = parser.token_length;
          if (ScanSkippingSpaces(parser) != kTokenEquals) return Fail(kErrAttributeWithoutEquals);
          attribute_name[attribute_length] = '\0';
          int quote = ScanSkippingSpaces(parser);
          if (quote != kTokenSingleQuote && quote != kTokenDoubleQuote) {
            return Fail(kErrAttributeValueNotQuoted);
          }
          if (NextToken2(quote == kTokenSingleQuote ? '\'' : '"', parser) == kTokenEnd) {
            return Fail(kErrAttributeValueNotClosed);
          }
          char* value = parser.token_start;
          if (ScanToken(parser) != quote) return Fail(kErrAttributeValueNotClosed);
          *parser.token_start = '\0';
          if (!attributes.Set(attribute_name, value)) return Fail(kErrElementNotCreated);
          next = ScanSkippingSpaces(parser);
        }
        if (next == kTokenEmptyTagClose) {
          --parser.depth;
          break;
        }
        int text = NextToken2('<', parser);
        if (text == kTokenEnd) return Fail(kErrStartTagTextRunsToEnd);
        if (text == kTokenText) {
          DomNode* node = MakeDomTree::CreateTextNodeDomDocument(document, parser.token_start);
          if (node == nullptr) return Fail(kErrStartTagTextNotCreated);
          AppendChild(element, node);
        }
        current = element;
        ++open_elements;
        break;
      }

      case kTokenEndTagOpen: {
        *parser.token_start = '\0';
        if (ScanSkippingSpaces(parser) != kTokenText) return Fail(kErrEndTagWithoutName);
        char* name = parser.token_start;
        int name_length = parser.token_length;
        if (ScanSkippingSpaces(parser) != kTokenTagClose) return Fail(kErrEndTagWithoutClose);
        --parser.depth;
        name[name_length] = '\0';
        // With no element open the current node is the document, which no
        // end tag may close.
        if (open_elements == 0 || current->name == nullptr || std::memcmp(current->name, name, name_length) != 0 ||
            current->name[name_length] != '\0') {
          return Fail(kErrEndTagMismatch);
        }
        --open_elements;
        current = current->parent;
        break;
      }

      case kTokenText: {
        if (parser.depth == 0) return Fail(kErrTextOutsideRoot);
        parser.position = parser.token_start;
        if (NextToken2('<', parser) == kTokenEnd) return Fail(kErrTextRunsToEnd);
        if (parser.token_length > 0) {
          DomNode* node = MakeDomTree::CreateTextNodeDomDocument(document, parser.token_start);
          if (node == nullptr) return Fail(kErrTextNotCreated);
          AppendChild(current, node);
        }
        break;
      }

      case kTokenEnd:
        if (parser.position == parser.end - 1) {
          if (parser.token_length > 0) return Fail(kErrTextRunAtEnd);
          if (open_elements > 0) return Fail(kErrElementsOpenAtEnd);
          return 0;
        }
        if (parser.position >= parser.end) return Fail(kErrScanPassedEnd);
        // A NUL inside the text: step over it.
        ++parser.position;
        break;

      default:
        return Fail(kErrTokenOutOfPlace);
    }
  }
}

DomNode* MakeDomTree::AllocateANode(DomParser* parser) {
  DomNode* node = NodeStore::Allocate();
  if (node != nullptr) node->parser = parser;
  return node;
}

bool MakeDomTree::CreateDocumentDomDocument(DomParser& parser, DomNode*& out) {
  DomNode* node = AllocateANode(&parser);
  if (node == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "AllocateANode failed");
    return false;
  }
  node->name = kDocumentName;
  node->type = kDomDocumentNode;
  node->owner_document = node;
  if (parser.document == nullptr) parser.document = node;
  out = node;
  return true;
}

namespace {

DomNode* CreateOwnedNode(DomNode* document, int type, char* name) {
  if (document == nullptr || name == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid inputs");
    return nullptr;
  }
  DomNode* node = MakeDomTree::AllocateANode(document->parser);
  if (node == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "AllocateANode failed");
    return nullptr;
  }
  node->type = type;
  node->name = name;
  node->owner_document = document;
  return node;
}

}  // namespace

DomNode* MakeDomTree::CreateElementDomDocument(DomNode* document, char* name) {
  return CreateOwnedNode(document, kDomElementNode, name);
}

DomNode* MakeDomTree::CreateTextNodeDomDocument(DomNode* document, char* text) {
  if (text == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid inputs");
    return nullptr;
  }
  DomNode* node = CreateOwnedNode(document, kDomTextNode, kTextName);
  if (node != nullptr) node->value = text;
  return node;
}

DomNode* MakeDomTree::CreateAttributeDomDocument(DomNode* document, const char* name) {
  // The tree never writes through its strings.
  return CreateOwnedNode(document, kDomAttributeNode, const_cast<char*>(name));
}

bool MakeDomTree::SetAttributeDomElement(DomNode* element, const char* name, const char* value) {
  if (element == nullptr || name == nullptr || value == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid inputs");
    return false;
  }
  DomNode* last = nullptr;
  for (DomNode* a = element->attribute; a != nullptr; a = a->attribute) {
    if (std::strcmp(a->name, name) == 0) {
      a->value = const_cast<char*>(value);
      return true;
    }
    last = a;
  }
  DomNode* attribute = CreateAttributeDomDocument(element->owner_document, name);
  if (attribute == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "CreateAttributeDomDocument failed");
    return false;
  }
  attribute->value = const_cast<char*>(value);
  if (last == nullptr) {
    element->attribute = attribute;
  } else {
    last->attribute = attribute;
  }
  ++element->attribute_count;
  return true;
}

DomNode* MakeDomTree::InsertBeforeDomNode(DomNode* parent, DomNode* child, DomNode* before) {
  if (parent == nullptr || child == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid inputs");
    return nullptr;
  }
  if (child->owner_document == nullptr || child->owner_document != parent->owner_document) return nullptr;
  if (before != nullptr && (before->parent != parent || before == child)) return nullptr;
  // A node may not become its own descendant; a node without children cannot
  // be an ancestor of anything but itself.
  if (child == parent) return nullptr;
  if (child->first_child != nullptr) {
    for (DomNode* up = parent->parent; up != nullptr; up = up->parent) {
      if (up == child) return nullptr;
    }
  }
  if (child->parent != nullptr) RemoveChildDomNode(child, child->parent);

  if (before == nullptr) {
    AppendChild(parent, child);
    return child;
  }
  child->parent = parent;
  child->previous_sibling = before->previous_sibling;
  child->next_sibling = before;
  if (before->previous_sibling != nullptr) {
    before->previous_sibling->next_sibling = child;
  } else {
    parent->first_child = child;
  }
  before->previous_sibling = child;
  ++parent->child_count;
  return child;
}

DomNode* MakeDomTree::RemoveChildDomNode(DomNode* child, DomNode* parent) {
  if (child == nullptr || parent == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid input values");
    return nullptr;
  }
  if (child->parent != parent) return nullptr;
  if (child->previous_sibling != nullptr) {
    child->previous_sibling->next_sibling = child->next_sibling;
  } else {
    parent->first_child = child->next_sibling;
  }
  if (child->next_sibling != nullptr) {
    child->next_sibling->previous_sibling = child->previous_sibling;
  } else {
    parent->last_child = child->previous_sibling;
  }
  --parent->child_count;
  child->parent = nullptr;
  child->previous_sibling = nullptr;
  child->next_sibling = nullptr;
  return child;
}

DomNode* MakeDomTree::GetFirstChildDomNode(DomNode* node) {
  if (node == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid inputs");
    return nullptr;
  }
  return node->first_child;
}

DomNode* MakeDomTree::GetFirstChildDomDocument(DomNode* node) { return GetFirstChildDomNode(node); }

DomNode* MakeDomTree::GetElementsByTagNameDomDocument(DomNode* node, const std::string& name) {
  if (node == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid inputs");
    return nullptr;
  }
  DomNode* list = AllocateANode(node->parser);
  if (list == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "AllocateANode failed");
    return nullptr;
  }
  list->type = kDomNodeListEntry;
  list->owner_document = node->owner_document;
  bool every = name == "*";
  for (DomNode* n = NextInSubtree(node, node); n != nullptr; n = NextInSubtree(n, node)) {
    if (!every && (n->type != kDomElementNode || n->name == nullptr || name != n->name)) continue;
    DomNode* entry = AllocateANode(node->parser);
    if (entry == nullptr) {
      KEL_LOG(UTILS, LEVEL_ERROR, "AllocateANode failed");
      FreeDomNodeRecursively(list);
      return nullptr;
    }
    entry->type = kDomNodeListEntry;
    entry->owner_document = node->owner_document;
    entry->first_child = n;
    entry->last_child = n;
    entry->child_count = 1;
    AppendChild(list, entry);
  }
  return list;
}

int MakeDomTree::ClearDomNode(DomNode* node) {
  if (node == nullptr) return kDomInvalidInput;
  NodeStore::Release(node);
  return 0;
}

void MakeDomTree::FreeDomNode(DomNode* node) {
  if (node == nullptr || node->owner_document == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid inputs");
    return;
  }
  if (node->parent != nullptr) RemoveChildDomNode(node, node->parent);
  if (node->type == kDomElementNode) {
    DomNode* attribute = node->attribute;
    while (attribute != nullptr) {
      DomNode* next = attribute->attribute;
      if (ClearDomNode(attribute) != 0) KEL_LOG(UTILS, LEVEL_INFO, "Clear Dom Node failed.");
      attribute = next;
    }
  }
  ClearDomNode(node);
}

void MakeDomTree::FreeDomNodeRecursively(DomNode* node) {
  if (node == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid input");
    return;
  }
  if (node->parent != nullptr) RemoveChildDomNode(node, node->parent);
  bool has_owner = node->owner_document != nullptr;
  bool has_parser = node->parser != nullptr;
  DeleteSubtree(node);
  if (!has_owner) {
    KEL_LOG(UTILS, LEVEL_VERBOSE, "Owner document is NULL");
  } else if (!has_parser) {
    KEL_LOG(UTILS, LEVEL_VERBOSE, "DomParser is NULL");
  }
}

int MakeDomTree::FreeDomDocument(DomNode* node) {
  if (node == nullptr) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Invalid input");
    return kDomInvalidInput;
  }
  if (node->type != kDomDocumentNode) {
    KEL_LOG(UTILS, LEVEL_ERROR, "Not DOCUMENT Type");
    return 1;
  }
  FreeDomNodeRecursively(node);
  return 0;
}

}  // namespace utils
}  // namespace kel_upnp
