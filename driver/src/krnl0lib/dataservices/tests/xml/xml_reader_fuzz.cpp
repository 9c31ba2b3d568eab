// libFuzzer entry: a text through the XML reader, with a handler that checks
// what every event says against the text, then through the document builder
// of XML files, whose tree (when it gives one) must lie inside the text, in
// document order and within the XML bounds, with every id told as a line and
// a column.
#include "krnl0lib/dataservices/xmldocumenttable.h"
#include "krnl0lib/dataservices/xmllimits.h"
#include "krnl0lib/dataservices/xmlparser.h"
#include "krnl0lib/dataservices/xmlreader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

using namespace QXC;

namespace {

void check(bool condition) {
  if (!condition) abort();
}

class Checker final : public XmlSaxHandler {
 public:
  Checker(const XmlParser* parser, int32_t size) : parser_(parser), size_(size) {}
  void startDocument() override { check(++starts <= 1); }
  void endDocument() override { ++ends; }
  void startElement(const _string<char>& name, const XmlAttributes& attributes) override {
    check(parser_->tokenOffset >= 0 && parser_->tokenOffset < size_);
    check(name.length() <= size_);
    // A nameless element's first attribute starts where its name would.
    int32_t next = parser_->tokenOffset;
    for (const XmlAttributeEntry& a : attributes) {
      check(a.position >= next && a.position < size_);
      check(a.name.length() + a.value.length() <= size_);
      next = a.position + 1;
    }
  }
  void characters(const _string<char>& text) override {
    check(parser_->tokenOffset >= 0 && parser_->tokenOffset <= size_);
    check(text.length() <= size_);
  }
  int32_t starts = 0;
  int32_t ends = 0;

 private:
  const XmlParser* parser_;
  int32_t size_;
};

// Ids grow in document order: an element before its attributes before its
// children.
void walk(const XmlObject* node, int32_t depth, int32_t size, int32_t* last, const XmlDocumentTable& table) {
  check(depth <= kMaxXmlDepth + 1);
  if (depth > 0) {
    check(node->id > *last && node->id < size);
    *last = node->id;
  }
  const XmlLocation at = table.locate(node->id);
  check(at.line >= 0 && at.column >= 0 && at.column < size);
  const int32_t type = node->getType();
  if (type == kXmlText) {
    auto* text = static_cast<const XmlContent*>(node);
    check(text->text.length() <= kMaxXmlCharacterBytes);
    check(text->stringValue().length() <= text->text.length());
    return;
  }
  check(type == kXmlElement || type == kXmlDocument);
  auto* element = static_cast<const XmlElement*>(node);
  for (const XmlAttribute* a : element->attributes) {
    check(a->id > *last && a->id < size);
    *last = a->id;
    check(a->value.length() <= kMaxXmlAttributeBytes && a->name.length() <= kMaxXmlAttributeBytes);
    check(a->stringValue().length() <= a->value.length());
  }
  element->stringValue();
  for (const XmlObject* c : element->children) walk(c, depth + 1, size, last, table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const int32_t length = int32_t(text.size());
  {
    Buffer buffer(text.data(), length, length);
    XmlParser parser(&buffer);
    Checker checker(&parser, length);
    const bool result = parser.parse(&checker);
    check(checker.ends == 1);
    check(!result || checker.starts == 1);
    check(parser.position == parser.end || parser.end - parser.position == 1);
  }
  Buffer buffer(text.data(), length, length);
  XmlDocumentTable table;
  XmlReadFailure failure;
  std::unique_ptr<XmlFile> document(table.load(_string<char>(), &buffer, &failure));
  if (document == nullptr) return 0;
  check(failure.reason == nullptr);
  int32_t last = -1;
  walk(document.get(), 0, length, &last, table);
  return 0;
}
