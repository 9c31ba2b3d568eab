// The ZIP reader on archives made here: the end record behind a comment, the
// entries it lists and skips, the disagreements that make extraction fail,
// and a bounded run of random damage.
#include "krnl0lib/camera/ziparchive.h"
#include "zip_writer.h"

#include <gtest/gtest.h>

#include <random>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kXml = [] {
  std::string x = "<?xml version=\"1.0\"?>\n<RegisterDescription>\n";
  for (int i = 0; i < 200; ++i) x += "  <Integer Name=\"Feature" + std::to_string(i) + "\"/>\n";
  return x + "</RegisterDescription>\n";
}();

std::string extractFirst(const Bytes& zip, bool* opened = nullptr, bool* extracted = nullptr) {
  ZipArchive a;
  const bool o = a.open(zip.data(), zip.data() + zip.size());
  if (opened) *opened = o;
  if (a.entries().empty()) return "";
  std::string out(ZipArchive::uncompressedSize(a.entries()[0]), '\0');
  const bool e = a.extract(a.entries()[0], reinterpret_cast<uint8_t*>(out.data()));
  if (extracted) *extracted = e;
  return e ? out : "";
}

TEST(ZipArchiveTest, EntriesAndFaultsTable) {
  struct Case {
    const char* name;
    std::vector<ZipEntrySpec> entries;
    std::string comment;
    bool opens;
    int listed;
    bool extracts;
  };
  const Case cases[] = {
      {"deflated", {{"a.xml", kXml}}, "", true, 1, true},
      {"stored", {{"a.xml", kXml, false}}, "", true, 1, true},
      {"behind a 100-byte comment", {{"a.xml", kXml}}, std::string(100, 'c'), true, 1, true},
      {"encrypted first, deflated second", {{"x.xml", "secret", false, 0x0001}, {"a.xml", kXml}}, "", true, 1, true},
      {"UTF-8 name skipped", {{"\xc3\xa4.xml", kXml, true, 0x0800}}, "", true, 0, false},
      {"data descriptor", {{"a.xml", kXml, true, 0x0008}}, "", true, 1, true},
      {"local size differs", {{"a.xml", kXml, true, 0, true}}, "", true, 1, false},
      {"stored sizes differ", {{"a.xml", kXml, false, 0, false, true}}, "", true, 1, false},
      {"deflate cut short", {{"a.xml", kXml, true, 0, false, false, true}}, "", true, 1, false},
  };
  for (const Case& c : cases) {
    const Bytes zip = makeZip(c.entries, c.comment);
    ZipArchive a;
    EXPECT_EQ(a.open(zip.data(), zip.data() + zip.size()), c.opens) << c.name;
    ASSERT_EQ(a.entries().size(), c.listed) << c.name;
    if (c.listed == 0) continue;
    bool extracted = false;
    const std::string out = extractFirst(zip, nullptr, &extracted);
    EXPECT_EQ(extracted, c.extracts) << c.name;
    if (c.extracts) {
      EXPECT_EQ(out, kXml) << c.name;
    }
  }
}

TEST(ZipArchiveTest, EndRecordEdges) {
  // An end record alone: an empty archive.
  Bytes empty = makeZip({});
  ASSERT_EQ(empty.size(), 22u);
  ZipArchive a;
  EXPECT_TRUE(a.open(empty.data(), empty.data() + empty.size()));
  EXPECT_TRUE(a.entries().empty());
  // A comment longer than the bytes behind the record: no end record.
  Bytes lying = empty;
  lying[20] = 5;
  EXPECT_FALSE(a.open(lying.data(), lying.data() + lying.size()));
  // A second disk, a directory past the end record, 21 bytes.
  Bytes disk = makeZip({{"a.xml", kXml}});
  disk[disk.size() - 22 + 4] = 1;
  EXPECT_FALSE(a.open(disk.data(), disk.data() + disk.size()));
  Bytes beyond = makeZip({{"a.xml", kXml}});
  beyond[beyond.size() - 22 + 16] += 10;
  EXPECT_FALSE(a.open(beyond.data(), beyond.data() + beyond.size()));
  EXPECT_FALSE(a.open(empty.data(), empty.data() + 21));
  // A header that does not fit its directory ends the walk; the entries
  // before it stay listed.
  Bytes two = makeZip({{"a.xml", kXml}, {"b.xml", kXml}});
  const size_t directorySize = two[two.size() - 22 + 12] | two[two.size() - 22 + 13] << 8;
  two[two.size() - 22 + 12] = uint8_t(directorySize - 10);
  EXPECT_FALSE(a.open(two.data(), two.data() + two.size()));
  EXPECT_EQ(a.entries().size(), 1);
}

TEST(ZipArchiveTest, RandomDamageStaysInsideTheArchive) {
  std::mt19937 random(4242);
  const Bytes good = makeZip({{"a.xml", kXml}, {"b.xml", kXml, false}}, "note");
  for (int round = 0; round < 3000; ++round) {
    Bytes zip = good;
    for (int m = int(random() % 6); m >= 0; --m) zip[random() % zip.size()] = uint8_t(random());
    if (random() % 5 == 0) zip.resize(random() % zip.size());
    // Exactly the archive's bytes on the heap, so any read past them is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[zip.size() + 1]);
    std::copy(zip.begin(), zip.end(), exact.get());
    ZipArchive a;
    a.open(exact.get(), exact.get() + zip.size());
    for (const uint8_t* entry : a.entries()) {
      const uint32_t size = ZipArchive::uncompressedSize(entry);
      if (size > 1u << 20) continue;
      std::unique_ptr<uint8_t[]> out(new uint8_t[size + 1]);
      a.extract(entry, out.get());
    }
  }
}

}  // namespace
}  // namespace QXC
