// The XML file functions as an application calls them, through the user-mode
// library and the driver's dispatch codes: opening from a buffer, walking the
// tree by ids, values and locations, the argument checks with their reports,
// refused documents, handles of another process or kind, and one handle used
// by two threads at once.
#include "api_case_table.h"

#include "kernel/handle.h"
#include "kernel/qxflags.h"
#include "krnl0lib/frame/kernel.h"
#include "qxxml.h"

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace orvane_test {
namespace {

constexpr int32_t Q = int32_t(QXC::QXF_NO_CHECK);
constexpr int32_t kWrongNode = 0x10461000;
constexpr int32_t kNotFound = 0x101F0000;
constexpr int32_t kTooSmall = 0x100C0000;
constexpr int32_t kNotParsed = 0x10460000;
constexpr int32_t kBadAddress = 0x10090000;
constexpr const char* kInvalidXml = "Invalid handle for 1st parameter 'hXmlFile'";

class XmlFileApi : public ApiCaseFixture {
 protected:
  void SetUp() override {
    ApiCaseFixture::SetUp();
    openClients(true);
  }

  // Opens text in the application; the handle, 0 on failure (code in *code).
  int32_t open(const std::string& text, int32_t* code = nullptr) {
    win32::ProcessThread in(*app_);
    std::string copy = text;
    int32_t h = -1;
    const int32_t c = QX_openXmlFileFromBuffer(&h, copy.data(), int32_t(copy.size()), 0);
    if (code != nullptr) *code = c;
    return h;
  }
  static std::string attribute(int32_t h, int32_t id) {
    int32_t length = 0;
    char value[512] = {};
    EXPECT_EQ(QX_getXmlAttribute(h, id, value, sizeof value, &length, 0), 0);
    return value;
  }
  static std::string content(int32_t h, int32_t id) {
    int32_t length = 0;
    char value[512] = {};
    EXPECT_EQ(QX_getXmlContent(h, id, value, sizeof value, &length, 0), 0);
    return value;
  }
  static QXXmlInfo info(int32_t h, int32_t id) {
    QXXmlInfo i{};
    i.structSize = sizeof i;
    EXPECT_EQ(QX_getXmlInfo(h, id, &i, 0), 0);
    return i;
  }
};

TEST_F(XmlFileApi, TheEightFunctionsHaveTheirDispatchCodes) {
  for (int32_t code : {24, 27, 359, 429, 495, 328, 713, 781}) {
    EXPECT_NE(QXC::_kernel()->newTable[code], nullptr) << code;
  }
}

TEST_F(XmlFileApi, AnApplicationWalksADocumentByIds) {
  const std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<config version='2'>\n"
      "  <port name=\"a &amp; b\" speed=\"1000\">eth &lt;0&gt;</port>\n"
      "  <!-- a comment -->\n"
      "  <empty/>\n"
      "</config>\n";
  const int32_t h = open(text);
  ASSERT_NE(h, 0);
  win32::ProcessThread in(*app_);
  int32_t config = -1;
  char name[QX_XML_NAME_SIZE];
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(QX_enumXmlElements(h, 0, 0, &config, name, 0), 0);
  EXPECT_EQ(config, int32_t(text.find("config")));
  EXPECT_STREQ(name, "config");
  EXPECT_EQ(name[QX_XML_NAME_SIZE - 1], 0);  // the rest of the field is zero-filled
  EXPECT_EQ(QX_enumXmlElements(h, 0, 1, &config, name, 0), kNotFound);  // one top-level element

  int32_t version = -1;
  ASSERT_EQ(QX_enumXmlAttributes(h, config, 0, &version, name, 0), 0);
  EXPECT_STREQ(name, "version");
  EXPECT_EQ(attribute(h, version), "2");

  // Blank text between tags is no node: port is child 0, empty child 1.
  int32_t port = -1, empty = -1;
  ASSERT_EQ(QX_enumXmlElements(h, config, 0, &port, name, 0), 0);
  EXPECT_STREQ(name, "port");
  ASSERT_EQ(QX_enumXmlElements(h, config, 1, &empty, name, 0), 0);
  EXPECT_STREQ(name, "empty");
  EXPECT_EQ(QX_enumXmlElements(h, config, 2, nullptr, nullptr, 0), kNotFound);
  EXPECT_EQ(QX_enumXmlElements(h, config, -1, nullptr, nullptr, 0), kNotFound);

  int32_t portName = -1, speed = -1;
  ASSERT_EQ(QX_enumXmlAttributes(h, port, 0, &portName, nullptr, 0), 0);
  ASSERT_EQ(QX_enumXmlAttributes(h, port, 1, &speed, nullptr, 0), 0);
  EXPECT_EQ(attribute(h, portName), "a & b");
  EXPECT_EQ(attribute(h, speed), "1000");
  EXPECT_EQ(content(h, port), "eth <0>");

  // The text node itself, by enumeration: no name, only the first byte set.
  int32_t textId = -1;
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(QX_enumXmlElements(h, port, 0, &textId, name, 0), 0);
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(name[1], 'x');
  EXPECT_EQ(textId, int32_t(text.find("eth")));
  EXPECT_EQ(content(h, textId), "eth <0>");

  const QXXmlInfo document = info(h, 0);
  EXPECT_EQ(document.type, QX_XML_TYPE_DOCUMENT);
  EXPECT_STREQ(document.name, "");
  EXPECT_EQ(document.parentId, 0);
  EXPECT_EQ(document.line, 1);
  EXPECT_EQ(document.column, 0);
  const QXXmlInfo p = info(h, port);
  EXPECT_EQ(p.type, QX_XML_TYPE_ELEMENT);
  EXPECT_STREQ(p.name, "port");
  EXPECT_EQ(p.parentId, config);
  EXPECT_EQ(p.line, 3);
  EXPECT_EQ(p.column, 3);
  const QXXmlInfo s = info(h, speed);
  EXPECT_EQ(s.type, QX_XML_TYPE_ATTRIBUTE);
  EXPECT_STREQ(s.name, "speed");
  EXPECT_EQ(s.parentId, port);
  EXPECT_EQ(info(h, textId).type, QX_XML_TYPE_TEXT);

  EXPECT_EQ(QX_closeXmlFile(h, 0), 0);
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QX_enumXmlElements(h, 0, 0, nullptr, nullptr, 0), 0x10111000);
  EXPECT_TRUE(reported(0x10111000, kInvalidXml));
}

TEST_F(XmlFileApi, EdgeCasesOfIdsValuesAndLengths) {
  const int32_t h = open("a<r x=1>q</r>");
  ASSERT_NE(h, 0);
  win32::ProcessThread in(*app_);
  // The text before the first "<" is dropped; r is at 2, its attribute at 4.
  int32_t r = -1, x = -1;
  ASSERT_EQ(QX_enumXmlElements(h, 0, 0, &r, nullptr, 0), 0);
  EXPECT_EQ(r, 2);
  EXPECT_EQ(QX_enumXmlAttributes(h, r, 0, nullptr, nullptr, 0), 0);
  // An id handed out without pId is not usable.
  EXPECT_EQ(QX_getXmlAttribute(h, 4, nullptr, 100, nullptr, 0), kNotFound);
  ASSERT_EQ(QX_enumXmlAttributes(h, r, 0, &x, nullptr, 0), 0);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(attribute(h, x), "1");
  // The document has no attributes, and no content of its own.
  EXPECT_EQ(QX_enumXmlAttributes(h, 0, 0, nullptr, nullptr, 0), kWrongNode);
  EXPECT_EQ(QX_getXmlContent(h, 0, nullptr, 100, nullptr, 0), kWrongNode);
  EXPECT_EQ(QX_getXmlAttribute(h, r, nullptr, 100, nullptr, 0), kWrongNode);
  EXPECT_EQ(QX_enumXmlElements(h, x, 0, nullptr, nullptr, 0), kWrongNode);
  EXPECT_EQ(QX_getXmlInfo(h, 12345, nullptr, Q), kBadAddress);
  QXXmlInfo unknown{};
  unknown.structSize = sizeof unknown;
  EXPECT_EQ(QX_getXmlInfo(h, 12345, &unknown, 0), kNotFound);

  // A value of exactly length - 1 bytes fits; one byte less is too small,
  // with the needed length told.
  int32_t length = 0;
  char value[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EQ(QX_getXmlContent(h, r, value, 2, &length, 0), 0);
  EXPECT_EQ(length, 2);
  EXPECT_STREQ(value, "q");
  length = 0;
  std::memset(value, 'z', sizeof value);
  EXPECT_EQ(QX_getXmlContent(h, r, value, 1, &length, 0), kTooSmall);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(value[0], 'z');  // nothing copied
  // A null buffer with room asks for the length only.
  length = 0;
  EXPECT_EQ(QX_getXmlContent(h, r, nullptr, 100, &length, 0), 0);
  EXPECT_EQ(length, 2);
  EXPECT_EQ(QX_closeXmlFile(h, 0), 0);
}

// An element without text gains an empty one at the end of its children.
// Its id lies past the text: were it 0, handing it out would take the
// document's id away.
TEST_F(XmlFileApi, TheTextAddedToAnElementDoesNotTakeTheDocumentsId) {
  const std::string text = "<a><b/></a>";
  const int32_t h = open(text);
  ASSERT_NE(h, 0);
  win32::ProcessThread in(*app_);
  int32_t a = -1;
  ASSERT_EQ(QX_enumXmlElements(h, 0, 0, &a, nullptr, 0), 0);
  int32_t length = 0;
  char value[8] = {'z'};
  EXPECT_EQ(QX_getXmlContent(h, a, value, sizeof value, &length, 0), 0);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(value[0], 0);
  int32_t added = -1;
  char name[QX_XML_NAME_SIZE];
  ASSERT_EQ(QX_enumXmlElements(h, a, 1, &added, name, 0), 0);
  EXPECT_NE(added, 0);
  const QXXmlInfo i = info(h, added);
  EXPECT_EQ(i.type, QX_XML_TYPE_TEXT);
  EXPECT_EQ(i.parentId, a);
  EXPECT_EQ(i.line, 0);  // past the text
  EXPECT_EQ(i.column, -1);
  // The document is still id 0.
  EXPECT_EQ(info(h, 0).type, QX_XML_TYPE_DOCUMENT);
  ASSERT_EQ(QX_enumXmlElements(h, 0, 0, &a, nullptr, 0), 0);
  EXPECT_EQ(QX_closeXmlFile(h, 0), 0);
}

// Refused whole, with the handle 0: a text with no document, a malformed one
// (a stray end tag would otherwise leave a tree that ends where the text
// does not), one past the bounds.
TEST_F(XmlFileApi, TextsWithoutAWholeDocumentAreRefused) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no markup", "just text"},
      {"stray end tag", "<a/></x><b/>"},
      {"unclosed element", "<a><b></b>"},
      {"mismatched end tag", "<a><b></a></b>"},
      {"cut off", "<a><b x='1"},
      {"too deep", [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "<e>";
         for (int i = 0; i < 300; ++i) s += "</e>";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    QXC::ReportedErrors::clear();
    int32_t code = 0;
    EXPECT_EQ(open(c.text, &code), 0) << c.what;
    EXPECT_EQ(code, kNotParsed) << c.what;
    EXPECT_TRUE(reported(kNotParsed, "Could not parse XML file")) << c.what;
    EXPECT_TRUE(reported(kNotParsed, "QX_openXmlFileFromBuffer returned an error")) << c.what;
  }
  // A zero or negative size gives an empty text.
  win32::ProcessThread in(*app_);
  char bytes[] = "<a/>";
  int32_t h = -1;
  EXPECT_EQ(QX_openXmlFileFromBuffer(&h, bytes, 0, 0), kNotParsed);
  EXPECT_EQ(h, 0);
  h = -1;
  EXPECT_EQ(QX_openXmlFileFromBuffer(&h, bytes, -5, 0), kNotParsed);
  EXPECT_EQ(h, 0);
  // Past the size bound nothing is read (the buffer is far shorter).
  h = -1;
  EXPECT_EQ(QX_openXmlFileFromBuffer(&h, bytes, 32 * 1024 * 1024 + 1, 0), kNotParsed);
  EXPECT_EQ(h, 0);
}

TEST_F(XmlFileApi, TheCallersBufferIsCopied) {
  win32::ProcessThread in(*app_);
  char bytes[] = "<a v='1'/>";
  int32_t h = 0;
  ASSERT_EQ(QX_openXmlFileFromBuffer(&h, bytes, int32_t(std::strlen(bytes)), 0), 0);
  std::memset(bytes, 'X', std::strlen(bytes));
  int32_t a = 0, v = 0;
  ASSERT_EQ(QX_enumXmlElements(h, 0, 0, &a, nullptr, 0), 0);
  ASSERT_EQ(QX_enumXmlAttributes(h, a, 0, &v, nullptr, 0), 0);
  EXPECT_EQ(attribute(h, v), "1");
  EXPECT_EQ(QX_closeXmlFile(h, 0), 0);
}

TEST_F(XmlFileApi, ArgumentChecksAndTheirReports) {
  const int32_t h = open("<a x='1'>t</a>");
  ASSERT_NE(h, 0);
  int32_t event = 0;
  int32_t foreign = 0;
  {
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_createEvent(&event, nullptr, 0), 0);
  }
  {
    win32::ProcessThread in(*other_);
    char bytes[] = "<b/>";
    ASSERT_EQ(QX_openXmlFileFromBuffer(&foreign, bytes, 4, 0), 0);
  }
  int32_t out = -1;
  char buffer[] = "<a/>";
  QXXmlInfo shortInfo{};
  shortInfo.structSize = 272;
  auto* unmapped = reinterpret_cast<char*>(uintptr_t(0x10));
  const char* longName = nullptr;
  std::string longText(2000, 'n');
  longName = longText.c_str();
  const std::vector<Case> cases = {
      {"open: no handle cell", [&] { return QX_openXmlFile(nullptr, 0, "C:/a.xml", 0); }, 0x10061000,
       "Bad value for 1st parameter 'phXmlFile' (phXmlFile == null)"},
      {"open: no name", [&] { return QX_openXmlFile(&out, 0, nullptr, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pFileName' (pFileName == null || *pFileName == '"},
      {"open: empty name", [&] { return QX_openXmlFile(&out, 0, "", 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pFileName' (pFileName == null || *pFileName == '"},
      {"open: no partition", [&] { return QX_openXmlFile(&out, 0x7777, "C:/a.xml", 0); }, 0x10112000,
       "Invalid handle for 2nd parameter 'hPartition'"},
      {"open: unreadable name", [&] { return QX_openXmlFile(&out, 0, unmapped, 0); }, kBadAddress, nullptr},
      {"open: name too long", [&] { return QX_openXmlFile(&out, 0, longName, 0); }, 0x10480000,
       "QX_openXmlFile returned an error"},
      {"open buffer: no handle cell", [&] { return QX_openXmlFileFromBuffer(nullptr, buffer, 4, 0); }, 0x10061000,
       "Bad value for 1st parameter 'phXmlFile' (phXmlFile == null)"},
      {"open buffer: no buffer", [&] { return QX_openXmlFileFromBuffer(&out, nullptr, 4, 0); }, 0x10062000,
       "Bad value for 2nd parameter 'pBuffer' (pBuffer == null)"},
      {"open buffer: unreadable buffer", [&] { return QX_openXmlFileFromBuffer(&out, unmapped, 4, 0); }, kBadAddress,
       "QX_openXmlFileFromBuffer returned an error"},
      {"open buffer: unwritable cell", [&] { return QX_openXmlFileFromBuffer(reinterpret_cast<int32_t*>(unmapped), buffer, 4, 0); },
       kBadAddress, "QX_openXmlFileFromBuffer returned an error"},
      {"close: no handle", [&] { return QX_closeXmlFile(0, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hXmlFile' (hXmlFile == QX_INVALID_HANDLE)"},
      {"close: an event", [&] { return QX_closeXmlFile(event, 0); }, 0x10111000, kInvalidXml},
      {"close: another process's", [&] { return QX_closeXmlFile(foreign, 0); }, 0x10111000, kInvalidXml},
      {"elements: no handle", [&] { return QX_enumXmlElements(0, 0, 0, nullptr, nullptr, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hXmlFile' (hXmlFile == QX_INVALID_HANDLE)"},
      {"elements: an event", [&] { return QX_enumXmlElements(event, 0, 0, nullptr, nullptr, Q); }, 0x10111000,
       nullptr},
      {"elements: unwritable id", [&] { return QX_enumXmlElements(h, 0, 0, reinterpret_cast<int32_t*>(unmapped), nullptr, 0); },
       kBadAddress, "QX_enumXmlElements returned an error"},
      {"attributes: another process's", [&] { return QX_enumXmlAttributes(foreign, 0, 0, nullptr, nullptr, 0); },
       0x10111000, kInvalidXml},
      {"attributes: not found", [&] { return QX_enumXmlAttributes(h, 77, 0, nullptr, nullptr, 0); }, kNotFound,
       "QX_enumXmlAttributes returned an error"},
      {"attribute: an event", [&] { return QX_getXmlAttribute(event, 0, nullptr, 0, nullptr, 0); }, 0x10111000,
       kInvalidXml},
      {"content: of the document", [&] { return QX_getXmlContent(h, 0, nullptr, 0, nullptr, 0); }, kWrongNode,
       "QX_getXmlContent returned an error"},
      {"content: quiet", [&] { return QX_getXmlContent(h, 0, nullptr, 0, nullptr, Q); }, kWrongNode, nullptr},
      {"info: no handle", [&] { return QX_getXmlInfo(0, 0, nullptr, 0); }, 0x10061000,
       "Bad value for 1st parameter 'hXmlFile' (hXmlFile == QX_INVALID_HANDLE)"},
      {"info: no record", [&] { return QX_getXmlInfo(h, 0, nullptr, 0); }, 0x10063000,
       "Bad value for 3rd parameter 'pInfo' (pInfo == null)"},
      {"info: wrong size", [&] { return QX_getXmlInfo(h, 0, &shortInfo, 0); }, 0x10063000,
       "Member 'structSize' in QXXmlInfo must be set correctly for 3rd parameter 'pInfo' or kernel version too "
       "old"},
      {"info: unreadable record", [&] { return QX_getXmlInfo(h, 0, reinterpret_cast<QXXmlInfo*>(unmapped), 0); },
       kBadAddress, nullptr},
  };
  run(*app_, cases);
  win32::ProcessThread in(*app_);
  // The partition is looked up also in a quiet call; only the lookup's own
  // report is made.
  QXC::ReportedErrors::clear();
  EXPECT_EQ(QX_openXmlFile(&out, 0x7777, "C:/a.xml", Q), 0x10112000);
  EXPECT_TRUE(reported(0x10110100, "Handle out of bounds."));
  EXPECT_FALSE(reported(0x10112000, "Invalid handle for 2nd parameter 'hPartition'"));
  EXPECT_EQ(QX_closeXmlFile(h, 0), 0);
}

// A Windows file with no file agent to serve it cannot be opened: the open
// fails with the file service's code and the handle cell gets 0.
TEST_F(XmlFileApi, AFileThatCannotBeOpenedGivesNoHandle) {
  win32::ProcessThread in(*app_);
  int32_t h = -1;
  QXC::ReportedErrors::clear();
  const int32_t code = QX_openXmlFile(&h, 0, "C:/cfg/missing.xml", 0);
  EXPECT_NE(code, 0);
  EXPECT_EQ(h, 0);
  EXPECT_TRUE(reported(code, "Failed to open XML file"));
  EXPECT_TRUE(reported(code, "QX_openXmlFile returned an error"));
}

// An XML file left open goes with the process that opened it.
TEST_F(XmlFileApi, AnXmlFileGoesWithItsProcess) {
  int32_t h = 0;
  {
    win32::ProcessThread in(*other_);
    char bytes[] = "<a/>";
    ASSERT_EQ(QX_openXmlFileFromBuffer(&h, bytes, 4, 0), 0);
    ASSERT_EQ(QX_closeDriver(), 0);
  }
  QXC::HandleTable* live = QXC::_handleSvc()->current;
  ASSERT_GT(h, 0);
  ASSERT_LT(h, live->count);
  EXPECT_EQ(live->slots[h], nullptr);
}

// Enumerations that register ids and contents that add texts, on one handle
// from two threads at once.
TEST_F(XmlFileApi, OneHandleServesTwoThreadsAtOnce) {
  std::string text = "<root>";
  for (int i = 0; i < 200; ++i) text += "<e a='" + std::to_string(i) + "'/>";
  text += "</root>";
  const int32_t h = open(text);
  ASSERT_NE(h, 0);
  int32_t root = 0;
  {
    win32::ProcessThread in(*app_);
    ASSERT_EQ(QX_enumXmlElements(h, 0, 0, &root, nullptr, 0), 0);
  }
  auto walk = [&](int32_t* failures) {
    win32::ProcessThread in(*app_);
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 200; ++i) {
        int32_t e = 0, a = 0;
        char value[16];
        int32_t length = 0;
        if (QX_enumXmlElements(h, root, i, &e, nullptr, 0) != 0 || QX_enumXmlAttributes(h, e, 0, &a, nullptr, 0) != 0 ||
            QX_getXmlAttribute(h, a, value, sizeof value, &length, 0) != 0 || std::to_string(i) != value ||
            QX_getXmlContent(h, e, value, sizeof value, &length, 0) != 0) {
          ++*failures;
        }
      }
    }
  };
  int32_t failuresA = 0, failuresB = 0;
  std::thread a(walk, &failuresA), b(walk, &failuresB);
  a.join();
  b.join();
  EXPECT_EQ(failuresA, 0);
  EXPECT_EQ(failuresB, 0);
  win32::ProcessThread in(*app_);
  // Each element gained exactly one empty text.
  int32_t e = 0;
  ASSERT_EQ(QX_enumXmlElements(h, root, 5, &e, nullptr, 0), 0);
  EXPECT_EQ(QX_enumXmlElements(h, e, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(QX_enumXmlElements(h, e, 1, nullptr, nullptr, 0), kNotFound);
  EXPECT_EQ(QX_closeXmlFile(h, 0), 0);
}

}  // namespace
}  // namespace orvane_test
