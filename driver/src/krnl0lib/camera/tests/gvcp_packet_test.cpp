// GVCP packets byte for byte: golden vectors of every builder, the builders'
// refusals, the acknowledge parsers' check order, the event parser's table and
// the discovery acknowledge.
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gvcp.h"
#include "gvcp_samples.h"

#include <gtest/gtest.h>

#include <vector>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;
using Packet = GenCpProtocol::GenCpPacket;

// Wraps the bytes without copying, with capacity and length both set to the size, so b must
// outlive the packet. The parameter is a non-const reference, which is why the table loops below
// copy each case before parsing.
Packet in(Bytes& b) { return Packet{b.data(), uint32_t(b.size()), uint32_t(b.size())}; }

TEST(GvcpBuilders, GoldenBytes) {
  // The samples come from a shared header, each with the bytes a builder made and the bytes
  // expected. Whole vectors are compared, so a wrong length fails as well as a wrong byte.
  for (const GvcpSample& s : gvcpSamples()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.built, s.golden);
  }
}

TEST(GvcpBuilders, RefuseWhatDoesNotFit) {
  GevProtocol gev;
  uint8_t buffer[600];
  // One call of a memory builder: write selects buildWriteMem, otherwise buildReadMem runs.
  // capacity is the room the builder may use, and code is the expected result, with 0 for success.
  struct Case {
    const char* name;
    uint32_t capacity;
    uint64_t address;
    int32_t count;
    bool write;
    int32_t code;
  };
  // Limits are tested from both sides where possible. A read command needs 16 bytes, so 15 fails
  // and 16 passes. A write needs 8 of header, 4 of address and the data: 8 bytes of data need 20,
  // so 19 fails. The byte count of a read is a 16-bit field, so 65,535 passes and 65,536 does not.
  // Addresses must fit in 32 bits.
  const Case cases[] = {
      {"read into 15 bytes", 15, 0, 4, false, CAMERA_PACKET_SHORT},
      {"read above 32 bits", 16, 0x100000000ull, 4, false, CAMERA_WRONG_CODE},
      {"read of 65536 bytes", 16, 0, 0x10000, false, CAMERA_COUNT_TOO_LARGE},
      {"read of 65535 bytes", 16, 0, 0xFFFF, false, 0},
      {"write of 8 into 19 bytes", 19, 0, 8, true, CAMERA_PACKET_SHORT},
      {"write above 32 bits", 600, 0x100000000ull, 8, true, CAMERA_WRONG_CODE},
      {"write of 8 into 20 bytes", 20, 0x10, 8, true, 0},
  };
  const uint8_t data[600] = {};
  for (const Case& c : cases) {
    // A fresh packet for each case, with length 0, so no case sees what an earlier one built.
    Packet p{buffer, c.capacity, 0};
    const int32_t r = c.write ? gev.buildWriteMem(p, 1, 0, c.address, data, c.count)
                              : gev.buildReadMem(p, 1, 0, c.address, c.count);
    EXPECT_EQ(r, c.code) << c.name;
  }
  // A count whose packet would not fit the 16-bit length.
  static uint8_t big[0x10000];
  Packet p{big, sizeof big, 0};
  // The count is 65,524. With 12 bytes of header and address the packet would be 65,536 bytes, one
  // more than 16 bits can express. The buffer has exactly that size, so the refusal comes from the
  // count and not from missing room.
  EXPECT_EQ(gev.buildWriteMem(p, 1, 0, 0, big, 0xFFFF - 11), CAMERA_COUNT_TOO_LARGE);
  // From here on each buffer is one byte too small for its command: 12 bytes for a register read,
  // 16 for a register write, 20 for an action, 28 for an action with a time, and 8 for the bare
  // header of an event acknowledge.
  Packet small{buffer, 11, 0};
  EXPECT_EQ(buildReadReg(small, 1, 0, 0), CAMERA_PACKET_SHORT);
  Packet fifteen{buffer, 15, 0};
  EXPECT_EQ(buildWriteReg(fifteen, 1, 0, 0, 0), CAMERA_PACKET_SHORT);
  Packet nineteen{buffer, 19, 0};
  EXPECT_EQ(buildAction(nineteen, 1, 0, 1, 2, 3, false, 0), CAMERA_PACKET_SHORT);
  Packet twentySeven{buffer, 27, 0};
  EXPECT_EQ(buildAction(twentySeven, 1, 0, 1, 2, 3, true, 5), CAMERA_PACKET_SHORT);
  Packet seven{buffer, 7, 0};
  EXPECT_EQ(gev.buildEventAck(seven, 1, 0, false), CAMERA_PACKET_SHORT);
}

