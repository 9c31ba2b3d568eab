// The document tree built from an XML text: its nodes and ids, the texts
// that are refused whole, the values with their references decoded, where
// an id lies, and the kernel copies of argument buffers.
#include "krnl0lib/dataservices/apiargumentbuffers.h"
#include "krnl0lib/dataservices/xmldocumenttable.h"
#include "krnl0lib/dataservices/xmlentities.h"
#include "krnl0lib/dataservices/xmllimits.h"
#include "krnl0lib/dataservices/xmlreader.h"

#include "machine/machine.h"
#include "nt/system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace QXC {
namespace {

// One line per node, indented by depth: kind, id, name and the decoded value.
void dump(const XmlObject* node, int depth, std::string* out) {
  const std::string indent(size_t(depth) * 2, ' ');
  // Attributes have no case here, as they are written from their element's list; a node of an
  // unexpected kind shows as "?" and fails the comparison.
  switch (node->getType()) {
    case kXmlDocument:
    case kXmlElement: {
      // The document is read through the element type too, since it keeps its children in the same
      // lists.
      auto* e = static_cast<const XmlElement*>(node);
      *out += indent + (node->getType() == kXmlDocument ? "D" : "E") + std::to_string(node->id) + " " +
              node->name.c_str() + "\n";
      for (const XmlAttribute* a : e->attributes) {
        *out += indent + "  A" + std::to_string(a->id) + " " + a->name.c_str() + "=" + a->stringValue().c_str() + "\n";
      }
      for (const XmlObject* c : e->children) dump(c, depth + 1, out);
      break;
    }
    case kXmlText:
      *out += indent + "T" + std::to_string(node->id) + " '" + static_cast<const XmlContent*>(node)->stringValue().c_str() +
              "'\n";
      break;
    default:
      *out += indent + "?\n";
  }
}

// The result of one read. Both members may be null: a text without markup gives neither a document
// nor a reason.
struct Read {
  std::unique_ptr<XmlFile> document;
  XmlReadFailure failure;
};

// Parses a private copy of text, with firstId as the id of its first byte. The copy and the buffer
// end with this call while the tree is used afterwards, so the nodes must hold their own strings.
Read read(const std::string& text, int32_t firstId = 0) {
  std::string copy = text;
  Buffer buffer(copy.data(), int(copy.size()), int(copy.size()));
  XmlReader reader(&buffer, firstId);
  Read r;
  // The reader hands over a raw pointer, which the caller owns from here on.
  r.document.reset(reader.read(&r.failure));
  return r;
}

// The dump of a text's tree, or an empty string when the text is refused.
std::string tree(const std::string& text) {
  Read r = read(text);
  std::string out;
  if (r.document) dump(r.document.get(), 0, &out);
  return out;
}

TEST(XmlDocument, NodesCarryTheirByteOffsetsAsIds) {
  // The "a" before the first "<" gives no node but still counts: r is byte 2 and x byte 4. A value
  // without quotes is accepted.
  EXPECT_EQ(tree("a<r x=1/>"), "D0 \n  E2 r\n    A4 x=1\n");
  // The CR, LF and tab take bytes 5 to 7, so item starts at 9, its attribute at 14 and its text at
  // 34. Blank runs between tags give no nodes. The CDATA text has the id of its first byte after
  // the opening marker, 62, and its &lt; stays undecoded, while &amp;lt; in the attribute is
  // decoded once, to &lt;.
  EXPECT_EQ(tree("<cfg>\r\n\t<item name='a &amp;lt; b'>one &#65;</item>\n  <![CDATA[&lt;raw>]]>\n"
                 "  <e/>\n</cfg>"),
            "D0 \n"
            "  E1 cfg\n"
            "    E9 item\n"
            "      A14 name=a &lt; b\n"
            "      T34 'one A'\n"
            "    T62 '&lt;raw>'\n"
            "    E77 e\n");
  // Ids of a later document start at its first id.
  Read later = read("<a b='c'/>", 100);
  ASSERT_TRUE(later.document);
  EXPECT_EQ(later.document->id, 100);
  // b is byte 3 of the text, so its id is 100 + 3.
  EXPECT_EQ(static_cast<XmlElement*>(later.document->children[0])->attributes[0]->id, 103);
}

TEST(XmlDocument, AVisitorWalksDepthFirstAndMaySkipANode) {
  Read r = read("<a x='1'><b y='2'><c/></b><d/></a>");
  ASSERT_TRUE(r.document);
  // Returning false from visit() skips what lies below a node but not its siblings: after b, its
  // attribute y and child c are left out and d still comes. An element is visited before its
  // attributes, and these before its children.
  struct Names : XmlVisitor {
    std::string seen;
    bool visit(XmlObject* node, void*) override {
      // The document's name is empty, so a "#" marks its visit.
      seen += node->getType() == kXmlDocument ? std::string("#") : std::string(node->name.c_str());
      return !(node->name == "b");
    }
  } names;
  r.document->accept(&names, nullptr);
  EXPECT_EQ(names.seen, "#axbd");
}

// A text gives its whole tree or none: malformed or oversized texts are not
// partly loaded.
TEST(XmlDocument, MalformedOrOversizedTextsGiveNoDocument) {
  // One element more than the bound, because of the <=; deepEnough below nests exactly
  // kMaxXmlDepth. The pair pins the bound from both sides, as the oversized and largest cases do
  // for attributes and texts.
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i <= kMaxXmlDepth; ++i) s += "<e>";
    for (int i = 0; i <= kMaxXmlDepth; ++i) s += "</e>";
    return s;
  }();
  const std::string deepEnough = [] {
    std::string s;
    for (int i = 0; i < kMaxXmlDepth; ++i) s += "<e>";
    for (int i = 0; i < kMaxXmlDepth; ++i) s += "</e>";
    return s;
  }();
  struct Case {
    const char* what;
    std::string text;
    const char* reason;  // null: a document
  } cases[] = {
      {"stray end tag at top level", "<a/></b><c/>", "has an end tag without its start tag"},
      {"end tag of another element", "<a><b></a></b>", "has an end tag that does not match"},
      {"element never closed", "<a><b/>", "has an element without its end tag"},
      {"attribute without value", "<a x></a>", "has malformed markup"},
      {"cut-off comment", "<a/><!-- x", "has malformed markup"},
      {"non-ASCII element name", "<a\xC3\xA9/>", "has malformed markup"},
      // Either would share its id with the node after it.
      {"nameless element", "<a><=1></></a>", "has an element without a name"},
      {"nameless attribute", "<a =1/>", "has an attribute without a name"},
      {"too deep", deep, "is nested too deeply"},
      {"as deep as allowed", deepEnough, nullptr},
      {"oversized attribute value", "<a v='" + std::string(kMaxXmlAttributeBytes + 1, 'v') + "'/>",
       "has an oversized attribute"},
      {"largest attribute value", "<a v='" + std::string(kMaxXmlAttributeBytes, 'v') + "'/>", nullptr},
      {"oversized attribute name", "<a " + std::string(kMaxXmlAttributeBytes + 1, 'n') + "='1'/>",
       "has an oversized attribute"},
      {"oversized text", "<a>" + std::string(kMaxXmlCharacterBytes + 1, 't') + "</a>", "has an oversized text"},
      {"largest text", "<a>" + std::string(kMaxXmlCharacterBytes, 't') + "</a>", nullptr},
      {"no markup", "plain", nullptr},
  };
  for (const Case& c : cases) {
    Read r = read(c.text);
    // A null reason asks just that no fault is told, and not that a document came back: "plain"
    // gives neither.
    if (c.reason == nullptr) {
      EXPECT_EQ(r.failure.reason, nullptr) << c.what;
      continue;
    }
    EXPECT_FALSE(r.document) << c.what;
    ASSERT_NE(r.failure.reason, nullptr) << c.what;
    EXPECT_STREQ(r.failure.reason, c.reason) << c.what;
  }
  // A text without "<" has no document, and no fault to tell.
  EXPECT_FALSE(read("plain").document);
}

