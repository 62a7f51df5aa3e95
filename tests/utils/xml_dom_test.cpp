/*
 * Checks the XML tokenizer, the parser built on it and the functions that link, search and free
 * the node tree. A DomParser walks a writable text that the caller owns, and parsing writes
 * terminators into that text so that nodes can point into it; the text must therefore outlive the
 * tree. The tree tests build nodes by hand under one document, which the fixture frees at the end,
 * while nodes outside that tree are freed by the test that holds them.
 */
#include "utils/xml_dom.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace kel_upnp::utils;
using kel_test::LogCapture;

namespace {

// A tokenizer over its own writable copy of a text.
class Tokenizer {
 public:
  // The parser keeps pointers into the text, so the text is moved into the member first and the
  // parser is set up on that copy.
  explicit Tokenizer(std::string text) : text_(std::move(text)) {
    EXPECT_EQ(0, EmXmlParser::InitializeCParser(text_.data(), static_cast<int>(text_.size()), parser_));
  }
  DomParser& parser() { return parser_; }
  // Distance of the read position from the start of the text, which also serves to locate a
  // failure.
  long Offset() const { return parser_.position - parser_.start; }

 private:
  std::string text_;
  DomParser parser_;
};

struct TokenCase {
  const char* text;
  std::vector<std::pair<int, int>> tokens;  // kind, length
  int end_length;                           // token length at the end
};

TEST(XmlTokenizerTest, TokenKinds) {
  // Each pair is a kind and a length. In "</x/>\"" the opening "</" is one token of kind 10 and
  // length 2, the name is kind 8, "/>" is kind 12 and length 2, and the quote is kind 6. Unlike
  // '/' or '-', the characters '!' and '[' end a run on their own: "x!y[z=" splits into "x", "!y",
  // "[z" and "=".
  const TokenCase cases[] = {
      {"<a b='c'>", {{9, 1}, {8, 1}, {13, 1}, {8, 1}, {7, 1}, {5, 1}, {8, 1}, {5, 1}, {11, 1}}, 0},
      {"</x/>\"", {{10, 2}, {8, 1}, {12, 2}, {6, 1}}, 0},
      {"<?p?>", {{1, 2}, {8, 1}, {2, 2}}, 0},
      {"<!--x-->", {{3, 4}, {8, 1}, {4, 3}}, 0},
      {"<![CDATA[y]]>", {{14, 9}, {8, 1}, {15, 3}}, 0},
      // "<!" of anything else consumes only the '<'.
      {"<!D>", {{0, 0}, {8, 2}, {11, 1}}, 0},
      {"<![CDAT>", {{0, 0}, {8, 1}, {8, 5}, {11, 1}}, 0},
      // '/', '-', '?' and ']' end a run only where they begin their token.
      {"a/b-c?d]e-->x]]>y->", {{8, 9}, {4, 3}, {8, 1}, {15, 3}, {8, 2}, {11, 1}}, 0},
      {"x!y[z=", {{8, 1}, {8, 2}, {8, 2}, {7, 1}}, 0},
      // Vertical tab is not white space; bytes above 127 are text.
      {" \t\r\n\f\vx>", {{13, 5}, {8, 2}, {11, 1}}, 0},
      {"\xC3\xA9<", {{8, 2}, {9, 1}}, 0},
      // A run that reaches the end is no text token.
      {"<a>abc", {{9, 1}, {8, 1}, {11, 1}}, 3},
      {"-", {}, 1},
  };
  for (const TokenCase& c : cases) {
    Tokenizer t(c.text);
    for (const auto& expected : c.tokens) {
      int kind = EmXmlParser::NextToken(t.parser());
      EXPECT_EQ(expected.first, kind) << c.text << " at " << t.Offset();
      EXPECT_EQ(expected.second, t.parser().token_length) << c.text << " at " << t.Offset();
    }
    EXPECT_EQ(-1, EmXmlParser::NextToken(t.parser())) << c.text;
    // The length is set even at the end: for "<a>abc" it is 3, the size of the run that was cut
    // off.
    EXPECT_EQ(c.end_length, t.parser().token_length) << c.text;
    // The end is sticky.
    EXPECT_EQ(-1, EmXmlParser::NextToken(t.parser())) << c.text;
  }
}

struct RawCase {
  std::string text;
  char delimiter;
  int kind;
  int length;
};

TEST(XmlTokenizerTest, RawTextUpToADelimiter) {
  // In "a\\<b<" the backslash at index 1 hides the '<' at index 2, so the token runs to index 4.
  // In "\\<x<" the '<' is the second byte and still ends the token, at length 1. Blanks alone give
  // kind 13, nothing before the delimiter gives kind 0, and a text without a visible delimiter
  // gives -1.
  const RawCase cases[] = {
      {"abc<", '<', 8, 3},
      {"<", '<', 0, 0},
      {"  \t<", '<', 13, 3},
      // A backslash hides the delimiter after it, except as the second byte.
      {"\\<x<", '<', 8, 1},
      {"a\\<b<", '<', 8, 4},
      {"a\\'b'", '\'', 8, 4},
      {"a\"b'", '\'', 8, 3},
      // NUL bytes do not stop the scan.
      {std::string("a\0b<", 4), '<', 8, 3},
      {"abc", '<', -1, -1},
      {"a\\<", '<', -1, -1},
  };
  for (const RawCase& c : cases) {
    Tokenizer t(c.text);
    EXPECT_EQ(c.kind, EmXmlParser::NextToken2(c.delimiter, t.parser())) << c.text;
    // Without a delimiter there is no token, so length and position are not checked.
    if (c.kind == -1) continue;
    EXPECT_EQ(c.length, t.parser().token_length) << c.text;
    EXPECT_EQ(c.length, t.Offset()) << c.text << ": the position stays on the delimiter";
    EXPECT_EQ(t.parser().start, t.parser().token_start);
  }
  Tokenizer at_end("x");
  // Moves the parser to the end of its text, so the next call has nothing left to scan.
  EmXmlParser::NextToken(at_end.parser());
  EXPECT_EQ(-1, EmXmlParser::NextToken2('<', at_end.parser()));
  EXPECT_EQ(nullptr, at_end.parser().token_start);
}

TEST(XmlTokenizerTest, InvalidInputs) {
  LogCapture capture;
  DomParser parser;
  char text[] = "<a/>";
  EXPECT_EQ(-1, EmXmlParser::InitializeCParser(nullptr, 4, parser));
  EXPECT_EQ(-1, EmXmlParser::InitializeCParser(text, 0, parser));
  EXPECT_TRUE(capture.Contains("Invalid inputs"));
  EXPECT_TRUE(EmXmlParser::IsWhiteSpace('\f'));
  // Vertical tab is not white space in XML, although the string helpers trim it.
  EXPECT_FALSE(EmXmlParser::IsWhiteSpace('\v'));
}

TEST(XmlTokenizerTest, ParseWritesNulsThatEndEachString) {
  std::string text = "<a x='1'>t</a>";
  DomParser parser;
  ASSERT_EQ(0, EmXmlParser::InitializeCParser(text.data(), static_cast<int>(text.size()), parser));
  ASSERT_EQ(0, EmXmlParser::ParseXmlData(parser));
  // The NULs replace the byte after each name or value, such as the blank after "a" and the
  // closing quote after "1", and also both '<' signs. The explicit length is needed because the
  // expected string begins with a NUL.
  EXPECT_EQ(std::string("\0a\0x\0'1\0>t\0/a\0", 14), text);
  DomNode* a = parser.document->first_child;
  // Compares addresses, not text: the name is not a copy but points into the buffer.
  EXPECT_EQ(text.data() + 1, a->name);
  EXPECT_STREQ("1", a->attribute->value);
  EXPECT_EQ(0, MakeDomTree::FreeDomDocument(parser.document));
}

// A document with elements named from a fixed buffer, built by hand.
class DomTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeDomTree::CreateDocumentDomDocument(parser, document)); }
  void TearDown() override {
    if (document != nullptr) {
      EXPECT_EQ(0, MakeDomTree::FreeDomDocument(document));
    }
  }
  // A new element has no parent. Until it is inserted, freeing the document does not reach it, and
  // the test must free it itself.
  DomNode* Element(const char* name) {
    return MakeDomTree::CreateElementDomDocument(document, const_cast<char*>(name));
  }
  // Walks the children forwards and checks the reverse links on the way: previous sibling, parent,
  // last child and count must all agree. The joined names show the order.
  static std::string Children(DomNode* parent) {
    std::string names;
    int count = 0;
    DomNode* previous = nullptr;
    for (DomNode* c = parent->first_child; c != nullptr; c = c->next_sibling) {
      EXPECT_EQ(previous, c->previous_sibling);
      EXPECT_EQ(parent, c->parent);
      names += c->name;
      previous = c;
      ++count;
    }
    EXPECT_EQ(previous, parent->last_child);
    EXPECT_EQ(count, parent->child_count);
    return names;
  }

  DomParser parser;
  DomNode* document = nullptr;
};

