// GVSP reassembly without a network: stream datagrams as the IPv4 layer hands
// them over (fragments, IP options), their headers, the blocks they fill in
// every order with duplicates, losses and overruns, the leader and trailer
// information, the single-link pool and the stream's queues and drop reports.
#include "gvsp_datagrams.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevbufferpool.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevstream.h"

#include <gtest/gtest.h>

#include "krnl0lib/realtime/realtimer.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>

namespace QXC {
namespace {

using namespace gvsptest;
using gvsp::kFormatLeader;
using gvsp::kFormatMultiZonePayload;
using gvsp::kFormatPayload;
using gvsp::kFormatTrailer;

// --- headers ---------------------------------------------------------------------------

TEST(GvspHeader, DecodesEveryFormAndRefusesSizesThatDisagree) {
  // The members up to udpDelta build the datagram and choose how it is parsed; those after ok are
  // the expected fields. Refused rows leave them out, since they are never compared.
  struct Case {
    const char* name;
    Bytes udp;
    bool testAllowed;
    uint32_t fragmentBytes, ipHeader;
    int udpDelta;
    bool ok;
    uint16_t headerSize, payloadSize, dataOffset;
    uint8_t format, test;
    uint64_t block, zone;
    uint32_t id;
    uint16_t status;
  };
  const Bytes data100(100, 1);
  // headerSize adds 20 bytes of IP, 8 of UDP and the GVSP header: 36 with the standard 8 bytes, 48
  // with the extended 20, 56 with the multi-zone 28. It stays 36 even for the row with a 32-byte
  // IP header. dataOffset leaves the IP header out, which gives 16, 28 and 36.
  const Case cases[] = {
      {"standard payload", Gvsp{0x1234, kFormatPayload, 0x0A0B0C, data100}.bytes(), false, 0, 20, 0, true, 36, 100,
       16, kFormatPayload, 0, 0x1234, 0, 0x0A0B0C, 0},
      {"extended payload", Gvsp{0x0102030405060708, kFormatPayload, 0x80000001, data100, true}.bytes(), false, 0, 20,
       0, true, 48, 100, 28, kFormatPayload, 0, 0x0102030405060708, 0, 0x80000001, 0},
      {"extended multi-zone", Gvsp{9, kFormatMultiZonePayload, 3, data100, true, 0, 0x0000A1B2C3D4E5F6}.bytes(),
       false, 0, 20, 0, true, 56, 100, 36, kFormatMultiZonePayload, 0, 9, 0xA1B2C3D4E5F6, 3, 0},
      {"status set: nothing else decoded", Gvsp{7, kFormatPayload, 5, data100, false, 0x8001}.bytes(), false, 0, 20,
       0, true, 36, 100, 16, kFormatPayload, 0, 0, 0, 0, 0x8001},
      {"block id 0 while probing is a test packet", Gvsp{0, 0, 0, data100}.bytes(), true, 0, 20, 0, true, 36, 100,
       16, 0, 1, 0, 0, 0, 0},
      {"block id 0 outside a probe is not", Gvsp{0, kFormatPayload, 2, data100}.bytes(), false, 0, 20, 0, true, 36,
       100, 16, kFormatPayload, 0, 0, 0, 2, 0},
      {"IP options: the real header length counts", Gvsp{5, kFormatPayload, 1, data100}.bytes(), false, 0, 32, 0,
       true, 36, 100, 16, kFormatPayload, 0, 5, 0, 1, 0},
      {"two fragments", Gvsp{5, kFormatPayload, 1, Bytes(3000, 2)}.bytes(), false, 1480, 20, 0, true, 36, 3000, 16,
       kFormatPayload, 0, 5, 0, 1, 0},
      {"UDP length above what arrived", Gvsp{5, kFormatPayload, 1, data100}.bytes(), false, 0, 20, 4, false},
      {"UDP length below what arrived", Gvsp{5, kFormatPayload, 1, data100}.bytes(), false, 0, 20, -4, false},
      {"shorter than the standard header", Bytes(6, 0), false, 0, 20, 0, false},
      {"extended flag without the extended header", Bytes{0, 0, 0, 1, 0x83, 0, 0, 0, 0, 0}, false, 0, 20, 0, false},
  };
  for (const Case& c : cases) {
    DatagramMaker maker;
    // A payload of 100 bytes makes a UDP datagram of 8 + 8 + 100 = 116 bytes. The two rows with a
    // delta claim 120 and 112, and both must be refused.
    IpPacket* d = maker.make(c.udp, 0, c.fragmentBytes, c.ipHeader, c.udpDelta);
    GvspHeader h;
    ASSERT_EQ(parseGvspHeader(d, c.testAllowed, &h), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(h.headerSize, c.headerSize) << c.name;
    EXPECT_EQ(h.payloadSize, c.payloadSize) << c.name;
    EXPECT_EQ(h.dataOffset, c.dataOffset) << c.name;
    EXPECT_EQ(h.format, c.format) << c.name;
    EXPECT_EQ(h.testPacket, c.test) << c.name;
    EXPECT_EQ(h.blockId, c.block) << c.name;
    EXPECT_EQ(h.zoneOffset, c.zone) << c.name;
    EXPECT_EQ(h.packetId, c.id) << c.name;
    EXPECT_EQ(h.status, c.status) << c.name;
  }
}

TEST(GvspHeader, CopiesAcrossFragmentsWithinTheGivenLength) {
  Bytes data(4000);
  // The values wrap at 256, so byte i holds i mod 256.
  std::iota(data.begin(), data.end(), 0);
  DatagramMaker maker;
  // The 4016 bytes of UDP header, GVSP header and data split into fragments of 1480, 1480 and 1056
  // bytes. The first IP header is 24 bytes and the others 20, so a copy that assumed one header
  // length for all would read from the wrong place.
  IpPacket* d = maker.make(Gvsp{5, kFormatPayload, 1, data}.bytes(), 0, 1480, 24);
  GvspHeader h;
  ASSERT_TRUE(parseGvspHeader(d, false, &h));
  Bytes out(5000, 0xEE);
  // The room given exceeds the payload, so the result is the 4000 bytes there are, not the 5000
  // asked for.
  EXPECT_EQ(copyGvspPayload(h, 0, out.data(), 5000), 4000u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
  EXPECT_EQ(out[4000], 0xEE) << "nothing written past the payload";
  Bytes part(100, 0xEE);
  // The first fragment holds 1480 - 16 = 1464 data bytes, so offset 1460 takes 4 bytes from it and
  // 46 from the second. The length of 50 is the limit here, and the byte after it must keep its
  // 0xEE.
  EXPECT_EQ(copyGvspPayload(h, 1460, part.data(), 50), 50u) << "a piece that starts in the second fragment";
  EXPECT_TRUE(std::equal(part.begin(), part.begin() + 50, data.begin() + 1460));
  EXPECT_EQ(part[50], 0xEE);
}

// Makes the byte sequence that isGvspTestDataGood accepts, from a 16-bit shift register with
// feedback. Each byte is the low half of the state before the step; the state then shifts right
// and is XORed with 0x8016 if a 1 fell out. From 0xFFFF the states are 0xFFE9 and 0xFFE2, so the
// data begin FF E9 E2.
Bytes testPacketData(size_t n) {
  Bytes b(n);
  uint16_t state = 0xFFFF;
  for (auto& byte : b) {
    byte = uint8_t(state);
    state = uint16_t((state >> 1) ^ ((state & 1) ? 0x8016 : 0));
  }
  return b;
}

TEST(GvspHeader, TestPacketDataFollowTheGenerator) {
  struct Case {
    const char* name;
    size_t size;
    int corrupt;  // data byte made wrong, -1 none
    uint32_t fragmentBytes;
    bool good;
  };
  // With their 36 bytes of headers the two sizes make IP datagrams of 1500 and 9000 bytes.
  // Fragments of 1480 bytes leave data bytes 0 to 1463 in the first one, so byte 2000 lies in the
  // second. Byte 1463 of the short packet is its last, which catches a check that stops early.
  const Case cases[] = {{"1464 bytes", 1464, -1, 0, true},
                        {"fifth byte wrong", 1464, 4, 0, false},
                        {"last byte wrong", 1464, 1463, 0, false},
                        {"fragmented 8964 bytes", 8964, -1, 1480, true},
                        {"wrong in the second fragment", 8964, 2000, 1480, false}};
  for (const Case& c : cases) {
    Bytes data = testPacketData(c.size);
    // One flipped bit is enough to make the data wrong.
    if (c.corrupt >= 0) data[size_t(c.corrupt)] ^= 0x40;
    DatagramMaker maker;
    IpPacket* d = maker.make(Gvsp{0, 0, 0, data}.bytes(), 0, c.fragmentBytes);
    GvspHeader h;
    // Block id 0 counts as a test packet only because the second argument allows it.
    ASSERT_TRUE(parseGvspHeader(d, true, &h)) << c.name;
    ASSERT_TRUE(h.testPacket) << c.name;
    EXPECT_EQ(isGvspTestDataGood(h), c.good) << c.name;
  }
}

// --- blocks ----------------------------------------------------------------------------

struct Stored {
  // One result per packet, in the order fed.
  std::vector<int32_t> results;
  // Index of the first packet that completed the block, or -1 if none did; completion reported
  // again later does not move it.
  int completedAt = -1;
};

// Parses each packet as its own unfragmented datagram and stores it straight into the buffer, with
// no receiver, pool or stream between. packetSize counts the IP, UDP and GVSP headers too. The
// caller must have called beginBlock with the block's id.
Stored feed(GevBuffer& buffer, const std::vector<Gvsp>& packets, int32_t packetSize) {
  DatagramMaker maker;
  Stored s;
  for (const Gvsp& g : packets) {
    GvspHeader h;
    EXPECT_TRUE(parseGvspHeader(maker.make(g), false, &h));
    s.results.push_back(buffer.addPacket(h, packetSize));
    if (s.results.back() == GVSP_BLOCK_COMPLETE && s.completedAt < 0) s.completedAt = int(s.results.size()) - 1;
  }
  return s;
}

TEST(GvspBlock, CompletesOnTheLastOfTwelvePacketsInAnyOrderAndNeverBeforeTheTrailer) {
  // 10 payload packets of 100 bytes; packet size 136 (36 bytes of headers).
  const std::vector<Gvsp> block = imageBlock(3, 50, 20, 100);
  // 50 x 20 = 1000 bytes in pieces of 100 give 10 payload packets, plus leader and trailer.
  ASSERT_EQ(block.size(), 12u);
  // The fixed seed repeats the same orders from run to run.
  std::mt19937 random(7);
  std::vector<int> order(12);
  std::iota(order.begin(), order.end(), 0);
  // Round 0 keeps the sending order and round 1 reverses it, so the trailer comes first and the
  // leader last. Later rounds shuffle the order the round before left.
  for (int round = 0; round < 40; ++round) {
    if (round == 1) std::reverse(order.begin(), order.end());
    if (round > 1) std::shuffle(order.begin(), order.end(), random);
    std::vector<Gvsp> packets;
    for (int i : order) packets.push_back(block[size_t(i)]);
    HeapBuffer buffer(1000);
    buffer.beginBlock(3);
    Stored s = feed(buffer, packets, 136);
    // Index 11 is the twelfth packet, whichever one that is in this order.
    EXPECT_EQ(s.completedAt, 11) << "round " << round;
    for (int i = 0; i < 11; ++i) EXPECT_EQ(s.results[size_t(i)], GVSP_BLOCK_INCOMPLETE) << round << " " << i;
    EXPECT_FALSE(buffer.isIncomplete());
    EXPECT_EQ(buffer.getSizeFilled(), 1000);
    for (size_t at = 0; at < 1000; ++at) ASSERT_EQ(buffer.bytes()[at], imageByte(3, at)) << at;
    EXPECT_EQ(buffer.status, uint32_t(GVSP_BLOCK_IN_PROGRESS)) << "no failure";
  }
}

TEST(GvspBlock, LossesDuplicatesAndOverrunsTable) {
  // A block of 10 packets of 100 bytes: ids 0 leader, 1..10 payload, 11 trailer.
  const std::vector<Gvsp> block = imageBlock(4, 50, 20, 100);
  // Leaves out packets by their index in the block, which equals their packet id: 0 is the leader
  // and 11 the trailer.
  auto without = [&](std::initializer_list<size_t> gone) {
    std::vector<Gvsp> out;
    for (size_t i = 0; i < block.size(); ++i)
      if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(block[i]);
    return out;
  };
  // Takes the list by value, so the shared block stays whole; extra goes in before index.
  auto with = [&](std::vector<Gvsp> packets, size_t index, const Gvsp& extra) {
    packets.insert(packets.begin() + long(index), extra);
    return packets;
  };
  // A payload packet that carries the leader's id, for which there is no place in the image.
  Gvsp idZero = block[1];
  idZero.id = 0;
  // completedAt is an index into packets as fed, duplicates included. droppedCode is what
  // droppedBlockCode gives for the buffer afterwards, and filled is the number of bytes stored,
  // not the highest offset reached.
  struct Case {
    const char* name;
    std::vector<Gvsp> packets;
    int32_t size;
    int completedAt;
    uint32_t status;
    int32_t droppedCode;
    int32_t filled;
    bool larger;
  };
  // An early duplicate makes 13 packets and moves completion to index 12; one after the end leaves
  // it at 11. With the trailer doubled at index 3, the last payload packet completes the block at
  // 12 and the original trailer comes too late to matter. Codes 0x2713000B and 0x2713000A end in
  // the packets stored, 11 and 10. Failure codes end in the packet id: 0x2714000A for id 10,
  // 0x27140000 for id 0. Packet 10 starts at byte 900, so 950 bytes cut it and 850 leave it no
  // room.
  const Case cases[] = {
      {"duplicate payload before the trailer is ignored", with(block, 5, block[3]), 1000, 12,
       uint32_t(GVSP_BLOCK_IN_PROGRESS), GVSP_BLOCK_COMPLETE, 1000, false},
      {"duplicate payload after completion changes nothing", with(block, 12, block[2]), 1000, 11,
       uint32_t(GVSP_BLOCK_IN_PROGRESS), GVSP_BLOCK_COMPLETE, 1000, false},
      {"duplicate trailer and leader", with(with(block, 3, block[11]), 6, block[0]), 1000, 12,
       uint32_t(GVSP_BLOCK_IN_PROGRESS), GVSP_BLOCK_COMPLETE, 1000, false},
      {"missing leader", without({0}), 1000, -1, uint32_t(GVSP_BLOCK_IN_PROGRESS), 0x2713000B, 1000, false},
      {"missing trailer", without({11}), 1000, -1, uint32_t(GVSP_BLOCK_IN_PROGRESS), 0x2713000B, 1000, false},
      {"two payload packets missing", without({4, 7}), 1000, -1, uint32_t(GVSP_BLOCK_IN_PROGRESS), 0x2713000A, 800,
       false},
      {"payload packet with id 0", with(block, 1, idZero), 1000, 12, 0x27140000, 0x27140000, 1000, true},
      {"buffer 950 bytes: the last packet is cut and the block completes", block, 950, 11,
       uint32_t(GVSP_BLOCK_IN_PROGRESS), GVSP_BLOCK_COMPLETE, 950, false},
      {"buffer 850 bytes: the 9th is cut, the 10th has no room", block, 850, -1, 0x2714000A, 0x2714000A, 850, true},
  };
  for (const Case& c : cases) {
    HeapBuffer buffer(c.size);
    buffer.beginBlock(4);
    Stored s = feed(buffer, c.packets, 136);
    EXPECT_EQ(s.completedAt, c.completedAt) << c.name;
    EXPECT_EQ(buffer.status, c.status) << c.name;
    EXPECT_EQ(droppedBlockCode(&buffer), c.droppedCode) << c.name;
    EXPECT_EQ(buffer.getSizeFilled(), c.filled) << c.name;
    EXPECT_EQ(buffer.isDataLargerThanBuffer(), c.larger) << c.name;
    // Bytes are compared only where the stored data have no gap. The row without packets 4 and 7
    // has filled 800 with holes at 300 and 600, so it is skipped; a missing leader or trailer
    // costs no image bytes.
    for (int32_t at = 0; at < std::min(c.size, c.filled); ++at)
      if (c.filled == 1000 || c.packets.size() == block.size()) ASSERT_EQ(buffer.bytes()[at], imageByte(4, size_t(at))) << c.name << at;
  }
}

TEST(GvspBlock, ExtendedIdsAndMultiZonePayloads) {
  // Extended ids: 64-bit block id, 48 bytes of headers per packet.
  const uint64_t id = 0x0000001234567890ull;
  // The id needs more than 32 bits, so one cut short on the way would not match the packets.
  HeapBuffer extended(1000);
  extended.beginBlock(id);
  // 148 is 48 bytes of headers plus 100 of data, so the payload lands on the same 100-byte steps
  // as with 136 and standard ids.
  Stored s = feed(extended, imageBlock(id, 50, 20, 100, true), 148);
  EXPECT_EQ(s.completedAt, 11);
  for (size_t at = 0; at < 1000; ++at) ASSERT_EQ(extended.bytes()[at], imageByte(id, at)) << at;

  // Multi-zone: zones land at their offsets whatever the packet ids.
  HeapBuffer zones(600);
  zones.beginBlock(8);
  // In this leader the pixel format, width and height sit at bytes 16, 20 and 24, four bytes later
  // than in a plain image leader.
  Bytes leader(40, 0);
  put16(&leader[2], gvsp::kPayloadMultiZoneImage);
  put32(&leader[16], 0x01080001);
  put32(&leader[20], 30);
  put32(&leader[24], 20);
  std::vector<Gvsp> packets{{8, kFormatLeader, 0, leader, true}};
  for (uint32_t zone = 0; zone < 3; ++zone) {
    Bytes d(200);
    for (size_t i = 0; i < d.size(); ++i) d[i] = imageByte(8, zone * 200 + i);
    // The ids run 3, 2, 1 while the offsets run 0, 200, 400; placing the data by id would reverse
    // the zones.
    packets.push_back({8, kFormatMultiZonePayload, 3 - zone, d, true, 0, zone * 200});
  }
  Bytes trailer(8, 0);
  put16(&trailer[2], gvsp::kPayloadMultiZoneImage);
  put32(&trailer[4], 20);
  // Trailer id 4 closes a block of five packets, ids 0 to 4, and arrives last at index 4.
  packets.push_back({8, kFormatTrailer, 4, trailer, true});
  s = feed(zones, packets, 148);
  EXPECT_EQ(s.completedAt, 4);
  for (size_t at = 0; at < 600; ++at) ASSERT_EQ(zones.bytes()[at], imageByte(8, at)) << at;
  EXPECT_EQ(zones.getWidth(), 30);
  EXPECT_EQ(zones.getHeight(), 20);
  // A multi-zone image reports the same payload type as a plain image.
  EXPECT_EQ(zones.getPayloadType(), 1);

  // A zone beyond the buffer is not stored.
  HeapBuffer small(100);
  small.beginBlock(8);
  // Offset 100 is one past the last byte of a 100-byte buffer, so not even the first byte fits.
  feed(small, {{8, kFormatMultiZonePayload, 2, Bytes(10, 1), true, 0, 100}}, 148);
  // The failure code ends in the packet id, 2.
  EXPECT_EQ(small.status, 0x27140002u);
}

TEST(GvspBlock, LeaderAndTrailerInformation) {
  // Builds a 40-byte leader from its type, its first two bytes and big-endian words at the given
  // byte offsets. The timestamp halves are 1 and 2, so swapped halves would show.
  auto leaderOf = [](uint16_t type, uint8_t byte0, uint8_t byte1, std::initializer_list<std::pair<int, uint32_t>> words) {
    Bytes l(40, 0);
    l[0] = byte0;
    l[1] = byte1;
    put16(&l[2], type);
    put32(&l[4], 0x00000001);
    put32(&l[8], 0x00000002);
    for (auto [at, v] : words) put32(&l[size_t(at)], v);
    return l;
  };
  // One maker keeps the packets of all the buffers below until the test ends.
  DatagramMaker maker;
  auto store = [&](GevBuffer& b, uint8_t format, uint32_t id, const Bytes& data) {
    GvspHeader h;
    ASSERT_TRUE(parseGvspHeader(maker.make(Gvsp{1, format, id, data}), false, &h));
    b.addPacket(h, 1500);
  };

  HeapBuffer image(64);
  image.beginBlock(1);
  // The first byte holds two fields: 0x21 gives field id 2 from the high half and field count 1
  // from the low half.
  Bytes l = leaderOf(gvsp::kPayloadImage, 0x21, 0, {{12, 0x01100003}, {16, 640}, {20, 480}, {24, 8}, {28, 16}});
  put16(&l[32], 2);
  put16(&l[34], 4);
  store(image, kFormatLeader, 0, l);
  EXPECT_EQ(image.getPayloadType(), 1);
  EXPECT_EQ(image.getPixelFormat(), 0x01100003u);
  EXPECT_EQ(image.getPixelFormatNamespace(), 4);
  EXPECT_EQ(image.getWidth(), 640);
  EXPECT_EQ(image.getHeight(), 480);
  EXPECT_EQ(image.getXOffset(), 8);
  EXPECT_EQ(image.getYOffset(), 16);
  EXPECT_EQ(image.getXPadding(), 2);
  EXPECT_EQ(image.getYPadding(), 4);
  EXPECT_EQ(image.fieldCount, 1);
  EXPECT_EQ(image.fieldId, 2);
  EXPECT_EQ(image.getTimestamp(), 0x0000000100000002ull);
  EXPECT_TRUE(image.isImagePresent());

  HeapBuffer raw(64);
  raw.beginBlock(1);
  // The pixel format and width words are filled in on purpose. A raw data leader has no such
  // fields, so both must read as 0, while the field count is still taken.
  store(raw, kFormatLeader, 0, leaderOf(gvsp::kPayloadRawData, 0x21, 0, {{12, 0x01080001}, {16, 640}}));
  EXPECT_EQ(raw.getPayloadType(), 2);
  EXPECT_EQ(raw.getWidth(), 0);
  EXPECT_EQ(raw.getPixelFormat(), 0u);
  EXPECT_EQ(raw.getPixelFormatNamespace(), 0);
  EXPECT_EQ(raw.fieldCount, 1) << "known type";

  HeapBuffer jpeg(64);
  jpeg.beginBlock(1);
  // The words at 12 and 16 join into one 64-bit value, as do those at 20 and 24, with the first
  // word on top. The leader's second byte becomes jpegFlag.
  store(jpeg, kFormatLeader, 0, leaderOf(gvsp::kPayloadJpeg, 0, 1, {{12, 0xA}, {16, 0xB}, {20, 0xC}, {24, 0xD}, {28, 0xE}}));
  EXPECT_EQ(jpeg.getPayloadType(), 5);
  EXPECT_EQ(jpeg.jpegFlag, 1);
  EXPECT_EQ(jpeg.jpegWord12, 0x0000000A0000000Bull);
  EXPECT_EQ(jpeg.jpegWord20, 0x0000000C0000000Dull);
  EXPECT_EQ(jpeg.jpegWord28, 0xEu);
  EXPECT_EQ(jpeg.getWidth(), 0);

  HeapBuffer file(64);
  file.beginBlock(1);
  Bytes fl = leaderOf(gvsp::kPayloadFile, 0, 0, {});
  const char name[] = "a-very-long-file-name.bin";
  // The name starts at byte 20 and its 20 characters fill the leader to the end with no
  // terminator. The twentieth, an m, is the one not kept.
  std::memcpy(&fl[20], name, 20);
  store(file, kFormatLeader, 0, fl);
  EXPECT_EQ(std::string(file.getFileName().c_str()), "a-very-long-file-na") << "19 characters are kept";
  EXPECT_EQ(image.getFileName().length(), 0);

  HeapBuffer unknown(64);
  unknown.beginBlock(1);
  // For an unknown type even the 0x21 is not decoded, so the field count stays 0.
  store(unknown, kFormatLeader, 0, leaderOf(0x7777, 0x21, 0, {}));
  EXPECT_EQ(unknown.getPayloadType(), 0);
  EXPECT_EQ(unknown.fieldCount, 0);

  struct TrailerCase {
    // w4, w8 and w12 are the big-endian words at those byte offsets of the trailer; the members
    // after them are the expected results.
    uint16_t type;
    uint32_t w4, w8, w12;
    int32_t height, chunk;
    uint32_t layout;
  };
  // The 9s fill words that the type must ignore. Type 0x0005 has the chunk size first and the
  // height second, while 0x4001 and 0x4009 have them the other way round. Type 0x0002 yields
  // neither, even with 480 in the first word.
  const TrailerCase trailers[] = {{0x0001, 480, 9, 9, 480, 0, 0},       {0x0009, 470, 9, 9, 470, 0, 0},
                                  {0x0004, 300, 9, 9, 0, 300, 0},       {0x0005, 300, 460, 77, 460, 300, 77},
                                  {0x4001, 450, 200, 78, 450, 200, 78}, {0x4009, 440, 100, 79, 440, 100, 79},
                                  {0x0002, 480, 9, 9, 0, 0, 0}};
  for (const TrailerCase& t : trailers) {
    HeapBuffer b(64);
    b.beginBlock(1);
    Bytes tr(16, 0);
    put16(&tr[2], t.type);
    put32(&tr[4], t.w4);
    put32(&tr[8], t.w8);
    put32(&tr[12], t.w12);
    store(b, kFormatTrailer, 5, tr);
    EXPECT_EQ(b.getDeliveredImageHeight(), t.height) << std::hex << t.type;
    EXPECT_EQ(b.getDeliveredChunkPayloadSize(), t.chunk) << std::hex << t.type;
    EXPECT_EQ(b.getChunkLayoutId(), t.layout) << std::hex << t.type;
    EXPECT_EQ(b.containsChunkData(), t.chunk != 0);
    // The trailer's id is the last in the block, so id 5 means six packets, 0 to 5, whatever the
    // payload type.
    EXPECT_EQ(b.packetsExpected, 6);
  }
}

// --- the stream with its receiver and single pool -----------------------------------------

class StreamReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pool's flush waits on master time.
    LocalRealTimer::_clock = [] {
      // Dividing a nanosecond count by 100 gives master time in units of 100 ns.
      return int64_t(std::chrono::steady_clock::now().time_since_epoch().count() / 100);
    };
    stream_ = std::make_unique<GevStream>(nullptr, 0);
    // The fixture never deletes the receiver: it frees itself in releaseLink.
    receiver_ = new HeapReceiver(stream_.get());
    receiver_->createPool(1, &parcelId_);
    stream_->link = receiver_;
    // Without this the receiver takes no queued buffer and blocks are reported as dropped.
    stream_->started = 1;
    // 36 bytes of headers plus the 100 data bytes per packet that the tests pass to imageBlock.
    stream_->packetSize = 136;
    // Records code and block id in the order reported, and checks the message of each report.
    stream_->installErrorHandler(GenTlStreamErrorHandler([this](GenTlStream*, GenTlErrorEvent* e) {
      auto* d = static_cast<GevStreamEventDroppedBlock*>(e);
      dropped_.push_back({uint32_t(d->getCode()), d->blockId});
      EXPECT_EQ(std::string(d->getMessage().c_str()), "An image was dropped");
      return 0;
    }));
    stream_->installBufferHandler(GenTlBufferHandler([this](GenTlStream*) {
      ++delivered_;
      return 0;
    }));
  }
  void TearDown() override {
    // The stream goes first, while the buffers it may still hold are alive and the clock still
    // runs.
    stream_.reset();
    LocalRealTimer::_clock = nullptr;
  }

  // buffers_ owns the buffer and the stream only borrows it, so the returned pointer stays valid
  // after the stream hands it out.
  GevBufferBase* addBuffer(int32_t size = 1000) {
    GevBufferBase* b = nullptr;
    EXPECT_EQ(receiver_->createBuffer(&b, size, 0), 0);
    buffers_.emplace_back(b);
    EXPECT_EQ(stream_->queueBuffer(b), 0);
    return b;
  }
  // Each packet goes in as one whole datagram on link 0. maker_ holds the packets until the
  // fixture is destroyed.
  void send(const std::vector<Gvsp>& packets) {
    for (const Gvsp& g : packets) receiver_->onDatagram(maker_.make(g));
  }
  // Takes the oldest delivered buffer, or null when the output queue is empty. The buffer is then
  // out of the stream until it is queued again.
  GevBufferBase* pop() {
    GenTlBuffer* b = nullptr;
    return stream_->popOutputBuffer(&b) == 0 ? static_cast<GevBufferBase*>(b) : nullptr;
  }

  uint8_t parcelId_ = 0;
  std::unique_ptr<GevStream> stream_;
  HeapReceiver* receiver_ = nullptr;
  std::vector<std::unique_ptr<GevBufferBase>> buffers_;
  DatagramMaker maker_;
  std::vector<std::pair<uint32_t, uint64_t>> dropped_;
  int delivered_ = 0;
};

TEST_F(StreamReceive, ABlockThatLosesAPacketIsReportedWhenTheNextBeginsAndItsBufferRefilled) {
  GevBufferBase* first = addBuffer();
  addBuffer();
  std::vector<Gvsp> five = imageBlock(5, 50, 20, 100);
  // Index 4 is payload packet 4, so 11 packets remain.
  five.erase(five.begin() + 4);
  send(five);
  // A gap alone reports nothing, because the missing packet could still come; only the start of
  // block 6 gives block 5 up.
  EXPECT_EQ(delivered_, 0);
  EXPECT_EQ(stream_->getQueuedCount(), 2) << "one in the input queue, one being filled";
  send(imageBlock(6, 50, 20, 100));
  ASSERT_EQ(dropped_.size(), 1u);
  EXPECT_EQ(dropped_[0], std::make_pair(0x2713000Bu, uint64_t(5))) << "11 of 12 packets stored";
  EXPECT_EQ(delivered_, 1);
  GevBufferBase* out = pop();
  // Block 5 hands its buffer straight to block 6, so the second buffer never leaves the input
  // queue.
  ASSERT_EQ(out, first) << "the same buffer took block 6";
  EXPECT_EQ(out->getFrameId(), 6u);
  EXPECT_TRUE(out->hasNewData());
  EXPECT_FALSE(out->isQueued());
  EXPECT_FALSE(out->isAcquiring());
  EXPECT_EQ(stream_->getOutputCount(), 0);
  for (size_t at = 0; at < 1000; ++at)
    ASSERT_EQ(static_cast<HeapBuffer*>(out)->bytes()[at], imageByte(6, at)) << at;
}

// Anyone on the wire can send to the stream's port: only the camera's own
// datagrams reach the buffers.
TEST_F(StreamReceive, OnlyTheCamerasDatagramsAreTaken) {
  GevDevice camera(nullptr);
  // In host order, like the maker's sourceIpv4. The other tests set no device, and there datagrams
  // from source 0 are accepted.
  camera.controlIp = 0xA9FE6401;
  stream_->device = &camera;
  addBuffer();
  struct Case {
    const char* what;
    uint32_t source;
    int delivered;
  } cases[] = {
      {"another host's block", 0xA9FE6402, 0},
      {"the camera's block", 0xA9FE6401, 1},
  };
  // Block ids 20 and 21 differ, so the second block cannot be taken for a continuation of the
  // first.
  uint64_t block = 20;
  for (const Case& c : cases) {
    maker_.sourceIpv4 = c.source;
    send(imageBlock(block++, 50, 20, 100));
    EXPECT_EQ(delivered_, c.delivered) << c.what;
  }
  EXPECT_EQ(receiver_->foreignDatagrams, 12u) << "leader, ten payload packets and trailer";
  // camera is a local and dies before TearDown destroys the stream, so the stream must not keep
  // the pointer.
  stream_->device = nullptr;
}

TEST_F(StreamReceive, ALeaderWithoutABufferIsReportedOnceAndPayloadWithoutOneSilently) {
  std::vector<Gvsp> seven = imageBlock(7, 50, 20, 100);
  // No buffer was queued, so all 12 packets find none, yet just one report results.
  send(seven);
  ASSERT_EQ(dropped_.size(), 1u) << "only the leader reports";
  EXPECT_EQ(dropped_[0], std::make_pair(uint32_t(GVSP_NO_BUFFER), uint64_t(7)));
  EXPECT_EQ(stream_->lastDroppedBlock, 7u);
  // A later report of block 7 with another code is skipped; another block's is not.
  stream_->reportDroppedBlock(0x27130003, 7);
  // Block 8 differs from the last reported block, so this one gets through and makes the second
  // entry.
  stream_->reportDroppedBlock(0x27130003, 8);
  ASSERT_EQ(dropped_.size(), 2u);
  EXPECT_EQ(dropped_[1].second, 8u);
  // Payload packets alone, with no buffer: nothing.
  send({seven.begin() + 1, seven.end()});
  EXPECT_EQ(dropped_.size(), 2u);
  // Not started: no buffer is taken even when one is queued.
  stream_->started = 0;
  addBuffer();
  send(imageBlock(9, 50, 20, 100));
  EXPECT_EQ(delivered_, 0);
  // The queued buffer is left alone: a stopped stream answers a leader just as if it had none.
  EXPECT_EQ(dropped_.back(), std::make_pair(uint32_t(GVSP_NO_BUFFER), uint64_t(9)));
}

TEST_F(StreamReceive, AnEmptyInputQueueTakesBackTheOldestUnreadBlock) {
  for (int i = 0; i < 3; ++i) addBuffer();
  // Nothing pops in between, so three blocks use up the three buffers and leave the input queue
  // empty.
  for (uint64_t b = 1; b <= 3; ++b) send(imageBlock(b, 50, 20, 100));
  EXPECT_EQ(stream_->getOutputCount(), 3);
  send(imageBlock(4, 50, 20, 100));
  EXPECT_EQ(stream_->getOutputCount(), 3) << "block 1 gave its buffer to block 4";
  std::vector<uint64_t> ids;
  while (GevBufferBase* b = pop()) ids.push_back(b->getFrameId());
  // The oldest image is given up for the newest, and the rest keep their order.
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 4}));
}