TEST(XmlDocument, ATextPastTheSizeBoundIsNotParsed) {
  // The bound is checked on the length alone: the bytes are never read.
  Buffer buffer(nullptr, kMaxXmlTextBytes + 1, kMaxXmlTextBytes + 1);
  XmlReader reader(&buffer, 0);
  XmlReadFailure failure;
  EXPECT_EQ(reader.read(&failure), nullptr);
  EXPECT_STREQ(failure.reason, "is too large");
  XmlDocumentTable table;
  EXPECT_EQ(table.load(_string<char>("C:/big.xml"), &buffer, &failure), nullptr);
  EXPECT_STREQ(failure.reason, "is too large");
  // A refused load must leave no entry behind, or later ids would be looked up in a document that
  // does not exist.
  EXPECT_TRUE(table.documents.empty());
}

TEST(XmlDocument, ReferencesAreDecodedAsXmlMeansThem) {
  // The raw text is decoded once, so &amp;lt; ends as &lt; and not as "<". A reference that names
  // no valid character (0, a surrogate, past 0x10FFFF), is unknown or is unfinished stays as
  // written, and so does &#X43; with its capital X. Numeric references become UTF-8: &#8364; gives
  // E2 82 AC.
  struct Case {
    const char* raw;
    const char* text;       // as character data
    const char* attribute;  // as an attribute value
  } cases[] = {
      {"a &amp;lt; b", "a &lt; b", "a &lt; b"},
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&", "<>\"'&"},
      {"&#65;&#x42;&#X43;", "AB&#X43;", "AB&#X43;"},
      {"&#xE9;&#8364;&#x1F600;", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"&#0; &#xD800; &#x110000; &#123456789; &#; &#x;", "&#0; &#xD800; &#x110000; &#123456789; &#; &#x;",
       "&#0; &#xD800; &#x110000; &#123456789; &#; &#x;"},
      {"& &unknown; &amp", "& &unknown; &amp", "& &unknown; &amp"},
      {"a\r\nb\tc\nd\re", "a\r\nb\tc\nd\re", "a b c d e"},
      {"&#10;&#9;", "\n\t", "\n\t"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(_decodeXmlEntities(_string<char>(c.raw)).c_str(), c.text) << c.raw;
    // In an attribute value, written tabs and line breaks become spaces, with CR LF counted as
    // one: "a\r\nb" gives "a b". Those written as references, such as &#10;, are kept, so the
    // blanks must be replaced before the references are decoded. Character data keeps its line
    // breaks as they are.
    EXPECT_STREQ(_xmlAttributeValue(_string<char>(c.raw)).c_str(), c.attribute) << c.raw;
  }
}