TEST_F(DomTreeTest, DocumentNode) {
  EXPECT_STREQ("#document", document->name);
  EXPECT_EQ(kDomDocumentNode, document->type);
  EXPECT_EQ(document, document->owner_document);
  EXPECT_EQ(document, parser.document);
  EXPECT_EQ(&parser, document->parser);
  // A second document does not replace the parser's first.
  DomNode* second = nullptr;
  // The second document is not reachable through the parser, so it has to be freed through its own
  // pointer.
  ASSERT_TRUE(MakeDomTree::CreateDocumentDomDocument(parser, second));
  EXPECT_EQ(document, parser.document);
  EXPECT_EQ(0, MakeDomTree::FreeDomDocument(second));
}

TEST_F(DomTreeTest, InsertAndRemoveKeepTheLinksConsistent) {
  DomNode* root = Element("r");
  DomNode *a = Element("a"), *b = Element("b"), *c = Element("c");
  ASSERT_EQ(root, MakeDomTree::InsertBeforeDomNode(document, root, nullptr));
  ASSERT_EQ(a, MakeDomTree::InsertBeforeDomNode(root, a, nullptr));
  ASSERT_EQ(c, MakeDomTree::InsertBeforeDomNode(root, c, nullptr));
  // The third argument names the child to insert before; null appends. Putting b before c turns
  // "ac" into "abc".
  ASSERT_EQ(b, MakeDomTree::InsertBeforeDomNode(root, b, c));
  EXPECT_EQ("abc", Children(root));
  // Moving a node takes it out of its present place first.
  ASSERT_EQ(c, MakeDomTree::InsertBeforeDomNode(root, c, a));
  EXPECT_EQ("cab", Children(root));
  // A move to another parent must update both: root loses a and b gains it.
  ASSERT_EQ(a, MakeDomTree::InsertBeforeDomNode(b, a, nullptr));
  EXPECT_EQ("cb", Children(root));
  EXPECT_EQ("a", Children(b));

  // Refusals leave everything in place.
  EXPECT_EQ(nullptr, MakeDomTree::InsertBeforeDomNode(root, c, a));  // a is not a child of root
  EXPECT_EQ(nullptr, MakeDomTree::InsertBeforeDomNode(root, c, c));
  // Accepting this would make root a descendant of itself, and a walk of the tree would never end.
  EXPECT_EQ(nullptr, MakeDomTree::InsertBeforeDomNode(a, root, nullptr));  // a lies below root
  EXPECT_EQ(nullptr, MakeDomTree::InsertBeforeDomNode(b, b, nullptr));
  DomParser other_parser;
  DomNode* other = nullptr;
  ASSERT_TRUE(MakeDomTree::CreateDocumentDomDocument(other_parser, other));
  // A node stays with the document that created it.
  EXPECT_EQ(nullptr, MakeDomTree::InsertBeforeDomNode(other, c, nullptr));
  EXPECT_EQ("cb", Children(root));
  EXPECT_EQ(0, MakeDomTree::FreeDomDocument(other));

  EXPECT_EQ(nullptr, MakeDomTree::RemoveChildDomNode(a, root));
  // The removed node is unlinked but not freed, and it now belongs to the caller.
  EXPECT_EQ(c, MakeDomTree::RemoveChildDomNode(c, root));
  EXPECT_EQ("b", Children(root));
  EXPECT_EQ(nullptr, c->parent);
  MakeDomTree::FreeDomNode(c);

  // Freeing a subtree unlinks it and leaves the rest.
  MakeDomTree::FreeDomNodeRecursively(b);
  EXPECT_EQ("", Children(root));
  EXPECT_EQ("r", Children(document));
}

