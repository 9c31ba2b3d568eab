// The description file behind a camera's URL entries: the URL table, index
// and name limits, and the zipped file unpacked for the application, read
// from the camera once.
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/cameraxml.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

// A camera port whose memory is a map of blocks and whose URLs are texts.
class FakePort : public GenTlPort {
 public:
  // A read succeeds only when one block holds the whole range; a range that runs past a block's
  // end is refused, even if another block begins there. The counter goes up before the search, so
  // refused reads count too, and the read-once test relies on that count.
  int32_t readMem(uint64_t address, void* data, int32_t count) override {
    ++reads;
    for (auto& [at, bytes] : memory) {
      // The end is inclusive: with 0x40 bytes at 0x10000, a read of 0x40 from 0x10000 ends at
      // 0x10040 and passes, while one byte more falls through to the error.
      if (address >= at && address + uint64_t(count) <= at + bytes.size()) {
        std::memcpy(data, bytes.data() + (address - at), size_t(count));
        return 0;
      }
    }
    return 0x27010003;  // the camera's "invalid address"
  }
  int32_t writeMem(uint64_t, const void*, int32_t, bool) override { return 0; }
  int32_t getUrlCount() override { return int32_t(urls.size()); }
  const GenTlUrlEntry* getUrlEntry(int32_t) override { return nullptr; }
  // The index is used unchecked, so callers have to hold it against getUrlCount first. The -1 and
  // 3 cases below depend on that order.
  GenTlText getUrl(int32_t index) override { return GenTlText(urls[size_t(index)].c_str()); }

  std::vector<std::string> urls;
  std::map<uint64_t, Bytes> memory;
  int reads = 0;
};

TEST(CameraXmlUrlTest, Table) {
  struct Case {
    const char* url;
    const char* location;
    const char* file;
    uint64_t address;
    uint32_t length;
  };
  // Address and length are read as hexadecimal, with or without 0x and in either letter case, and
  // a ?SchemaVersion tail does not disturb the length. An address without a length leaves both at
  // 0, whereas a length of 100000000, which needs 33 bits, zeroes only the length. Text without a
  // colon lands wholly in location.
  const Case cases[] = {
      {"Local:camera.xml;10000;2A3F", "Local", "camera.xml", 0x10000, 0x2A3F},
      {"local:camera.zip;0x0;10", "local", "camera.zip", 0, 0x10},
      {"LOCAL:a.xml;FFFF0000;100?SchemaVersion=1.1.0", "LOCAL", "a.xml", 0xFFFF0000, 0x100},
      {"local:a.xml;abcdef;1fF", "local", "a.xml", 0xABCDEF, 0x1FF},
      {"File:///C:/cameras/a.xml", "File", "///C:/cameras/a.xml", 0, 0},
      {"http://www.example.com/a.xml", "http", "//www.example.com/a.xml", 0, 0},
      {"Local:a.xml;10000", "Local", "a.xml", 0, 0},
      {"Local:a.xml;10000;100000000", "Local", "a.xml", 0x10000, 0},
      {"nothing", "nothing", "", 0, 0},
  };
  for (const Case& c : cases) {
    const CameraXmlUrl u = CameraXmlUrl::parse(c.url);
    EXPECT_STREQ(u.location.c_str(), c.location) << c.url;
    EXPECT_STREQ(u.fileName.c_str(), c.file) << c.url;
    EXPECT_EQ(u.address, c.address) << c.url;
    EXPECT_EQ(u.length, c.length) << c.url;
    EXPECT_STREQ(u.url.c_str(), c.url);
  }
}