TEST(XmlDocumentTable, PathsAreNormalised) {
  // Slashes become backslashes and a drive letter is capitalised, so that two spellings of one
  // file compare equal. A relative path stays relative.
  struct Case {
    const char* path;
    const char* normalised;
  } cases[] = {
      {"C:/cfg/a.xml", "C:\\cfg\\a.xml"},
      {"c:\\cfg\\sub\\b", "C:\\cfg\\sub\\b"},
      {"cfg/a.xml", "cfg\\a.xml"},
      {"a.xml", "a.xml"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(XmlDocumentTable::_normalisedPath(_string<char>(c.path)).c_str(), c.normalised) << c.path;
  }
}

TEST(XmlDocumentTable, IdsAreToldAsLinesAndColumns) {
  std::string text = "<a>\n  <b/>\n<c x='1'/></a>\n";
  Buffer buffer(text.data(), int(text.size()), int(text.size()));
  XmlDocumentTable table;
  XmlReadFailure failure;
  // The caller owns the document, while the table keeps what locate() needs to tell an id's place.
  std::unique_ptr<XmlFile> document(table.load(_string<char>("C:/cfg/a.xml"), &buffer, &failure));
  ASSERT_TRUE(document);
  // Lines and columns count from 0 here. A column is the id less the offset of its line's first
  // byte: the second line starts at 4, so b at 7 is column 3, and the third at 11, so x at 14 is
  // column 3. The text has 26 bytes, which makes 25 the last id with a place.
  struct Case {
    int32_t id;
    int32_t line;
    int32_t column;
  } cases[] = {
      {0, 0, 0},     // the document
      {1, 0, 1},     // a
      {7, 1, 3},     // b
      {12, 2, 1},    // c: its "<" is the first byte of the third line
      {14, 2, 3},    // x
      {int32_t(text.size()) - 1, 2, 14},
      {int32_t(text.size()), -1, -1},  // past the text
      {1000, -1, -1},
  };
  for (const Case& c : cases) {
    XmlLocation at = table.locate(c.id);
    EXPECT_EQ(at.line, c.line) << c.id;
    EXPECT_EQ(at.column, c.column) << c.id;
    // The path is told even for ids past the text, whose line and column are -1.
    EXPECT_STREQ(at.path.c_str(), "C:\\cfg\\a.xml") << c.id;
  }
}

// ---- argument buffers ------------------------------------------------------------

// The checked copies run against Windows on the simulated PC.
class ApiArgumentBuffers : public ::testing::Test {
 protected:
  // Declared before windows_, so that the simulated PC is built first and torn down last.
  machine::Machine machine_{machine::MachineConfig::standard(2, 1)};
  nt::Windows windows_;
};

TEST_F(ApiArgumentBuffers, TheWorkSeesKernelCopiesAndOnlyOutputsGoBack) {
  char caller[8] = "abcdefg";
  {
    char* pointer = caller;
    // The constructor takes the pointer by reference and turns it to the kernel copy, so the work
    // below uses the copy through the same variable.
    _ApiInBuffer in(pointer, sizeof caller);
    ASSERT_NE(pointer, caller);
    EXPECT_STREQ(pointer, "abcdefg");
    pointer[0] = 'X';  // the work's changes stay in the copy
  }
  EXPECT_STREQ(caller, "abcdefg");
  {
    char* pointer = caller;
    _ApiOutBuffer out(pointer, 4);
    ASSERT_NE(pointer, caller);
    EXPECT_EQ(std::memcmp(pointer, "\0\0\0\0", 4), 0);  // zero-filled, not the caller's data
    std::memcpy(pointer, "WXYZ", 4);
    // The caller's memory changes at this call, by the 4 bytes given as the size: "abcdefg"
    // becomes "WXYZefg".
    EXPECT_TRUE(out.copyBack());
  }
  EXPECT_STREQ(caller, "WXYZefg");
  {
    char* pointer = caller;
    _ApiInOutBuffer both(pointer, 3);
    // Unlike the output block, this one starts with the caller's bytes. They are compared by
    // length, since 3 bytes of the string have no ending zero.
    EXPECT_EQ(std::memcmp(pointer, "WXY", 3), 0);
    pointer[2] = 'y';
    EXPECT_TRUE(both.copyBack());
  }
  EXPECT_STREQ(caller, "WXyZefg");
}

TEST_F(ApiArgumentBuffers, NullAndEmptyArguments) {
  char* none = nullptr;
  {
    // A null input stays null whatever size comes with it, so the work must still check for it.
    _ApiInBuffer in(none, 16);
    EXPECT_EQ(none, nullptr);
  }
  {
    _ApiOutBuffer out(none, 16);
    EXPECT_EQ(none, nullptr);  // nothing is copied back to a null pointer
    EXPECT_TRUE(out.copyBack());
  }
  {
    // An in-out argument passed as null gets a zero-filled scratch block.
    _ApiInOutBuffer both(none, 16);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(none[15], 0);
    none[0] = 1;
    // There is no caller memory to write to, and that counts as success.
    EXPECT_TRUE(both.copyBack());
  }
  char caller[4] = "abc";
  char* pointer = caller;
  {
    // An output of size 0 gets a block of 0 bytes and copies nothing.
    _ApiOutBuffer out(pointer, 0);
    EXPECT_NE(pointer, caller);
    EXPECT_TRUE(out.owned);
    EXPECT_TRUE(out.copyBack());
  }
  EXPECT_STREQ(caller, "abc");
  // The output block above turned pointer away from caller, so it is set again before the next
  // case.
  pointer = caller;
  {
    _ApiInOutBuffer both(pointer, 0);
    // With size 0 an in-out argument becomes null, although the caller's pointer was not; an
    // output argument gets a block in the same case.
    EXPECT_EQ(pointer, nullptr);
  }
}

TEST_F(ApiArgumentBuffers, UnreadableCallerMemoryIsToldNotTouched) {
  // A low address that is not null, so it passes a null check and faults when it is read or
  // written.
  char* bad = reinterpret_cast<char*>(uintptr_t(0x10));
  {
    char* pointer = bad;
    _ApiInBuffer in(pointer, 8);
    // An input is copied on construction, so the fault is known at once and the work is left a
    // null pointer.
    EXPECT_TRUE(in.faulted());
    EXPECT_EQ(pointer, nullptr);
  }
  {
    char* pointer = bad;
    _ApiOutBuffer out(pointer, 8);
    // An output does not need the caller's memory until the copy back: the work gets a usable
    // block, and the fault shows up in copyBack().
    ASSERT_NE(pointer, nullptr);
    EXPECT_FALSE(out.copyBack());
    EXPECT_TRUE(out.faulted());
  }
}

}  // namespace
}  // namespace QXC