TEST_F(DomTreeTest, SetAttributeReplacesARepeatedName) {
  DomNode* e = Element("e");
  ASSERT_TRUE(MakeDomTree::SetAttributeDomElement(e, "x", "1"));
  ASSERT_TRUE(MakeDomTree::SetAttributeDomElement(e, "y", "2"));
  // A repeated name changes the value in place: the count stays 2 and "x" stays first. Attributes
  // form a chain through their own attribute field, which ends in null.
  ASSERT_TRUE(MakeDomTree::SetAttributeDomElement(e, "x", "3"));
  EXPECT_EQ(2, e->attribute_count);
  EXPECT_STREQ("x", e->attribute->name);
  EXPECT_STREQ("3", e->attribute->value);
  EXPECT_EQ(kDomAttributeNode, e->attribute->type);
  EXPECT_STREQ("y", e->attribute->attribute->name);
  EXPECT_EQ(nullptr, e->attribute->attribute->attribute);
  LogCapture capture;
  EXPECT_FALSE(MakeDomTree::SetAttributeDomElement(nullptr, "x", "1"));
  EXPECT_TRUE(capture.Contains("Invalid inputs"));
  // Attributes are freed with their element.
  MakeDomTree::FreeDomNode(e);
}

TEST_F(DomTreeTest, ElementsByTagNameReferToTheTree) {
  DomNode *r = Element("r"), *a = Element("a"), *b1 = Element("b"), *b2 = Element("b");
  char text[] = "t";
  DomNode* t = MakeDomTree::CreateTextNodeDomDocument(document, text);
  ASSERT_NE(nullptr, t);
  EXPECT_STREQ("#text", t->name);
  MakeDomTree::InsertBeforeDomNode(document, r, nullptr);
  MakeDomTree::InsertBeforeDomNode(r, a, nullptr);
  MakeDomTree::InsertBeforeDomNode(a, b1, nullptr);
  MakeDomTree::InsertBeforeDomNode(r, t, nullptr);
  MakeDomTree::InsertBeforeDomNode(r, b2, nullptr);

  // A result is a list node whose entries each hold one match in first_child. That link only
  // refers to the tree, so freeing the list must leave the matches alone.
  auto found = [](DomNode* list) {
    std::vector<DomNode*> nodes;
    EXPECT_EQ(kDomNodeListEntry, list->type);
    for (DomNode* entry = list->first_child; entry != nullptr; entry = entry->next_sibling) {
      EXPECT_EQ(kDomNodeListEntry, entry->type);
      nodes.push_back(entry->first_child);
    }
    EXPECT_EQ(static_cast<int>(nodes.size()), list->child_count);
    return nodes;
  };
  DomNode* list = MakeDomTree::GetElementsByTagNameDomDocument(document, "b");
  // Matches come in document order: b1 lies inside a, which stands before b2.
  EXPECT_EQ((std::vector<DomNode*>{b1, b2}), found(list));
  MakeDomTree::FreeDomNodeRecursively(list);
  list = MakeDomTree::GetElementsByTagNameDomDocument(document, "*");
  // The star matches text nodes as well as elements, but not the node where the search starts.
  EXPECT_EQ((std::vector<DomNode*>{r, a, b1, t, b2}), found(list));
  MakeDomTree::FreeDomNodeRecursively(list);
  list = MakeDomTree::GetElementsByTagNameDomDocument(a, "*");
  EXPECT_EQ((std::vector<DomNode*>{b1}), found(list));
  MakeDomTree::FreeDomNodeRecursively(list);
  // The tree is intact; TearDown frees it.
  EXPECT_EQ("rab#textb", [&] {
    std::string names;
    for (DomNode* n : {r, a, b1, t, b2}) names += n->name;
    return names;
  }());
  EXPECT_EQ("a#textb", Children(r));
}

