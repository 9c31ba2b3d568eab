// The XML file functions against python3's xml.dom.minidom (and expat, the
// parser under it, for byte offsets): configuration files and the GenICam
// descriptions of the camera models, each walked through the user-mode
// library by ids and printed line by line as minidom_dump.py prints it.
// Elements, attributes, texts, decoded values, ids as byte offsets, parents,
// lines and columns must agree.
#include "api_case_table.h"

#include "cameras/gige/gige_camera.h"
#include "cameras/u3v/u3v_camera.h"
#include "qxxml.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane_test {
namespace {

// The code an enumeration gives once the index is past its last entry; walk() takes it as the end
// of a list, and any other nonzero code as a failure.
constexpr int32_t kNotFound = 0x101F0000;

// Keeps a value on one line of the dump, so that lines can be matched one to one. The backslash is
// doubled so that a real newline, told as \n, differs from a backslash followed by n. Bytes
// outside printable ASCII become hex: C3 A9 is told as \xC3\xA9.
std::string escape(const std::string& value) {
  std::string out;
  // Unsigned, so that a byte such as 0xC3 reaches %02X as 195 and not as a negative int with eight
  // hex digits.
  for (unsigned char c : value) {
    char hex[8];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

class XmlMinidomPeer : public ApiCaseFixture {
 protected:
  void SetUp() override {
    ApiCaseFixture::SetUp();
    openClients(false);
  }

  static QXXmlInfo info(int32_t h, int32_t id) {
    QXXmlInfo i{};
    // The call refuses a record whose size member is not set.
    i.structSize = sizeof i;
    EXPECT_EQ(QX_getXmlInfo(h, id, &i, 0), 0) << id;
    return i;
  }
  static std::string where(const QXXmlInfo& i) {
    return "parent=" + std::to_string(i.parentId) + " line=" + std::to_string(i.line) +
           " column=" + std::to_string(i.column);
  }
  // A value of any length: asked for its length first.
  template <typename Get>
  static std::string value(Get get) {
    int32_t length = 0;
    // A null buffer with a huge capacity asks for the length alone. That length counts the ending
    // zero, so "q" gives 2 and the second call fits exactly.
    EXPECT_EQ(get(nullptr, 0x7FFFFFFF, &length), 0);
    // One zeroed byte at least, so that a failed first call still leaves an empty string to
    // return.
    std::vector<char> bytes(size_t(length > 0 ? length : 1));
    EXPECT_EQ(get(bytes.data(), length, &length), 0);
    return std::string(bytes.data());
  }
  // Appends the lines of what lies below id, without a line for id itself: its parent's loop, or
  // driverDump() for the document, has written that one.
  static void walk(int32_t h, int32_t id, int depth, bool document, std::vector<std::string>* out) {
    const std::string indent(size_t(depth) * 2, ' ');
    char name[QX_XML_NAME_SIZE + 1] = {};
    // The document is refused as a wrong node by the attribute and content calls, so both are
    // skipped for it.
    if (!document) {
      for (int32_t i = 0;; ++i) {
        int32_t a = -1;
        // Enumerating with a place for the id is also what makes that id usable in the calls that
        // follow.
        const int32_t code = QX_enumXmlAttributes(h, id, i, &a, name, 0);
        if (code == kNotFound) break;
        ASSERT_EQ(code, 0);
        const std::string v = value([&](char* p, int32_t n, int32_t* l) { return QX_getXmlAttribute(h, a, p, n, l, 0); });
        out->push_back(indent + "  A " + std::to_string(a) + " " + name + "=" + escape(v) + " " + where(info(h, a)));
      }
    }
    for (int32_t i = 0;; ++i) {
      int32_t c = -1;
      const int32_t code = QX_enumXmlElements(h, id, i, &c, name, 0);
      if (code == kNotFound) break;
      ASSERT_EQ(code, 0);
      const QXXmlInfo child = info(h, c);
      if (child.type == QX_XML_TYPE_ELEMENT) {
        out->push_back(indent + "  E " + std::to_string(c) + " " + name + " " + where(child));
        walk(h, c, depth + 1, false, out);
      } else {
        ASSERT_EQ(child.type, QX_XML_TYPE_TEXT);
        const std::string v = value([&](char* p, int32_t n, int32_t* l) { return QX_getXmlContent(h, c, p, n, l, 0); });
        out->push_back(indent + "  T " + std::to_string(c) + " " + escape(v) + " " + where(child));
      }
    }
    if (!document) {
      // Asked after the children are listed: the call adds an empty text node to an element that
      // has no text, and asked earlier it would show up as an extra T line.
      const std::string v = value([&](char* p, int32_t n, int32_t* l) { return QX_getXmlContent(h, id, p, n, l, 0); });
      out->push_back(indent + "  content " + escape(v));
    }
  }

  // The driver's walk of text.
  std::string driverDump(const std::string& text) {
    // Handles belong to a process, so the open, the walk and the close all run as the application.
    win32::ProcessThread in(*app_);
    std::string copy = text;
    int32_t h = 0;
    EXPECT_EQ(QX_openXmlFileFromBuffer(&h, copy.data(), int32_t(copy.size()), 0), 0);
    if (h == 0) return {};
    std::vector<std::string> lines = {"D 0 " + where(info(h, 0))};
    walk(h, 0, 0, true, &lines);
    EXPECT_EQ(QX_closeXmlFile(h, 0), 0);
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }

  // minidom's walk of the file at path.
  static std::string pythonDump(const std::string& path) {
    // Error output joins the pipe, so that a failing script's message is told by the pclose()
    // check below.
    const std::string command = std::string("python3 '") + ORVANE_MINIDOM_DUMP + "' '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    EXPECT_EQ(pclose(pipe), 0) << out;
    return out;
  }

  static std::string readFile(const std::string& path) {
    // Binary, since ids are byte offsets: a CR lost from a CRLF file would shift the ids after it
    // by one.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  }

  // The driver gets the bytes and python the path, so the file must hold exactly text.
  void compare(const std::string& what, const std::string& path, const std::string& text) {
    const std::string driver = driverDump(text);
    const std::string python = pythonDump(path);
    // Two empty dumps would agree; the document's own line is already longer than this bound.
    EXPECT_GT(driver.size(), 20u) << what;
    EXPECT_EQ(driver, python) << what;
  }
};

TEST_F(XmlMinidomPeer, ConfigurationFilesAgreeWithMinidom) {
  for (const char* name :
       {"app_config.xml", "adapters_crlf.xml", "references.xml", "project_pom.xml", "realtime_settings.xml"}) {
    const std::string path = std::string(ORVANE_XML_SAMPLES) + "/" + name;
    const std::string text = readFile(path);
    ASSERT_FALSE(text.empty()) << path;
    compare(name, path, text);
  }
}

TEST_F(XmlMinidomPeer, CameraDescriptionsAgreeWithMinidom) {
  const std::vector<std::pair<std::string, std::string>> descriptions = {
      {"gige", cameras::gigeCameraDescription(cameras::GigeCameraConfig{})},
      {"u3v", cameras::u3vCameraDescription(cameras::U3vCameraConfig{})},
  };
  for (const auto& [what, text] : descriptions) {
    // The process id keeps test runs at the same time from sharing a file.
    const std::string path = "/tmp/orvane_xml_peer_" + std::to_string(getpid()) + "_" + what + ".xml";
    {
      // The inner scope closes the stream, so the bytes are on disk before python opens the path.
      std::ofstream file(path, std::ios::binary);
      file << text;
    }
    compare(what, path, text);
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace orvane_test
