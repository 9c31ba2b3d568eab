// The XML reader's events, offsets and result, case by case.
#include "krnl0lib/dataservices/xmlparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace QXC {
namespace {

// Records every event as one line.
class Recorder : public XmlSaxHandler {
 public:
  // The handler methods only append to events, so the vector holds the calls in the order the
  // parser made them, and comparing it whole also catches a missing or extra call.
  void startDocument() override { events.push_back("startDocument"); }
  void endDocument() override { events.push_back("endDocument"); }
  // Attributes are folded into the element's line as name=value@position, so one string checks
  // their order, values and offsets. The position is the byte offset of the attribute's name in
  // the text: in "<a x='1' y="2" z=3>" the three names lie at 3, 9 and 15.
  void startElement(const _string<char>& name, const XmlAttributes& attributes) override {
    std::string e = std::string("start ") + name.c_str();
    for (const XmlAttributeEntry& a : attributes) {
      e += std::string(" ") + a.name.c_str() + "=" + a.value.c_str() + "@" + std::to_string(a.position);
    }
    events.push_back(e);
  }
  void endElement(const _string<char>& name) override { events.push_back(std::string("end ") + name.c_str()); }
  // The quotes make white space at the ends visible, so ' a<b ' kept from a CDATA section differs
  // from the trimmed 'x'.
  void characters(const _string<char>& text) override {
    events.push_back(std::string("chars '") + text.c_str() + "'");
  }
  void comment(const _string<char>& text) override { events.push_back(std::string("comment '") + text.c_str() + "'"); }
  void processingInstruction(const _string<char>& target, const _string<char>& data) override {
    events.push_back(std::string("pi ") + target.c_str() + " '" + data.c_str() + "'");
  }
  std::vector<std::string> events;
};

// Holds copies, so a test can look at the outcome after the parser, its buffer and the recorder
// are gone.
struct Parsed {
  bool result;
  std::vector<std::string> events;
  int32_t errorOffset;
};

Parsed parse(const std::string& text) {
  // Buffer is given a writable pointer, which the const text cannot offer, and the copy must live
  // until the parser is done with it.
  std::string copy = text;
  Buffer buffer(copy.data(), static_cast<int>(copy.size()), static_cast<int>(copy.size()));
  XmlParser parser(&buffer);
  Recorder recorder;
  bool result = parser.parse(&recorder);
  return {result, recorder.events, parser.errorOffset};
}

using Events = std::vector<std::string>;

// In these cases "endDocument" comes last even for an empty or malformed text, while
// "startDocument" waits for the first markup: "  hello <a/>" gives its characters first, and a
// text without markup has no "startDocument". A false result does not drop the events already
// seen, so both are compared.
TEST(XmlParser, EventsAndResults) {
  struct Case {
    const char* what;
    std::string text;
    bool result;
    Events events;
  } cases[] = {
      {"empty", "", false, {"endDocument"}},
      {"one byte", "<", false, {"endDocument"}},
      {"no markup", "  plain text ", false, {"chars 'plain text'", "endDocument"}},
      {"text first", "  hello <a/>", true,
       {"chars 'hello'", "startDocument", "start a", "end a", "endDocument"}},
      {"attributes", "<a x='1' y=\"2\" z=3>", true, {"startDocument", "start a x=1@3 y=2@9 z=3@15", "endDocument"}},
      {"attribute without value", "<a x>", false, {"startDocument", "start a", "endDocument"}},
      {"attribute before slash", "<a x/>", false, {"startDocument", "start a", "endDocument"}},
      {"bad end tag", "</a x>", false, {"startDocument", "end a", "endDocument"}},
      {"entity kept", "<a>1 &lt; 2</a>", true, {"startDocument", "start a", "chars '1 &lt; 2'", "end a", "endDocument"}},
      {"cdata", "<a><![CDATA[ a<b ]]></a>", true,
       {"startDocument", "start a", "chars ' a<b '", "end a", "endDocument"}},
      {"trimmed", "<a>\r\n  x \r\n</a>", true, {"startDocument", "start a", "chars 'x'", "end a", "endDocument"}},
      {"declaration", "<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>", true,
       {"startDocument", "start a", "end a", "endDocument"}},
      {"instruction", "<?target  some data ?><a/>", true,
       {"startDocument", "pi target 'some data '", "start a", "end a", "endDocument"}},
      {"doctype subset", "<!DOCTYPE d [<!ENTITY e \"x\"> ]><a/>", true,
       {"startDocument", "chars ']>'", "start a", "end a", "endDocument"}},
      {"element declaration", "<!ELEMENT x><a/>", true,
       {"startDocument", "chars 'ELEMENT x>'", "start a", "end a", "endDocument"}},
      {"last byte", "<a/>x", true, {"startDocument", "start a", "end a", "endDocument"}},
      // A text cut off inside markup still reports what it holds, and is
      // malformed.
      {"open comment", "<!-- abc", false, {"startDocument", "comment ' abc'", "endDocument"}},
      {"open cdata", "<a><![CDATA[ab", false, {"startDocument", "start a", "chars 'ab'", "endDocument"}},
      {"open instruction", "<?pi data", false, {"startDocument", "pi pi 'data'", "endDocument"}},
      {"open doctype", "<!DOCTYPE d", false, {"startDocument", "endDocument"}},
      {"open start tag", "<a x='1", false, {"startDocument", "start a x=1@3", "endDocument"}},
      {"open value", "<a><b x='1/></a>", false, {"startDocument", "start a", "start b x=1/></a>@6", "endDocument"}},
      {"start tag ends the text", "<a x='1'>", true, {"startDocument", "start a x=1@3", "endDocument"}},
      {"high byte name", "<a\xC3\xA9/>", false, {"startDocument", "start a", "end a", "endDocument"}},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text);
    // EXPECT lets the loop go on after a mismatch, and the label tells which case failed.
    EXPECT_EQ(p.result, c.result) << c.what;
    EXPECT_EQ(p.events, c.events) << c.what;
  }
}

