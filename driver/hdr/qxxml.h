// The records of the XML file functions.
#pragma once

#include <cstddef>
#include <cstdint>

// What QX_getXmlInfo tells of one id: 276 bytes.
struct QXXmlInfo {
  int32_t structSize;  // 276
  int32_t type;        // 1 document, 2 element, 3 text, 4 attribute, 0 other
  // The node name, for the document its path; zero-filled behind the name,
  // with no terminating zero when the name has 256 bytes or more.
  char name[256];
  int32_t parentId;  // the element or document that handed the id out
  int32_t line;      // 1-based; 0 when the id lies beyond the text
  int32_t column;    // byte offset in the line; -1 beyond the text
};
static_assert(sizeof(QXXmlInfo) == 276);
static_assert(offsetof(QXXmlInfo, type) == 4 && offsetof(QXXmlInfo, name) == 8 &&
              offsetof(QXXmlInfo, parentId) == 264 && offsetof(QXXmlInfo, line) == 268 &&
              offsetof(QXXmlInfo, column) == 272);

// QXXmlInfo's type.
constexpr int32_t QX_XML_TYPE_OTHER = 0;
constexpr int32_t QX_XML_TYPE_DOCUMENT = 1;
constexpr int32_t QX_XML_TYPE_ELEMENT = 2;
constexpr int32_t QX_XML_TYPE_TEXT = 3;
constexpr int32_t QX_XML_TYPE_ATTRIBUTE = 4;

// The size of the name field that the enumerations fill.
constexpr int32_t QX_XML_NAME_SIZE = 256;