// A header of four 16-bit fields followed by data.
Bytes packetOf(uint16_t f0, uint16_t f1, uint16_t f2, uint16_t f3, const Bytes& data) {
  // The length field f2 is written as given and never derived from data, so a test can build
  // packets whose header claims more or less than they carry.
  Bytes b(8 + data.size());
  const uint16_t fields[4] = {f0, f1, f2, f3};
  // Big-endian, high byte first: 0x8006 becomes 0x80, 0x06.
  for (int i = 0; i < 4; ++i) b[size_t(2 * i)] = uint8_t(fields[i] >> 8), b[size_t(2 * i + 1)] = uint8_t(fields[i]);
  std::copy(data.begin(), data.end(), b.begin() + 8);
  return b;
}

// Names the header fields in the order an acknowledge uses them: status, code, length, id. length
// is the claim in the header, independent of the size of data.
Bytes ack(uint16_t status, uint16_t code, uint16_t length, uint16_t id, Bytes data = {}) {
  return packetOf(status, code, length, id, data);
}

TEST(GvcpParsers, CheckOrderOfTheAcknowledges) {
  // One packet with the result each of the three parsers must give for it. The same bytes can be
  // good for one parser and a wrong code for the others.
  struct Case {
    const char* name;
    Bytes packet;
    int32_t readReg, writeMem, writeReg;
  };
  const Bytes four{0, 0, 0, 9};
  // The rows fix the order of the checks: packet size, request id, pending, code, status, then the
  // two length checks. A packet wrong in several ways therefore gives the first matching error.
  // The row with status 0x8006, for example, gives the status to the register read but a wrong
  // code to the other two parsers, whose code check comes first.
  const Case cases[] = {
      {"seven bytes", Bytes(7, 0), CAMERA_PACKET_SHORT, CAMERA_PACKET_SHORT, CAMERA_PACKET_SHORT},
      {"other id", ack(0, 0x81, 4, 6, four), CAMERA_WRONG_ID, CAMERA_WRONG_ID, CAMERA_WRONG_ID},
      {"pending", ack(0, 0x89, 4, 5, four), CAMERA_PENDING, CAMERA_PENDING, CAMERA_PENDING},
      {"other code", ack(0, 0x85, 4, 5, four), CAMERA_WRONG_CODE, CAMERA_WRONG_CODE, CAMERA_WRONG_CODE},
      // The status comes before the length checks.
      {"status, bad length", ack(0x8006, 0x81, 100, 5), cameraStatus(0x8006), CAMERA_WRONG_CODE, CAMERA_WRONG_CODE},
      {"length beyond packet", ack(0, 0x81, 8, 5, four), CAMERA_LENGTH_BEYOND_PACKET, CAMERA_WRONG_CODE,
       CAMERA_WRONG_CODE},
      {"length not 4", ack(0, 0x81, 0, 5), CAMERA_LENGTH_WRONG, CAMERA_WRONG_CODE, CAMERA_WRONG_CODE},
      {"read register", ack(0, 0x81, 4, 5, four), 0, CAMERA_WRONG_CODE, CAMERA_WRONG_CODE},
      {"write memory", ack(0, 0x87, 4, 5, {0, 0, 0, 8}), CAMERA_WRONG_CODE, 0, CAMERA_WRONG_CODE},
      {"write memory, length 8", ack(0, 0x87, 8, 5, Bytes(8, 0)), CAMERA_WRONG_CODE, CAMERA_LENGTH_WRONG,
       CAMERA_WRONG_CODE},
      {"write register, no length rule", ack(0, 0x83, 0, 5), CAMERA_WRONG_CODE, CAMERA_WRONG_CODE, 0},
  };
  GevProtocol gev;
  // Copied because in() needs bytes it may change. Each parser is asked for id 5, the id carried
  // by every full packet here except the one meant to differ.
  for (Case c : cases) {
    uint32_t value = 0;
    int32_t written = 0;
    EXPECT_EQ(parseReadRegAck(in(c.packet), 5, &value), c.readReg) << c.name;
    EXPECT_EQ(gev.parseWriteMemAck(in(c.packet), 5, &written), c.writeMem) << c.name;
    EXPECT_EQ(parseWriteRegAck(in(c.packet), 5), c.writeReg) << c.name;
  }
  // The table checks only result codes; this checks that the value is read high byte first.
  Bytes good = ack(0, 0x81, 4, 5, {0x12, 0x34, 0x56, 0x78});
  uint32_t value = 0;
  ASSERT_EQ(parseReadRegAck(in(good), 5, &value), 0);
  EXPECT_EQ(value, 0x12345678u);
}

