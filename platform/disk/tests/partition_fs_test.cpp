// The partition file system: a tree written to an image and read back, and
// the images that load refuses.
#include "disk/partition_fs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using disk::Directory;
using disk::File;
using disk::PartitionFs;

// The members are initialised in the order they are declared, so bytes must stay above image: the
// image takes the address and length of the sized vector. It keeps that raw pointer, so bytes must
// not be resized afterwards.
struct Image {
  explicit Image(size_t size) : bytes(size, 0), image(bytes.data(), bytes.size()) {}
  std::vector<uint8_t> bytes;
  disk::MemoryImage image;
};

TEST(PartitionFs, ATreeFlushedToTheImageLoadsBackWithItsContents) {
  Image img(4096);
  ASSERT_EQ(PartitionFs::format(&img.image), disk::kOk);
  {
    PartitionFs fs(&img.image);
    ASSERT_EQ(fs.load(), disk::kOk);
    Directory* etc = nullptr;
    ASSERT_EQ(fs.createDirectory(fs.root(), "etc", &etc), disk::kOk);
    File* file = nullptr;
    ASSERT_EQ(fs.createFile(etc, "a.cfg", &file), disk::kOk);
    uint32_t done = 0;
    ASSERT_EQ(fs.write(file, 0, "hello", 5, &done), disk::kOk);
    EXPECT_EQ(done, 5u);
    // Drops only the reference that createFile handed out. The directory still holds its own, so
    // the node stays in the tree and the flush below writes it.
    file->release();
    ASSERT_EQ(fs.flush(), disk::kOk);
  }
  // A second PartitionFs is needed because load reads the image only the first time; the earlier
  // object would answer from its own tree and prove nothing about the bytes in the image.
  PartitionFs fs(&img.image);
  ASSERT_EQ(fs.load(), disk::kOk);
  auto* etc = static_cast<Directory*>(fs.root()->child("etc", true));
  ASSERT_NE(etc, nullptr);
  auto* file = static_cast<File*>(etc->child("a.cfg", false));
  ASSERT_NE(file, nullptr);
  char text[16] = {};
  uint32_t done = 0;
  // Five bytes are stored and the read starts at 1, so 16 are asked for and 4 arrive. The zeroed
  // buffer supplies the terminator that the string comparison needs.
  ASSERT_EQ(fs.read(file, 1, text, sizeof text, &done), disk::kOk);
  EXPECT_EQ(done, 4u) << "a read past the end gives what is there";
  EXPECT_STREQ(text, "ello");
  // Position 5 equals the file's size, which counts as success with nothing read, not as an error.
  EXPECT_EQ(fs.read(file, 5, text, 1, &done), disk::kOk);
  EXPECT_EQ(done, 0u);
}

TEST(PartitionFs, GrowthBeyondTheImageIsRefused) {
  // The header, the root record and the file's record take 3 * 64 = 192 bytes, which leaves at
  // most 320 for contents, so 1024 bytes cannot fit.
  Image img(512);
  ASSERT_EQ(PartitionFs::format(&img.image), disk::kOk);
  PartitionFs fs(&img.image);
  ASSERT_EQ(fs.load(), disk::kOk);
  File* file = nullptr;
  ASSERT_EQ(fs.createFile(fs.root(), "f", &file), disk::kOk);
  std::vector<uint8_t> big(1024, 1);
  // Starts at a value other than 0 so that the check below shows the refused write itself sets
  // done to 0.
  uint32_t done = 7;
  EXPECT_EQ(fs.write(file, 0, big.data(), uint32_t(big.size()), &done), disk::kNoSpace);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(fs.setSize(file, int64_t(1) << 40), disk::kNoSpace);
  // A single byte at a huge position: the end the file would need, not the length written, has to
  // decide. 2^62 + 1 still fits an int64_t.
  EXPECT_EQ(fs.write(file, (int64_t(1) << 62), big.data(), 1, &done), disk::kNoSpace);
  EXPECT_EQ(file->size(), 0);
  file->release();
}

