// The frame records of the virtual USB network device: taking OUT transfers
// apart into frames and writing frames into IN transfers of any size.
#include "krnl0lib/network/usbnetrecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds records by hand, feeds them to UsbNetRecordReader through readAll and compares the
// frames, the drop count and the transfers used up with what was put in. A record here is a header
// of two bytes, the frame and a trailer of four. The writing tests go the other way:
// usbNetWriteRecord fills buffers of chosen sizes, and the bytes are compared or given back to the
// reader. The reader keeps a partly read record between reads, so a single reader must serve all
// transfers of a case and be reset after each complete record.
constexpr int32_t kCapacity = 1536;

// Bytes step by 7 modulo 256, so a value returns only after 256 bytes and a lost or shifted byte
// shows up as a mismatch.
Bytes frame(size_t length, uint8_t seed) {
  Bytes f(length);
  for (size_t i = 0; i < length; ++i) f[i] = uint8_t(seed + i * 7);
  return f;
}

// A record as Windows writes it: the header high byte first, any trailer.
Bytes record(const Bytes& f, uint16_t flags = 0) {
  // The length covers frame and trailer but not the header itself: a frame of 60 gives 64 in a
  // record of 66 bytes.
  const size_t length = f.size() + 4;
  Bytes r{uint8_t((length >> 8) | (flags >> 8)), uint8_t(length)};
  r.insert(r.end(), f.begin(), f.end());
  r.insert(r.end(), {0x11, 0x22, 0x33, 0x44});
  return r;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Outcome {
  std::vector<Bytes> frames;
  int dropped = 0;
  int completed = 0;  // transfers used up
};

// Reads transfers the way the adapter's send side does: a read per step, a
// frame taken whenever a record is complete.
Outcome readAll(const std::vector<Bytes>& transfers, int32_t capacity = kCapacity) {
  Outcome out;
  UsbNetRecordReader reader;
  Bytes buffer(size_t(capacity) + 64, 0);
  for (const Bytes& t : transfers) {
    // The position starts anew with each transfer while the reader lives on, which lets a record
    // begun in one transfer end in the next.
    int32_t position = 0;
    // The bound turns a reader that makes no progress into a wrong completed count instead of a
    // hang.
    for (int guard = 0; guard < 10000; ++guard) {
      const bool used = reader.read(t.data(), int32_t(t.size()), &position, buffer.data(), capacity);
      // Checked before used, because the read that completes a record can also use up the
      // transfer; leaving first would lose that frame.
      if (reader.complete()) {
        // A complete record with frame length 0 is one without a usable frame: empty, only a
        // trailer, or too large for capacity.
        if (int32_t n = reader.frameLength()) {
          out.frames.emplace_back(buffer.begin(), buffer.begin() + n);
        } else {
          ++out.dropped;
        }
        reader.reset();
      }
      if (used) {
        ++out.completed;
        break;
      }
    }
  }
  return out;
}

TEST(UsbNetRecords, OutTransfersGiveTheFramesOfTheirRecords) {
  const Bytes full = frame(1514, 1), a = frame(60, 2), b = frame(342, 3), big = frame(4000, 4);
  const Bytes rb = record(b);
  ASSERT_EQ(record(full)[0] << 8 | record(full)[1], 1518) << "the header counts frame and trailer";
  struct Case {
    const char* what;
    std::vector<Bytes> transfers;
    std::vector<Bytes> frames;
    int dropped;
  };
  // A record with 0x8000 in its header discards the rest of its transfer and is not counted as
  // dropped. A length of 0 is followed directly by the next header, with no trailer. The record
  // over three transfers has 348 bytes, cut into 1, 99 and 248, so the first cut splits its
  // header.
  const std::vector<Case> cases = {
      {"one record of 1518", {record(full)}, {full}, 0},
      {"two records", {join({record(a), record(b)})}, {a, b}, 0},
      {"a command ends the transfer", {join({record(a, 0x8000), record(b)})}, {}, 0},
      {"a command after a frame", {join({record(a), record(b, 0x8000), record(a)})}, {a}, 0},
      {"a record of length 0", {join({Bytes{0, 0}, record(b)})}, {b}, 1},
      {"a record of only a trailer", {join({Bytes{0, 4, 1, 2, 3, 4}, record(b)})}, {b}, 1},
      {"a record larger than the buffer", {join({record(big), record(a)})}, {a}, 1},
      {"a header cut off at the end", {join({record(a), Bytes{0x00}})}, {a}, 0},
      {"an empty transfer", {Bytes{}}, {}, 0},
      {"a record over three transfers",
       {Bytes(rb.begin(), rb.begin() + 1), Bytes(rb.begin() + 1, rb.begin() + 100), Bytes(rb.begin() + 100, rb.end())},
       {b},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = readAll(c.transfers);
    EXPECT_EQ(o.frames, c.frames);
    EXPECT_EQ(o.dropped, c.dropped);
    EXPECT_EQ(o.completed, int(c.transfers.size())) << "every transfer is used up";
  }
}

TEST(UsbNetRecords, TwoRecordsCutAnywhereGiveTheSameTwoFrames) {
  const Bytes a = frame(60, 9), b = frame(100, 10);
  const Bytes stream = join({record(a), record(b)});
  // The stream has 66 + 106 = 172 bytes. Cuts 0 and 172 make one transfer empty, 1 and 67 split a
  // header, and 66 falls between the records.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Outcome o =
        readAll({Bytes(stream.begin(), stream.begin() + long(cut)), Bytes(stream.begin() + long(cut), stream.end())});
    EXPECT_EQ(o.frames, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(o.dropped, 0);
  }
}

TEST(UsbNetRecords, AFrameOfTheLargestSizeFitsTheBufferWithoutItsTrailer) {
  // The trailer is read into the buffer's slack, or not at all: never past
  // the buffer.
  const Bytes f = frame(kCapacity, 5);
  // The four bytes behind the capacity lie where a stored trailer would land, so their fill value
  // must survive.
  Bytes buffer(kCapacity + 4, 0xAB);
  UsbNetRecordReader reader;
  const Bytes r = record(f);
  int32_t position = 0;
  EXPECT_TRUE(reader.read(r.data(), int32_t(r.size()), &position, buffer.data(), kCapacity));
  ASSERT_TRUE(reader.complete());
  EXPECT_EQ(reader.frameLength(), kCapacity);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + kCapacity), f);
  EXPECT_EQ(Bytes(buffer.begin() + kCapacity, buffer.end()), Bytes(4, 0xAB));
}

