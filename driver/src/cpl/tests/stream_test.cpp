/*
 * Checks how bytes travel through buffers and output streams, and how path text is split and
 * joined again. A Buffer either owns storage that grows or borrows a fixed block. An OStream
 * gathers writes in a buffer of its own and hands them to a StreamTarget, here a recording one or,
 * through BinWriter, a Buffer. The stream's destructor does the last flush, so tests that need it
 * keep the stream in an inner block and read the results after it closes.
 */
#include "cpl/stream.h"

#include "alloc_balance.h"
#include "cpl/blockalloc.h"
#include "cpl/exception.h"
#include "cpl/filepath.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace QXC {
namespace {

using StreamTest = AllocBalanceTest;

// The pattern repeats after 26 characters, so most lost or shifted data shows in a compare, and a
// different first keeps old and new content apart.
std::string bytes(int n, char first = 'a') {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s.push_back(static_cast<char>(first + i % 26));
  }
  return s;
}

// The capacity grows by the largest of the missing bytes, the current capacity and 4096. For
// {5000, 1000, 20000} the write ends at 21000, so 16000 bytes are missing and the result is 21000.
// For {5000, 100, 9000} only 4100 are missing, so the capacity doubles to 10000.
TEST_F(StreamTest, BufferGrowth) {
  struct Case {
    int capacity;   // of owned storage made beforehand, 0 for none
    int position;
    int write;
    int newCapacity;
  };
  const Case cases[] = {
      {100, 90, 20, 4196},          // + max(10, 100, 4096)
      {0, 0, 1, 4096},              // no storage yet
      {5000, 5000, 10, 10000},      // + the capacity when that is larger
      {5000, 100, 9000, 5000 + 5000},
      {5000, 1000, 20000, 5000 + 16000},  // + what is missing when that is larger
      {100, 50, 50, 100},           // fits: no growth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.position << " + " << c.write);
    if (c.capacity > 0) {
      // Owned storage of exactly the capacity the case asks for.
      std::string fill = bytes(c.capacity, 'A');
      Buffer exact;
      // Storage is set up by hand because growth by writing starts at 4096 and could not give a
      // capacity of 100. owned holds the block, and data must point to its start.
      exact.owned = _allocBlock(static_cast<size_t>(c.capacity));
      exact.data = static_cast<uint8_t*>(exact.owned);
      std::memcpy(exact.data, fill.data(), static_cast<size_t>(c.capacity));
      exact.capacity = c.capacity;
      exact.size = c.capacity;
      exact.position = c.position;
      std::string more = bytes(c.write, 'a');
      EXPECT_EQ(exact.write(more.data(), c.write), c.write);
      EXPECT_EQ(exact.capacity, c.newCapacity);
      EXPECT_EQ(exact.position, c.position + c.write);
      // The end moves only if the write passes it: 90 + 20 gives 110, while 50 + 50 leaves it at
      // 100.
      EXPECT_EQ(exact.size, std::max(c.capacity, c.position + c.write));
      EXPECT_EQ(std::memcmp(exact.data, fill.data(), static_cast<size_t>(c.position)), 0) << "old content kept";
      EXPECT_EQ(std::memcmp(exact.data + c.position, more.data(), static_cast<size_t>(c.write)), 0);
    } else {
      Buffer b;
      EXPECT_EQ(b.write("x", 1), 1);
      EXPECT_EQ(b.capacity, c.newCapacity);
    }
  }
  // A long series of small writes copies the content only a few times.
  Buffer grown;
  int reallocations = 0;
  uint8_t* last = nullptr;
  for (int i = 0; i < 100000; ++i) {
    grown.write("0123456789", 10);
    if (grown.data != last) {
      ++reallocations;
      last = grown.data;
    }
  }
  EXPECT_EQ(grown.size, 1000000);
  // The first block has 4096 bytes and eight doublings reach 1048576, enough for the million
  // bytes, which makes nine blocks. Growing by a fixed 4096 would take more than two hundred.
  EXPECT_LE(reallocations, 10);
}