// Handlers tell a CDATA section's literal text from character data.
TEST(XmlParser, CDataSectionsAreMarkedAsSuch) {
  // Reads the parser's flag from inside the callback, because tokenCData describes the text being
  // reported at that moment.
  struct Kinds : XmlSaxHandler {
    XmlParser* parser = nullptr;
    std::vector<std::pair<std::string, bool>> texts;
    void characters(const _string<char>& text) override { texts.emplace_back(text.c_str(), parser->tokenCData); }
  };
  std::string text = "<a>x<![CDATA[&amp;]]>y</a>";
  Buffer buffer(text.data(), int(text.size()), int(text.size()));
  XmlParser parser(&buffer);
  Kinds kinds;
  // Must be set before parse, as characters follows this pointer on its first call.
  kinds.parser = &parser;
  EXPECT_TRUE(parser.parse(&kinds));
  // The section splits the text into three events, its "&amp;" stays five literal bytes, and the
  // flag falls back to false for "y".
  const std::vector<std::pair<std::string, bool>> expected = {{"x", false}, {"&amp;", true}, {"y", false}};
  EXPECT_EQ(kinds.texts, expected);
}

TEST(XmlParser, FirstMalformedMarkupIsLocated) {
  // Offset 8 is the ">" after "x", where the attribute's value is found to be missing; the line
  // feed at offset 3 counts as one byte.
  EXPECT_EQ(parse("<a>\n<b x></b></a>").errorOffset, 8);
  // Well-formed text leaves the offset at -1, since 0 is a real position.
  EXPECT_EQ(parse("<a/>").errorOffset, -1);
  // A cut-off construct is located at its "<".
  EXPECT_EQ(parse("<a/>\n<!-- x").errorOffset, 5);
}

}  // namespace
}  // namespace QXC