TEST(UsbNetRecords, AFrameOf60BytesIsAnInTransferOf66) {
  const Bytes f = frame(60, 3);
  // Header high byte first: 60 + 4 reads 00 40.
  Bytes expected{0x00, 0x40};
  expected.insert(expected.end(), f.begin(), f.end());
  expected.insert(expected.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  Bytes buffer(2048, 0xCC);
  // Counts record bytes, header and trailer included, not frame bytes; it ends at 66 for a frame
  // of 60.
  int32_t handed = 0;
  const int32_t n = usbNetWriteRecord(f.data(), int32_t(f.size()), &handed, buffer.data(), int32_t(buffer.size()));
  ASSERT_EQ(n, 66);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), expected);
  EXPECT_EQ(handed, usbNetRecordBytes(60));
  EXPECT_EQ(buffer[66], 0xCC) << "nothing written past the record";
}

TEST(UsbNetRecords, InTransfersOfAnySizeReadBackAsTheRecord) {
  const Bytes f = frame(1514, 4);
  Bytes whole(size_t(usbNetRecordBytes(1514)));
  int32_t handed = 0;
  ASSERT_EQ(usbNetWriteRecord(f.data(), 1514, &handed, whole.data(), int32_t(whole.size())), int32_t(whole.size()));
  // What the reader of the other direction makes of it: the same frame.
  EXPECT_EQ(readAll({whole}).frames, std::vector<Bytes>{f});
  // Size 1 splits the header and 2 ends right after it. Header and frame take 1516 bytes, so 1517,
  // 1518 and 1519 cut inside the trailer.
  for (int32_t size : {1, 2, 3, 5, 6, 64, 512, 1517, 1518, 1519}) {
    SCOPED_TRACE(size);
    Bytes joined;
    int32_t at = 0;
    for (int pieces = 0; at < usbNetRecordBytes(1514) && pieces < 4000; ++pieces) {
      // One byte more than the writer is told of, to catch a write past size.
      Bytes buffer(size_t(size) + 1, 0xCC);
      const int32_t n = usbNetWriteRecord(f.data(), 1514, &at, buffer.data(), size);
      ASSERT_GT(n, 0);
      ASSERT_LE(n, size);
      EXPECT_EQ(buffer[size_t(size)], 0xCC);
      joined.insert(joined.end(), buffer.begin(), buffer.begin() + n);
    }
    EXPECT_EQ(joined, whole);
  }
}

}  // namespace
}  // namespace QXC