TEST_F(StreamTest, BufferReadAndWriteEdges) {
  Buffer b;
  EXPECT_EQ(b.write("hello", 5), 5);
  EXPECT_EQ(b.size, 5);
  EXPECT_EQ(b.position, 5);
  char out[8] = {};
  EXPECT_EQ(b.read(out, 3), 0) << "reading at the end gives nothing";
  EXPECT_EQ(b.position, 5) << "and leaves the position";
  b.position = 1;
  EXPECT_EQ(b.read(out, 3), 3);
  EXPECT_STREQ(out, "ell");
  // The position is 4 and the size 5, so a request for 10 is cut to the one byte left.
  EXPECT_EQ(b.read(nullptr, 10), 1) << "null data skips";
  EXPECT_EQ(b.position, 5);
  EXPECT_EQ(b.read(out, -1), 0);
  b.position = 2;
  EXPECT_EQ(b.write("XY", 2), 2);
  EXPECT_EQ(b.size, 5) << "overwriting inside keeps the end";
  EXPECT_EQ(std::memcmp(b.data, "heXYo", 5), 0);
  // The overwrite ended at 4, so three reserved bytes move the end from 5 to 7.
  EXPECT_EQ(b.write(nullptr, 3), 3) << "null data reserves room";
  EXPECT_EQ(b.size, 7);
  EXPECT_EQ(b.write("z", 0), 0);
  EXPECT_EQ(b.write("z", -4), 0);
  EXPECT_EQ(b.size, 7);
}

TEST_F(StreamTest, BorrowedBufferNeverGrows) {
  char memory[8] = {};
  Buffer b(memory, 8);
  EXPECT_EQ(b.write("abcdef", 6), 6);
  EXPECT_EQ(b.write("ghijk", 5), 2) << "cut to the room left";
  EXPECT_EQ(b.write("x", 1), 0);
  EXPECT_EQ(b.capacity, 8);
  EXPECT_EQ(std::memcmp(memory, "abcdefgh", 8), 0);
  // The third argument sets the size, so bytes already in memory can be read without a write
  // first.
  Buffer full(memory, 8, 8);
  char out[8];
  EXPECT_EQ(full.read(out, 8), 8);
  EXPECT_EQ(std::memcmp(out, "abcdefgh", 8), 0);
}

TEST_F(StreamTest, FailedGrowthRaisesAndKeepsTheBuffer) {
  Buffer b;
  b.write("keep", 4);
  std::string big = bytes(5000);
  BlockAllocTesting::failAfter(0);
  // The write would end at 5004, past the 4096 already there, so it needs a new block and raises.
  // The old block may be released only once the new one has been obtained, or the content would be
  // lost with it.
  NTSTATUS status = SehGuard([&] { b.write(big.data(), 5000); });
  BlockAllocTesting::allowAll();
  EXPECT_EQ(static_cast<uint32_t>(status), 0x101A0000u);
  EXPECT_EQ(b.size, 4);
  EXPECT_EQ(b.capacity, 4096);
  EXPECT_EQ(std::memcmp(b.data, "keep", 4), 0);
}

// A target that records every write and takes at most `limit` bytes per call.
class RecordingTarget : public StreamTarget {
 public:
  // Results are kept behind pointers because the stream deletes this target, and they are read
  // after that.
  RecordingTarget(std::vector<int>* calls, std::string* data, int limit, int* destroyed)
      : calls_(calls), data_(data), limit_(limit), destroyed_(destroyed) {}
  ~RecordingTarget() override { ++*destroyed_; }
  bool atEnd() override { return true; }
  int position() override { return static_cast<int>(data_->size()); }
  int read(void*, int) override { return 0; }
  int write(const void* data, int length) override {
    // Records the length offered, not the length taken, so the test sees the block sizes the
    // stream chose.
    calls_->push_back(length);
    int n = length < limit_ ? length : limit_;
    data_->append(static_cast<const char*>(data), static_cast<size_t>(n));
    return n;
  }

 private:
  std::vector<int>* calls_;
  std::string* data_;
  int limit_;
  int* destroyed_;
};

class TestStream : public OStream {
 public:
  TestStream(StreamTarget* target, bool writeThrough) : OStream(target) {
    if (writeThrough) {
      flags |= _WRITE_THROUGH;
    }
  }
};