TEST_F(DomTreeTest, FreeingChecksItsInput) {
  LogCapture capture;
  EXPECT_EQ(kDomInvalidInput, MakeDomTree::ClearDomNode(nullptr));
  EXPECT_EQ(kDomInvalidInput, MakeDomTree::FreeDomDocument(nullptr));
  EXPECT_TRUE(capture.Contains("Invalid input"));
  DomNode* e = Element("e");
  // Only a document node is accepted. The refused element is left untouched, so it still has to be
  // freed on its own.
  EXPECT_NE(0, MakeDomTree::FreeDomDocument(e));
  EXPECT_TRUE(capture.Contains("Not DOCUMENT Type"));
  MakeDomTree::FreeDomNode(e);

  EXPECT_EQ(nullptr, MakeDomTree::CreateElementDomDocument(nullptr, const_cast<char*>("x")));
  EXPECT_EQ(nullptr, MakeDomTree::CreateTextNodeDomDocument(document, nullptr));
  EXPECT_EQ(nullptr, MakeDomTree::GetFirstChildDomNode(nullptr));
  EXPECT_EQ(nullptr, MakeDomTree::GetFirstChildDomDocument(nullptr));
  EXPECT_EQ(nullptr, MakeDomTree::InsertBeforeDomNode(nullptr, document, nullptr));
  EXPECT_EQ(nullptr, MakeDomTree::RemoveChildDomNode(nullptr, document));
  EXPECT_TRUE(capture.Contains("Invalid input values"));

  // A node of no document is refused by FreeDomNode and freed, with a
  // note, by FreeDomNodeRecursively.
  DomNode* orphan = MakeDomTree::AllocateANode(nullptr);
  MakeDomTree::FreeDomNode(orphan);
  MakeDomTree::FreeDomNodeRecursively(orphan);
  EXPECT_TRUE(capture.Contains("Owner document is NULL"));
}

}  // namespace