TEST(CameraXmlFilesTest, IndexUrlAndNameLimits) {
  FakePort port;
  // Index 0 is the usable entry. Index 1 points to a file outside the camera, and index 2
  // announces 0x8000000 bytes, which is 128 MiB.
  port.urls = {"Local:camera.xml;10000;40", "File:C:/camera.xml", "Local:big.xml;0;8000000"};
  port.memory[0x10000] = Bytes(0x40, 'x');
  CameraXmlFiles files;
  char name[CameraXmlFiles::kNameSize];
  uint32_t length = 0;
  // -1 and 3 lie just outside the valid range 0 to 2.
  EXPECT_EQ(files.getXmlInfo(&port, -1, name, &length), QXERROR_BAD_INDEX);
  EXPECT_EQ(files.getXmlInfo(&port, 3, name, &length), QXERROR_BAD_INDEX);
  EXPECT_EQ(files.getXmlInfo(&port, 1, name, &length), QXERROR_UNSUPPORTED_DEVICE);
  EXPECT_EQ(files.getXmlInfo(&port, 2, name, &length), QXERROR_UNSUPPORTED_DEVICE) << "over 64 MiB";
  ASSERT_EQ(files.getXmlInfo(&port, 0, name, &length), 0);
  EXPECT_STREQ(name, "camera.xml");
  EXPECT_EQ(length, 0x40u);
  char small[16] = {};
  // Asking for 16 of the 64 bytes is no error: the caller gets the beginning of the file.
  EXPECT_EQ(files.readXmlFile(&port, 0, small, 16), 0);
  EXPECT_EQ(std::string(small, 16), std::string(16, 'x'));

  // A 300-character name keeps its extension: 251 characters of stem.
  std::string longName(296, 's');
  // 296 and 4 characters make 300. The result may hold 255, so the stem shrinks to 251 and the
  // four characters of the extension survive.
  longName.append(".xml");
  CameraXmlFiles::copyName(longName.c_str(), 300, name);
  EXPECT_EQ(std::strlen(name), 255u);
  std::string expected(251, 's');
  expected.append(".xml");
  EXPECT_EQ(std::string(name), expected);
  CameraXmlFiles::copyName(std::string(300, 'n').c_str(), 300, name);
  EXPECT_EQ(std::strlen(name), 255u) << "without a dot: cut";
}

TEST(CameraXmlFilesTest, ZippedFilesAreUnpackedAndReadOnce) {
  const std::string xml = "<RegisterDescription>" + std::string(5000, ' ') + "</RegisterDescription>";
  const Bytes zip = makeZip({{"inner_camera.xml", xml}});
  const Bytes encrypted = makeZip({{"secret.xml", "xxxx", false, 0x0001}});
  const Bytes broken = makeZip({{"inner.xml", xml, true, 0, false, false, true}});
  FakePort port;
  char url[3][96];
  // The size is printed in hexadecimal because the URL's length field is read that way. The 20000
  // is hexadecimal too and matches the block placed at 0x20000.
  std::snprintf(url[0], sizeof url[0], "Local:camera.zip;20000;%zx", zip.size());
  std::snprintf(url[1], sizeof url[1], "local:SECRET.ZIP;30000;%zx", encrypted.size());
  std::snprintf(url[2], sizeof url[2], "local:broken.zip;40000;%zx", broken.size());
  port.urls = {url[0], url[1], url[2], "Local:plain.xml;50000;8"};
  port.memory[0x20000] = zip;
  port.memory[0x30000] = encrypted;
  port.memory[0x40000] = broken;
  // The two spaces fill the text up to the 8 bytes its URL announces.
  port.memory[0x50000] = Bytes{'<', 'x', 'm', 'l', '/', '>', ' ', ' '};
  CameraXmlFiles files;
  char name[CameraXmlFiles::kNameSize];
  uint32_t length = 0;

  // The info call comes first because it supplies the unpacked length that sizes the output
  // buffer.
  ASSERT_EQ(files.getXmlInfoUnzipped(&port, 0, name, &length), 0);
  EXPECT_STREQ(name, "inner_camera.xml");
  EXPECT_EQ(length, xml.size());
  std::string out(length, '\0');
  ASSERT_EQ(files.getXmlFileUnzipped(&port, 0, out.data(), length), 0);
  EXPECT_EQ(out, xml);
  // The info call and the file call together cost one port read, so the unpacked file must be kept
  // in files between calls. The shorter request below is served from there as well.
  EXPECT_EQ(port.reads, 1) << "the archive is read once";
  std::string first(10, '\0');
  ASSERT_EQ(files.getXmlFileUnzipped(&port, 0, first.data(), 10), 0);
  EXPECT_EQ(first, xml.substr(0, 10));
  EXPECT_EQ(port.reads, 1);

  // Only an encrypted entry: the archive describes itself.
  ASSERT_EQ(files.getXmlInfoUnzipped(&port, 1, name, &length), 0);
  EXPECT_STREQ(name, "SECRET.ZIP");
  EXPECT_EQ(length, encrypted.size());
  Bytes raw(length);
  ASSERT_EQ(files.getXmlFileUnzipped(&port, 1, raw.data(), length), 0);
  EXPECT_EQ(raw, encrypted);

  // An announced entry that does not inflate is an error, not the archive.
  ASSERT_EQ(files.getXmlInfoUnzipped(&port, 2, name, &length), 0);
  EXPECT_STREQ(name, "inner.xml");
  std::string junk(length, '\0');
  EXPECT_EQ(files.getXmlFileUnzipped(&port, 2, junk.data(), length), CAMERA_DESCRIPTION_NOT_READABLE);

  // A plain file goes through unchanged.
  ASSERT_EQ(files.getXmlInfoUnzipped(&port, 3, name, &length), 0);
  EXPECT_STREQ(name, "plain.xml");
  char plain[8];
  ASSERT_EQ(files.getXmlFileUnzipped(&port, 3, plain, 8), 0);
  // The buffer has no terminating zero, so the length is given, leaving out the two padding
  // spaces.
  EXPECT_EQ(std::string(plain, 6), "<xml/>");
}