TEST_F(StreamTest, OStreamCollectsSmallWritesAndPassesLargeBlocksThrough) {
  struct Case {
    bool writeThrough;
    std::vector<int> writes;
    std::vector<int> targetCalls;  // lengths handed to the target, in order
  };
  // In {100, 40000}, 32668 bytes of the second write fill the buffer to 32768, and the 7332 left
  // reach the target as the second call. Without write-through, 40000 splits into 32768 and 7232.
  const Case cases[] = {
      // Small writes stay in the stream buffer until the destructor flushes.
      {true, {10, 20, 30}, {60}},
      // Without a buffer yet, a block above 8192 goes straight through.
      {true, {9000}, {9000}},
      // Exactly 8192 does not: it is buffered.
      {true, {8192}, {8192}},
      // A full buffer is flushed; the rest above 8192 goes through.
      {true, {100, 40000}, {0x8000, 40000 - (0x8000 - 100)}},
      // Without write-through everything passes through the 32 KB buffer.
      {false, {40000}, {0x8000, 40000 - 0x8000}},
      {false, {0x8000}, {0x8000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with " << c.writes.size() << " writes, first " << c.writes[0]);
    std::vector<int> calls;
    std::string received;
    std::string sent;
    int destroyed = 0;
    {
      TestStream stream(new RecordingTarget(&calls, &received, 1 << 30, &destroyed), c.writeThrough);
      for (int n : c.writes) {
        // The starting character depends on the bytes sent so far: writes of 10, 20 and 30 start
        // with a, d and c, so swapped blocks would show.
        std::string block = bytes(n, static_cast<char>('a' + sent.size() % 7));
        EXPECT_EQ(stream.write(block.data(), n), n);
        sent += block;
      }
      EXPECT_FALSE(stream.failed());
    }
    EXPECT_EQ(destroyed, 1) << "the stream deletes its target";
    std::vector<int> nonEmpty;
    // Calls without data are ignored, since the table only describes how the bytes are divided.
    for (int n : calls) {
      if (n > 0) nonEmpty.push_back(n);
    }
    EXPECT_EQ(nonEmpty, c.targetCalls);
    EXPECT_EQ(received, sent);
  }
}

TEST_F(StreamTest, TargetThatStopsTakingSetsTheFailedFlag) {
  std::vector<int> calls;
  std::string received;
  int destroyed = 0;
  {
    TestStream stream(new RecordingTarget(&calls, &received, 0, &destroyed), true);
    EXPECT_EQ(stream.write("abc", 3), 3) << "buffered, not yet handed over";
    EXPECT_FALSE(stream.flush());
    EXPECT_TRUE(stream.failed());
    // A refused flush keeps the bytes in the stream buffer.
    EXPECT_EQ(stream.buffered(), 3);
    std::string big = bytes(0x9000);
    // Three bytes already wait in the buffer, so 32765 more fill it. The next flush gets nothing
    // out, and the write must return this short count instead of trying forever.
    EXPECT_EQ(stream.write(big.data(), 0x9000), 0x8000 - 3) << "stops when the full buffer cannot be flushed";
    EXPECT_TRUE(stream.failed());
  }
  EXPECT_TRUE(received.empty());

  // A target that takes part of each block: flush keeps the rest at the front.
  calls.clear();
  {
    // At two bytes per call the target needs at least three calls, for ab, cd and e, and what
    // remains after a partial one must stay in order.
    TestStream stream(new RecordingTarget(&calls, &received, 2, &destroyed), false);
    stream.write("abcde", 5);
    EXPECT_TRUE(stream.flush());
    EXPECT_FALSE(stream.failed());
  }
  EXPECT_EQ(received, "abcde");
}

TEST_F(StreamTest, OStreamWithoutTargetCannotFlush) {
  TestStream stream(nullptr, false);
  EXPECT_FALSE(stream.flush());
  // Without a target the byte is not even buffered, so the caller learns at once that nothing was
  // accepted.
  EXPECT_EQ(stream.write("x", 1), 0);
  EXPECT_EQ(stream.position(), 0);
}

TEST_F(StreamTest, BinWriterFillsAMemoryBuffer) {
  Buffer code;
  std::string sent;
  {
    BinWriter writer(&code);
    EXPECT_EQ(writer.flags & Ios::_WRITE_THROUGH, Ios::_WRITE_THROUGH);
    EXPECT_EQ(writer.bufferCapacity, 0) << "no stream buffer before the first flush";
    const char head[] = {'\xFA', '\xF4'};
    EXPECT_EQ(writer.write(head, 2), 2);
    sent.append(head, 2);
    EXPECT_EQ(writer.bufferCapacity, 0x8000);
    EXPECT_EQ(code.size, 0) << "still in the stream buffer";
    EXPECT_EQ(writer.buffered(), 2);
    EXPECT_TRUE(writer.flush());
    EXPECT_EQ(code.size, 2);
    EXPECT_EQ(writer.position(), 2);

    // This block is larger than 8192 and still gets buffered, because the first write has already
    // created the stream buffer; the 9000 byte case above starts without one.
    std::string block = bytes(10000, 'b');
    EXPECT_EQ(writer.write(block.data(), 10000), 10000);
    sent += block;
    EXPECT_EQ(code.size, 2) << "fits into the stream buffer";
    std::string more = bytes(30000, 'c');
    EXPECT_EQ(writer.write(more.data(), 30000), 30000);
    sent += more;
    EXPECT_EQ(code.size, 2 + 0x8000) << "the full buffer was flushed";
    // 40000 bytes were written since the explicit flush; one full buffer of 32768 went out and
    // 7232 remain.
    EXPECT_EQ(writer.buffered(), 10000 + 30000 - 0x8000);
  }
  ASSERT_EQ(code.size, static_cast<int>(sent.size())) << "destruction flushes";
  EXPECT_EQ(std::memcmp(code.data, sent.data(), sent.size()), 0);
}

// --- file paths ------------------------------------------------------------------------------

std::string printed(const FilePath& path) {
  std::string out;
  // printTo hands over one character at a time. The lambda captures nothing, so the string travels
  // as the context pointer.
  path.printTo([](void* context, char c) { static_cast<std::string*>(context)->push_back(c); }, &out);
  return out;
}

std::string componentsOf(const FilePath& path) {
  std::string out;
  for (int32_t i = 0; i < path.components.count; ++i) {
    out += std::string(i ? "|" : "") + path.components[i].c_str();
  }
  return out;
}

// The text after the last separator becomes the name, split at its last dot, unless it is empty, a
// single dot or a double dot; the dots become components instead. The printed form has a dot after
// the name even when the extension is empty, and repeated separators add no empty component.
TEST_F(StreamTest, FilePathParse) {
  struct Case {
    const char* text;
    const char* root;
    const char* components;  // joined by |
    const char* name;
    const char* extension;
    const char* printed;
  };
  const Case cases[] = {
      {"C:\\dir\\file.txt", "C:", "dir", "file", "txt", "C:\\dir\\file.txt"},
      {"c:/dir/file.txt", "C:", "dir", "file", "txt", "C:\\dir\\file.txt"},  // drive printed upper case
      {"\\\\server\\share\\a.b", "\\\\server", "share", "a", "b", "\\\\server\\share\\a.b"},
      {"\\\\?\\C:\\x\\y.z", "C:", "x", "y", "z", "C:\\x\\y.z"},
      {"//?/D:/q", "D:", "", "q", "", "D:\\q."},
      {"C:\\dir\\", "C:", "dir", "", "", "C:\\dir\\."},   // ends with a separator: no name
      {"C:\\a\\..", "C:", "a|..", "", "", "C:\\a\\..\\."},  // ".." is never the name
      {"C:\\a\\.", "C:", "a|.", "", "", "C:\\a\\.\\."},
      {"<dev>\\x.sys", "<dev>", "", "x", "sys", "<dev>\\x.sys"},
      {"dir/sub//file", "", "dir|sub", "file", "", "\\dir\\sub\\file."},
      {"archive.tar.gz", "", "", "archive.tar", "gz", "\\archive.tar."
                                                          "gz"},
      {"C:", "C:", "", "", "", "C:\\."},
      {"", "", "", "", "", "\\."},
      {"\xe9:\\x", "", "\xe9:", "x", "", "\\\xe9:\\x."},  // not an ASCII drive letter
      {"<open", "<open", "", "", "", "<open\\."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FilePath path;
    path.parse(c.text, nullptr);
    EXPECT_STREQ(path.root.c_str(), c.root);
    EXPECT_EQ(componentsOf(path), c.components);
    EXPECT_STREQ(path.name.c_str(), c.name);
    EXPECT_STREQ(path.extension.c_str(), c.extension);
    EXPECT_EQ(printed(path), c.printed);
  }
}

TEST_F(StreamTest, FilePathRelativeToABase) {
  FilePath base;
  base.parse("D:\\base\\dir\\ignored.txt", nullptr);
  struct Case {
    const char* text;
    const char* root;
    const char* components;
    const char* name;
  };
  const Case cases[] = {
      {"file.txt", "D:", "base|dir", "file"},         // no root, relative: root and components
      {"sub\\file.txt", "D:", "base|dir|sub", "file"},
      {"\\top\\file.txt", "D:", "top", "file"},       // no root, absolute: the root only
      {"C:\\abs\\file.txt", "C:", "abs", "file"},     // root and separator: complete already
      {"C:rel.txt", "C:", "base|dir", "rel"},         // root without separator: components
      {"..\\up.txt", "D:", "base|dir|..", "up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FilePath path;
    path.parse(c.text, &base);
    EXPECT_STREQ(path.root.c_str(), c.root);
    EXPECT_EQ(componentsOf(path), c.components);
    EXPECT_STREQ(path.name.c_str(), c.name);
  }
  // Parsing again replaces everything.
  FilePath again;
  again.parse("C:\\one\\two\\three.x", nullptr);
  // The second text has no root and no directory, so anything left over from the first parse would
  // show here.
  again.parse("four", nullptr);
  EXPECT_EQ(componentsOf(again), "");
  EXPECT_STREQ(again.root.c_str(), "");
  EXPECT_STREQ(again.name.c_str(), "four");
}

TEST_F(StreamTest, FileNamesAndComponentRemoval) {
  struct Case {
    const char* fileName;
    const char* name;
    const char* extension;
    const char* joined;
  };
  // A single dot at either end does not split the name. With a second dot, as in .a.b, the last
  // one does.
  const Case cases[] = {
      {"archive.tar.gz", "archive.tar", "gz", "archive.tar.gz"},
      {".bashrc", ".bashrc", "", ".bashrc"},    // starts with its only dot: whole
      {"file.", "file.", "", "file."},          // ends with its only dot: whole
      {"noext", "noext", "", "noext"},
      {"a.b", "a", "b", "a.b"},
      {".a.b", ".a", "b", ".a.b"},
      {"", "", "", ""},
      {nullptr, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileName ? c.fileName : "(null)");
    FilePath path;
    path.setName(c.fileName);
    EXPECT_STREQ(path.name.c_str(), c.name);
    EXPECT_STREQ(path.extension.c_str(), c.extension);
    EXPECT_STREQ(path.fileName().c_str(), c.joined);
  }
  FilePath onlyExtension;
  onlyExtension.extension = _string<char>("sys", _strMax);
  // With an empty name fileName() leaves out the dot, unlike a printed path, which keeps it beside
  // an empty part.
  EXPECT_STREQ(onlyExtension.fileName().c_str(), "sys");

  struct Removal {
    int32_t index;
    const char* left;
  };
  const Removal removals[] = {{0, "b|c|d"}, {-1, "a|b|c"}, {-4, "b|c|d"}, {4, "a|b|c|d"}, {-5, "a|b|c|d"}, {2, "a|b|d"}};
  for (const Removal& r : removals) {
    FilePath path;
    // The trailing separator makes d a component too, so there are four to index.
    path.parse("\\a\\b\\c\\d\\", nullptr);
    // Negative indexes count from the end: -1 removes d and -4 removes a. Both 4 and -5 lie
    // outside the four components and change nothing.
    path.removeComponent(r.index);
    EXPECT_EQ(componentsOf(path), r.left) << r.index;
  }
}

TEST_F(StreamTest, FilePathPrintsThroughAStream) {
  FilePath path;
  path.parse("c:\\Windows\\System32\\drivers\\orvane.sys", nullptr);
  Buffer out;
  {
    BinWriter writer(&out);
    path.print(writer);
  }
  // The length comes from out.size because the printed bytes carry no terminator. They are
  // complete only now that the writer's destructor has flushed.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), static_cast<size_t>(out.size)),
            "C:\\Windows\\System32\\drivers\\orvane.sys");
}

}  // namespace
}  // namespace QXC