// A formatted 4 KiB image with one file "f" of 4 bytes at offset 256, and
// a way to spoil one field of it.
std::vector<uint8_t> sample() {
  std::vector<uint8_t> b(4096, 0);
  disk::MemoryImage image(b.data(), b.size());
  PartitionFs::format(&image);
  PartitionFs fs(&image);
  fs.load();
  File* f = nullptr;
  fs.createFile(fs.root(), "f", &f);
  uint32_t done = 0;
  fs.write(f, 0, "data", 4, &done);
  f->release();
  fs.flush();
  return b;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

TEST(PartitionFs, ImagesWithBadFieldsAreRefused) {
  // Header plus root record, so 128. Within a record the parent is at +0, the kind at +4, the name
  // length at +5, the data offset at +8, the size at +16 and the name at +24; the cases below add
  // these to kRec1.
  constexpr size_t kRec1 = 64 + 64;  // the file's record
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
  };
  // Each case changes one field of a valid image, so one check has to catch it. For example, data
  // at 4094 with 4 bytes ends at 4098, past 4096. The last size is 2^64 - 101: added to the data
  // offset it wraps to a small number, which a plain comparison of the sum with the image size
  // would let through.
  const Case cases[] = {
      {"magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
      {"image size", [](std::vector<uint8_t>& b) { put64(b, 8, 8192); }},
      {"no nodes", [](std::vector<uint8_t>& b) { put32(b, 16, 0); }},
      {"node count past the image", [](std::vector<uint8_t>& b) { put32(b, 16, 0xFFFFFFFF); }},
      {"table inside the header", [](std::vector<uint8_t>& b) { put32(b, 20, 8); }},
      {"table past the image", [](std::vector<uint8_t>& b) { put32(b, 20, 0xFFFFFF00); }},
      {"root with a parent", [](std::vector<uint8_t>& b) { put32(b, 64, 0); }},
      {"parent after the node", [](std::vector<uint8_t>& b) { put32(b, kRec1, 1); }},
      {"unknown kind", [](std::vector<uint8_t>& b) { b[kRec1 + 4] = 9; }},
      {"name too long", [](std::vector<uint8_t>& b) { b[kRec1 + 5] = 41; }},
      {"empty name", [](std::vector<uint8_t>& b) { b[kRec1 + 5] = 0; }},
      {"separator in a name", [](std::vector<uint8_t>& b) { b[kRec1 + 24] = '/'; }},
      {"data inside the table", [](std::vector<uint8_t>& b) { put64(b, kRec1 + 8, 64); }},
      {"data past the image", [](std::vector<uint8_t>& b) { put64(b, kRec1 + 8, 4094); }},
      {"size wrapping the offset", [](std::vector<uint8_t>& b) { put64(b, kRec1 + 16, ~uint64_t(0) - 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh sample for each case, so no earlier damage carries over.
    std::vector<uint8_t> b = sample();
    {
      disk::MemoryImage image(b.data(), b.size());
      PartitionFs fs(&image);
      ASSERT_EQ(fs.load(), disk::kOk) << "the unspoilt sample loads";
    }
    c.spoil(b);
    disk::MemoryImage image(b.data(), b.size());
    PartitionFs fs(&image);
    EXPECT_EQ(fs.load(), disk::kBadImage);
    // A refused image must leave no partly built tree for callers to reach.
    EXPECT_EQ(fs.root(), nullptr);
  }
}

TEST(PartitionFs, OverlappingFilesAndDuplicateNamesAreRefused) {
  std::vector<uint8_t> b(4096, 0);
  {
    disk::MemoryImage image(b.data(), b.size());
    PartitionFs::format(&image);
    PartitionFs fs(&image);
    fs.load();
    for (const char* name : {"a", "b"}) {
      File* f = nullptr;
      fs.createFile(fs.root(), name, &f);
      uint32_t done = 0;
      fs.write(f, 0, "1234", 4, &done);
      f->release();
    }
    fs.flush();
  }
  std::vector<uint8_t> overlap = b;
  uint64_t first = 0;
  // Record 1 has its data offset at 64 + 64 + 8 = 136 and record 2 at 200. Moving the second file
  // to two bytes after the start of the first makes the two 4-byte ranges share two bytes, while
  // both still lie inside the image.
  std::memcpy(&first, &overlap[64 + 64 + 8], 8);
  put64(overlap, 64 + 128 + 8, first + 2);
  std::vector<uint8_t> duplicate = b;
  // Byte 216 is the first character of record 2's name; the change gives the root two children
  // named "a".
  duplicate[64 + 128 + 24] = 'a';
  for (std::vector<uint8_t>* spoilt : {&overlap, &duplicate}) {
    disk::MemoryImage image(spoilt->data(), spoilt->size());
    PartitionFs fs(&image);
    EXPECT_EQ(fs.load(), disk::kBadImage);
  }
}

}  // namespace