TEST_F(StreamReceive, DatagramsThatDisagreeWithThemselvesAreCountedAndDropped) {
  GevBufferBase* b = addBuffer();
  std::vector<Gvsp> block = imageBlock(5, 50, 20, 100);
  for (size_t i = 0; i < block.size(); ++i) {
    // Packet 3 claims 122 bytes of UDP where 116 arrived; the others are consistent.
    receiver_->onDatagram(maker_.make(block[i].bytes(), 0, 0, 20, i == 3 ? 6 : 0));
  }
  EXPECT_EQ(receiver_->malformedDatagrams, 1u);
  // The trailer has come, but with one packet missing the block stays open instead of being
  // dropped.
  EXPECT_EQ(delivered_, 0);
  // The stray packet comes again, whole this time.
  send({block[3]});
  // The late packet completes the block in the buffer it already held, though it arrives after the
  // trailer.
  EXPECT_EQ(delivered_, 1);
  EXPECT_EQ(pop(), b);
  // A packet with a status is dropped without a trace.
  addBuffer();
  Gvsp bad = imageBlock(6, 50, 20, 100)[0];
  // The parser decodes no block id from a packet with a status, so there is no block to open or
  // report.
  bad.status = 0x8006;
  send({bad});
  EXPECT_EQ(stream_->getQueuedCount(), 1) << "nothing taken for it";
}