TEST(GvcpParsers, MemoryAndPendingAcknowledges) {
  GevProtocol gev;
  uint8_t out[300] = {};
  int32_t received = 0;
  // Four address bytes come before the memory content, which counts up from 0, so each output byte
  // shows its own position.
  Bytes data(4 + 200, 0);
  for (int i = 0; i < 200; ++i) data[4 + size_t(i)] = uint8_t(i);
  Bytes more = ack(0, 0x85, 204, 9, data);
  // The packet carries 200 bytes but only 100 are asked for. out[100] must keep its 0; copying too
  // much would put 100 there.
  ASSERT_EQ(gev.parseReadMemAck(in(more), 9, out, 100, &received), 0);
  EXPECT_EQ(received, 100) << "no more than asked";
  EXPECT_EQ(out[99], 99);
  EXPECT_EQ(out[100], 0);
  // 64 bytes of data less the 4 of address leave 60. A short answer is a success, so callers must
  // look at received and not rely on the count they asked for.
  Bytes fewer = ack(0, 0x85, 64, 9, Bytes(data.begin(), data.begin() + 64));
  ASSERT_EQ(gev.parseReadMemAck(in(fewer), 9, out, 100, &received), 0);
  EXPECT_EQ(received, 60);
  // Two bytes cannot hold the address, so this is a wrong length even though header and packet
  // agree.
  Bytes noAddress = ack(0, 0x85, 2, 9, {0, 0});
  EXPECT_EQ(gev.parseReadMemAck(in(noAddress), 9, out, 100, &received), CAMERA_LENGTH_WRONG);

  uint32_t ms = 0;
  // The time to wait is a big-endian number of milliseconds: 0x0320 is 800.
  Bytes pending = ack(0, 0x89, 4, 3, {0, 0, 0x03, 0x20});
  ASSERT_EQ(gev.parsePendingAck(in(pending), 3, &ms), 0);
  EXPECT_EQ(ms, 800u);
  Bytes pendingLength8 = ack(0, 0x89, 8, 3, Bytes(8, 0));
  EXPECT_EQ(gev.parsePendingAck(in(pendingLength8), 3, &ms), CAMERA_LENGTH_WRONG);
  // The header claims 4 bytes and only 2 are there. The claim itself is valid, so the error must
  // be the one for running past the packet.
  Bytes pendingShort = ack(0, 0x89, 4, 3, {0, 0});
  EXPECT_EQ(gev.parsePendingAck(in(pendingShort), 3, &ms), CAMERA_LENGTH_BEYOND_PACKET);
  Bytes notPending = ack(0, 0x81, 4, 3, {0, 0, 0, 0});
  EXPECT_EQ(gev.parsePendingAck(in(notPending), 3, &ms), CAMERA_WRONG_CODE);
}

// An event starts with the key 0x42 and a flag byte where an acknowledge has its status. Bit 0x01
// of the flags asks for an acknowledge and 0x20 marks extended ids. The two bytes of the default
// id differ, so a swapped id would be noticed.
Bytes eventPacket(uint16_t command, uint8_t flag, const Bytes& items, uint16_t id = 0x0102) {
  return packetOf(uint16_t(0x4200 | flag), command, uint16_t(items.size()), id, items);
}