// An entry whose announced size its compressed bytes cannot give is refused
// before a block of that size is allocated, as the node-map build refuses it.
TEST(CameraXmlFilesTest, AnEntryAnnouncingMoreThanItsBytesCanHoldIsRefused) {
  const std::string xml = "<RegisterDescription>" + std::string(500, ' ') + "</RegisterDescription>";
  Bytes zip = makeZip({{"inflated.xml", xml}});
  // The central directory's uncompressed size: 60 MiB out of a few bytes.
  const uint8_t central[] = {0x50, 0x4B, 0x01, 0x02};
  // These four bytes are the signature that opens a central directory header in a zip file. The
  // check that follows keeps the patch from being written past the end.
  const auto at = std::search(zip.begin(), zip.end(), std::begin(central), std::end(central));
  ASSERT_NE(at, zip.end());
  // 60 MiB stays under the 64 MiB limit tried above, so the refusal has to come from comparing the
  // claim with the compressed bytes. Deflate yields at most about 1032 bytes for each one, so this
  // claim would need some 60 KB.
  const uint32_t claimed = 60u << 20;
  // The uncompressed size sits 24 bytes into the header. The copy uses the host's byte order,
  // which matches the format on a little-endian machine.
  std::memcpy(&*(at + 24), &claimed, 4);
  FakePort port;
  char url[96];
  // The URL carries the archive's true size, so the entry's claim is the only thing that is wrong.
  std::snprintf(url, sizeof url, "Local:camera.zip;20000;%zx", zip.size());
  port.urls = {url};
  port.memory[0x20000] = zip;
  CameraXmlFiles files;
  char name[CameraXmlFiles::kNameSize];
  uint32_t length = 0;
  EXPECT_EQ(files.getXmlInfoUnzipped(&port, 0, name, &length), QXERROR_UNSUPPORTED_DEVICE) << "command 7";
  Bytes out(16);
  EXPECT_EQ(files.getXmlFileUnzipped(&port, 0, out.data(), uint32_t(out.size())), QXERROR_UNSUPPORTED_DEVICE)
      << "command 6";
}

}  // namespace
}  // namespace QXC