TEST_F(StreamReceive, TestPacketsCountOnlyWhileProbing) {
  addBuffer();
  stream_->probing = 1;
  receiver_->onDatagram(maker_.make(Gvsp{0, 0, 0, testPacketData(1000)}));
  EXPECT_EQ(stream_->testEvent.signalled, 1);
  EXPECT_EQ(stream_->testDataGood, 1);
  // Reset so that the next signal can only come from the next packet.
  stream_->testEvent.reset();
  Bytes wrong = testPacketData(1000);
  wrong[4] ^= 1;
  receiver_->onDatagram(maker_.make(Gvsp{0, 0, 0, wrong}));
  // Wrong data still signal the event; the verdict is in testDataGood, so a waiter has to read
  // both.
  EXPECT_EQ(stream_->testEvent.signalled, 1);
  EXPECT_EQ(stream_->testDataGood, 0);
  stream_->testEvent.reset();
  stream_->probing = 0;
  // With probing off, a packet with block id 0 is no test packet: it neither signals nor causes a
  // drop report.
  receiver_->onDatagram(maker_.make(Gvsp{0, 0, 0, testPacketData(1000)}));
  EXPECT_EQ(stream_->testEvent.signalled, 0);
  EXPECT_EQ(dropped_.size(), 0u);
}