// A 16-byte item: event id in bytes 2 and 3, stream channel 1 in 4 and 5, block id in 6 and 7, and
// the time in 8 to 15, all high byte first. A time of 1000 ends in 0x03, 0xE8.
Bytes standardItem(uint16_t eventId, uint16_t block, uint64_t time) {
  Bytes b(16, 0);
  b[2] = uint8_t(eventId >> 8), b[3] = uint8_t(eventId);
  b[4] = 0, b[5] = 1;
  b[6] = uint8_t(block >> 8), b[7] = uint8_t(block);
  for (int i = 0; i < 8; ++i) b[8 + size_t(i)] = uint8_t(time >> (56 - 8 * i));
  return b;
}

TEST(GvcpParsers, EventTable) {
  GevProtocol gev;
  Bytes three;
  for (uint16_t i = 0; i < 3; ++i) {
    Bytes item = standardItem(uint16_t(0x9000 + i), uint16_t(7 + i), 1000 + i);
    three.insert(three.end(), item.begin(), item.end());
  }
  struct Case {
    const char* name;
    Bytes packet;
    int32_t code;
    uint32_t tag;
    int items;
  };
  // Standard items take 16 bytes and extended ones 24, so 48 bytes hold three of the first or two
  // of the second, while 40 and 30 divide evenly into neither and are refused. Event data needs
  // one full item and may carry more: 20 and 30 bytes pass, 12 and 20 extended do not. Each
  // refusal has its own code.
  const Case cases[] = {
      {"seven bytes", Bytes(7, 0x42), CAMERA_PACKET_SHORT, 0, 0},
      {"wrong key", [] { Bytes b = eventPacket(0xC0, 1, Bytes(16, 0)); b[0] = 0x43; return b; }(), CAMERA_WRONG_CODE, 0,
       0},
      {"length beyond", [] { Bytes b = eventPacket(0xC0, 1, Bytes(16, 0)); b.resize(20); return b; }(),
       CAMERA_LENGTH_BEYOND_PACKET, 0, 0},
      {"three standard items", eventPacket(0xC0, 1, three), 0, 0x454D5647, 3},
      {"one standard item", eventPacket(0xC0, 1, standardItem(0x9005, 1, 2)), 0, 0x45564547, 1},
      {"40 bytes standard", eventPacket(0xC0, 1, Bytes(40, 0)), 0x27725000, 0, 0},
      {"8 bytes standard", eventPacket(0xC0, 1, Bytes(8, 0)), 0x27724000, 0, 0},
      {"48 bytes extended", eventPacket(0xC0, 0x21, Bytes(48, 0)), 0, 0x454D5647, 2},
      {"30 bytes extended", eventPacket(0xC0, 0x21, Bytes(30, 0)), 0x27723000, 0, 0},
      {"16 bytes extended", eventPacket(0xC0, 0x21, Bytes(16, 0)), 0x27722000, 0, 0},
      {"event data standard", eventPacket(0xC2, 1, Bytes(20, 0)), 0, 0x45564547, 1},
      {"event data extended", eventPacket(0xC2, 0x21, Bytes(30, 0)), 0, 0x58455647, 1},
      {"event data 12 bytes", eventPacket(0xC2, 1, Bytes(12, 0)), 0x27727000, 0, 0},
      {"event data extended 20 bytes", eventPacket(0xC2, 0x21, Bytes(20, 0)), 0x27726000, 0, 0},
      {"not an event", eventPacket(0x80, 1, Bytes(16, 0)), 0x27711000, 0, 0},
  };
  for (Case c : cases) {
    uint16_t id = 0, flags = 0;
    GenCpEvent* event = nullptr;
    EXPECT_EQ(gev.parseEvent(in(c.packet), &id, &flags, &event), c.code) << c.name;
    if (c.code != 0) {
      // A refused packet must leave the pointer as it was, so the caller has nothing to release.
      EXPECT_EQ(event, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(event, nullptr) << c.name;
    _Ptr<GenCpEvent> hold(event);
    EXPECT_EQ(event->getTag(), c.tag) << c.name;
    EXPECT_EQ(id, 0x0102);
    // Every accepted row sets the acknowledge bit. Rows with 0x21 expect the same value, so the
    // extended-id bit must not appear in the flags handed out.
    EXPECT_EQ(flags, GenCpProtocol::kAckWanted);
    // Only this tag marks an event that holds several items, so the cast is valid only after the
    // tag has been checked.
    if (c.tag == 0x454D5647) {
      EXPECT_EQ(static_cast<GevMultiEvent*>(event)->items.size(), c.items) << c.name;
    }
    // Byte 3 is the low half of the command: 0xC0 for plain events, 0xC2 for events with data.
    EXPECT_EQ(event->isEventData(), c.packet[3] == 0xC2) << c.name;
  }
  // The fields of the items, in packet order.
  uint16_t id, flags;
  // Flag byte 0 this time, to see that no acknowledge is requested. The three items carry ids,
  // blocks and times that rise together, so a wrong order or a wrong item offset shows in the
  // loop.
  GenCpEvent* event = nullptr;
  Bytes packet = eventPacket(0xC0, 0, three);
  ASSERT_EQ(gev.parseEvent(in(packet), &id, &flags, &event), 0);
  _Ptr<GenCpEvent> hold(event);
  EXPECT_EQ(flags, 0) << "no acknowledge asked";
  auto* multi = static_cast<GevMultiEvent*>(event);
  for (int i = 0; i < 3; ++i) {
    auto* item = static_cast<GevEvent*>(multi->items[i].get());
    EXPECT_EQ(item->getEventId(), 0x9000 + i);
    EXPECT_EQ(item->getBlockId(), uint64_t(7 + i));
    EXPECT_EQ(item->getStreamChannel(), 1);
    EXPECT_EQ(item->getTimestamp(), uint64_t(1000 + i));
  }
}

TEST(GvcpParsers, DiscoveryAcknowledge) {
  // Offsets are relative to the data, 8 less than in the packet. The zero fill also ends the
  // vendor text copied below without a terminator.
  Bytes data(248, 0);
  data[0] = 0, data[1] = 2, data[3] = 1;            // version 2.1
  data[4] = 0x80, data[7] = 1;                      // big-endian device
  data[10] = 0x02, data[11] = 0x4F;                 // MAC high
  data[12] = 0x52, data[13] = 0x56, data[15] = 1;   // MAC low
  data[36] = 169, data[37] = 254, data[38] = 100, data[39] = 1;
  std::memcpy(&data[72], "Maker", 5);
  Bytes good = ack(0, 0x03, 248, 0xFFFF, data);
  GevDiscoveryInfo info{};
  ASSERT_EQ(parseDiscoveryAck(in(good), &info), 0);
  EXPECT_EQ(info.versionMajor, 2);
  EXPECT_EQ(info.versionMinor, 1);
  EXPECT_EQ(info.deviceMode, 0x80000001u);
  EXPECT_EQ(info.macHigh, 0x024F);
  EXPECT_EQ(info.macLow, 0x52560001u);
  // rest begins at data offset 24, so rest[12] is byte 36, the first of the address, and rest[48]
  // is byte 72, where the vendor text starts.
  EXPECT_EQ(info.rest[12], 169) << "addresses stay in network order";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.rest[48])), "Maker");

  struct Case {
    const char* name;
    Bytes packet;
    int32_t code;
  };
  // Each row spoils one thing in the good answer. The first drops the last byte while the header
  // still claims 248. The last claims 240 with all 248 present, which fits the packet but is not
  // the one length accepted. The expected id is 0xFFFF, that of the broadcast request.
  const Case cases[] = {
      {"255 bytes", Bytes(good.begin(), good.end() - 1), CAMERA_LENGTH_BEYOND_PACKET},
      {"other id", ack(0, 0x03, 248, 1, data), CAMERA_WRONG_ID},
      {"other code", ack(0, 0x05, 248, 0xFFFF, data), CAMERA_WRONG_CODE},
      {"status", ack(0x8001, 0x03, 248, 0xFFFF, data), cameraStatus(0x8001)},
      {"length 240", ack(0, 0x03, 240, 0xFFFF, data), CAMERA_LENGTH_WRONG},
  };
  for (Case c : cases) EXPECT_EQ(parseDiscoveryAck(in(c.packet), &info), c.code) << c.name;
}

}  // namespace
}  // namespace QXC