TEST_F(StreamReceive, QueueingRefusesForeignAndQueuedBuffersAndFlushModesMoveBuffers) {
  GevBufferBase* a = addBuffer();
  // addBuffer has queued it already, and a second entry for one buffer is refused.
  EXPECT_EQ(stream_->queueBuffer(a), int32_t(GVSP_BUFFER_QUEUED));
  EXPECT_EQ(stream_->queueBuffer(nullptr), QXERROR_BAD_PARAMETER);
  GevBufferBase* b = addBuffer();
  // Mode 0: the input queue goes to the output unchanged.
  EXPECT_EQ(stream_->flush(0), 0);
  EXPECT_EQ(stream_->getOutputCount(), 2);
  // The buffer handler runs once for each buffer moved, even though none holds an image.
  EXPECT_EQ(delivered_, 2);
  // Mode 1: the output queue is emptied.
  EXPECT_EQ(stream_->flush(1), 0);
  EXPECT_EQ(stream_->getOutputCount(), 0);
  EXPECT_FALSE(a->isQueued());
  EXPECT_FALSE(b->isQueued());
  EXPECT_EQ(stream_->flush(9), QXERROR_BAD_PARAMETER);
  // Mode 4 while a block is half filled: every buffer comes out of the stream.
  stream_->queueBuffer(a);
  stream_->queueBuffer(b);
  std::vector<Gvsp> half = imageBlock(5, 50, 20, 100);
  // The leader and four payload packets, enough to open block 5 but not to complete it.
  send({half.begin(), half.begin() + 5});
  // The buffer being filled still counts as queued, so it is one in the pool and one waiting.
  EXPECT_EQ(stream_->getQueuedCount(), 2);
  EXPECT_EQ(stream_->flush(4), 0);
  EXPECT_EQ(stream_->getQueuedCount(), 0);
  EXPECT_FALSE(a->isQueued());
  EXPECT_FALSE(a->isAcquiring());
  // a was queued before b, so it is the one block 5 was filling.
  EXPECT_TRUE(a->hasNewData()) << "the half-filled buffer comes back as new data";
  EXPECT_FALSE(b->isQueued());
}

}  // namespace
}  // namespace QXC
