// USB3 Vision without a controller: the configuration-descriptor tree, the
// U3VC and U3VE packets, the stream's transfer layout and the manifest order.
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/u3vport.h"
#include "krnl0lib/camera/u3vprotocol.h"
#include "krnl0lib/camera/u3vstream.h"
#include "krnl0lib/camera/usbconfiguration.h"

#include <gtest/gtest.h>

#include <vector>

namespace QXC {
namespace {

using Bytes = std::vector<uint8_t>;

// Stores the low byte first, as the USB descriptors and the camera packets lay out their numbers.
// The vector must already reach past at + 1, since nothing here grows it.
void put16(Bytes& b, size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Puts the 9-byte configuration descriptor in front of the body and then writes the total length
// at offset 2, once the size is known. A nonzero totalDelta makes that length wrong on purpose: an
// interface and an endpoint give 9 + 9 + 7 = 25 bytes, so a delta of 2 announces 27.
Bytes configuration(std::initializer_list<Bytes> body, int totalDelta = 0) {
  Bytes c = cat({{9, 2, 0, 0, 1, 1, 0, 0x80, 50}, cat(body)});
  put16(c, 2, uint16_t(int(c.size()) + totalDelta));
  return c;
}
Bytes iad(uint8_t first, uint8_t count, uint8_t cls = 0xEF, uint8_t sub = 0x05, uint8_t proto = 0) {
  return {8, 11, first, count, cls, sub, proto, 0};
}
Bytes interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t proto) {
  return {9, 4, number, alternate, endpoints, 0xEF, 0x05, proto, 0};
}
// Bit 7 of the address gives the direction, so 0x81 is an IN endpoint and 0x01 an OUT endpoint
// with the same number.
Bytes endpoint(uint8_t address) { return {7, 5, address, 2, 0x00, 0x04, 0}; }
Bytes companion() { return {6, 0x30, 0, 0, 0, 0}; }
// A class-specific descriptor (type 0x24), neither endpoint nor companion. The tree files it under
// the others of the interface it follows, which is what others0 counts.
Bytes deviceInfo() { return {20, 0x24, 1, 0, 0, 1, 0, 0, 0, 1, 0, 4, 1, 2, 0, 5, 0, 3, 6, 0x0F}; }

// Builds a tree from raw descriptor bytes and compares its lists. The constructor returns no
// status, so a rejected descriptor shows only as three empty lists. A bad length anywhere empties
// the whole tree, while a descriptor that is merely too short for its kind still counts in
// descriptors but adds no association, interface, endpoint or companion.
TEST(UsbConfigurationTree, BuildsInterfacesEndpointsAndCompanions) {
  struct Case {
    const char* name;
    Bytes descriptor;
    size_t descriptors, associations, interfaces;
    // Per interface 0, 1: IN and OUT endpoint addresses.
    std::vector<std::vector<uint8_t>> in, out;
    std::vector<bool> companions;  // of the IN endpoints of interface 0
    // Descriptors of interface 0 that are kept without being interpreted. After an association no
    // interface is open, so a device info placed there belongs to none and the count stays 0.
    size_t others0;
  };
  // The descriptor count includes the configuration descriptor itself. In the first case that is 1
  // configuration, 1 association, 3 interfaces, 1 device info, 4 endpoints and 4 companions, which
  // makes 14. Descriptors of an alternate setting are counted too, although their endpoints appear
  // nowhere in the interface.
  const std::vector<Case> cases = {
      {"camera with control, event and stream interfaces",
       configuration({iad(0, 3), interface(0, 0, 2, 0), deviceInfo(), endpoint(0x81), companion(), endpoint(0x01),
                      companion(), interface(1, 0, 1, 1), endpoint(0x82), companion(), interface(2, 0, 1, 2),
                      endpoint(0x83), companion()}),
       14, 1, 3, {{0x81}, {0x82}}, {{0x01}, {}}, {true}, 1},
      {"alternate setting 1 contributes nothing",
       configuration({interface(0, 0, 1, 0), endpoint(0x81), interface(0, 1, 2, 0), endpoint(0x82), endpoint(0x02)}),
       6, 0, 1, {{0x81}}, {{}}, {false}, 0},
      {"an endpoint without companion, a companion without endpoint",
       configuration({interface(0, 0, 2, 0), endpoint(0x81), endpoint(0x01), companion(), companion()}),
       6, 0, 1, {{0x81}}, {{0x01}}, {false}, 0},
      {"an association ends the interface before it",
       configuration({interface(0, 0, 1, 0), iad(1, 1), endpoint(0x81), deviceInfo()}), 5, 1, 1, {{}}, {{}}, {}, 0},
      {"wTotalLength two bytes beyond the descriptors", configuration({interface(0, 0, 1, 0), endpoint(0x81)}, 2), 0,
       0, 0, {}, {}, {}, 0},
      {"wTotalLength two bytes short of the descriptors", configuration({interface(0, 0, 1, 0), endpoint(0x81)}, -2),
       0, 0, 0, {}, {}, {}, 0},
      {"a descriptor of length 0", configuration({interface(0, 0, 1, 0), {0, 5, 0x81, 2, 0, 4, 0}}), 0, 0, 0, {}, {},
       {}, 0},
      {"a descriptor of length 1", configuration({interface(0, 0, 1, 0), {1}, {1, 5}}), 0, 0, 0, {}, {}, {}, 0},
      // Descriptors shorter than their kind are skipped, never read past
      // their own length.
      {"an interface of 4 bytes", configuration({{4, 4, 0, 0}, endpoint(0x81)}), 3, 0, 0, {}, {}, {}, 0},
      {"an endpoint of 4 bytes", configuration({interface(0, 0, 2, 0), {4, 5, 0x81, 2}, endpoint(0x01)}), 4, 0, 1,
       {{}}, {{0x01}}, {}, 0},
      {"a companion of 2 bytes", configuration({interface(0, 0, 1, 0), endpoint(0x81), {2, 0x30}}), 4, 0, 1,
       {{0x81}}, {{}}, {false}, 0},
      {"an association of 4 bytes at the end", configuration({interface(0, 0, 1, 0), {4, 11, 0, 3}}), 3, 0, 1, {{}},
       {{}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbConfiguration tree(c.descriptor.data(), uint32_t(c.descriptor.size()));
    EXPECT_EQ(size_t(tree.descriptors.size()), c.descriptors);
    EXPECT_EQ(size_t(tree.associations.size()), c.associations);
    EXPECT_EQ(size_t(tree.interfaces.size()), c.interfaces);
    // The length of c.in decides which interfaces are looked up, by interface number. Rejected
    // descriptors leave it empty and skip the loop; the first case has three interfaces but looks
    // only at 0 and 1.
    for (size_t n = 0; n < c.in.size(); ++n) {
      UsbInterface* i = tree.interface(uint8_t(n));
      ASSERT_NE(i, nullptr);
      std::vector<uint8_t> in, out;
      for (const auto& e : i->inEndpoints) in.push_back(e->address());
      for (const auto& e : i->outEndpoints) out.push_back(e->address());
      EXPECT_EQ(in, c.in[n]);
      EXPECT_EQ(out, c.out[n]);
      if (n == 0) {
        // The second bound keeps at() within the endpoints really found when the address
        // comparison above has already failed, because EXPECT_EQ lets the test go on.
        for (size_t k = 0; k < c.companions.size() && k < in.size(); ++k)
          EXPECT_EQ((*i->inEndpoints.at(int32_t(k)))->companion != nullptr, bool(c.companions[k]));
        EXPECT_EQ(size_t(i->others.size()), c.others0);
      }
    }
  }
}

// --- control packets ----------------------------------------------------------------------

Bytes ack(uint16_t status, uint16_t id, uint16_t requestId, Bytes specific, int lengthDelta = 0) {
  // The 12-byte header: the "U3VC" prefix, then status at 4, command at 6, length of the specific
  // part at 8 and request id at 10. A lengthDelta other than 0 makes the header announce more or
  // fewer bytes than follow, so two bytes with a delta of 2 announce four.
  Bytes p = {0x55, 0x33, 0x56, 0x43, 0, 0, 0, 0, 0, 0, 0, 0};
  put16(p, 4, status);
  put16(p, 6, id);
  put16(p, 8, uint16_t(int(specific.size()) + lengthDelta));
  put16(p, 10, requestId);
  return cat({p, specific});
}

TEST(U3VProtocolPackets, BuildsCommandsByteForByte) {
  U3VProtocol protocol;
  uint8_t buffer[64];
  // The three members are the memory, its capacity and the length in use. The builders set the
  // length, so the same packet serves twice: the read leaves 24 bytes, the write after it 12 + 8 +
  // 3 = 23.
  GenCpProtocol::GenCpPacket p{buffer, sizeof buffer, 0};
  ASSERT_EQ(protocol.buildReadMem(p, 7, 0x4000, 0x1122334455667788ull, 240), 0);
  const Bytes read = {0x55, 0x33, 0x56, 0x43,                          // "U3VC"
                      0x00, 0x40,                                      // flags: acknowledge wanted
                      0x00, 0x08,                                      // read memory
                      0x0C, 0x00,                                      // length 12
                      0x07, 0x00,                                      // request id
                      0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // address
                      0x00, 0x00,                                      // reserved
                      0xF0, 0x00};                                     // 240 bytes
  EXPECT_EQ(Bytes(buffer, buffer + p.length), read);
  const uint8_t data[3] = {0xA, 0xB, 0xC};
  // Flags of 0 ask for no acknowledge, and 0xFFFF is the highest request id the 16-bit field
  // holds. The write carries its data right after the 8-byte address, without the reserved and
  // count fields of a read.
  ASSERT_EQ(protocol.buildWriteMem(p, 0xFFFF, 0, 0x10, data, 3), 0);
  const Bytes write = {0x55, 0x33, 0x56, 0x43, 0x00, 0x00, 0x02, 0x08, 0x0B, 0x00, 0xFF, 0xFF,
                       0x10, 0,    0,    0,    0,    0,    0,    0,    0xA,  0xB,  0xC};
  EXPECT_EQ(Bytes(buffer, buffer + p.length), write);

  struct Limit {
    const char* name;
    uint32_t capacity;
    int32_t count;
    bool write;
    int32_t expected;
  };
  // Two limits apply. The packet must fit the capacity: a read command takes 24 bytes, and a write
  // takes 20 plus its data, so 20 bytes of data just fill 40 and 21 do not fit. The count of a
  // read must also fit its 16-bit field, so 0xFFFF passes in a 64-byte packet, which holds only
  // the command, and 0x10000 fails.
  const std::vector<Limit> limits = {
      {"read into 23 bytes", 23, 4, false, CAMERA_PACKET_SHORT},
      {"read of 0x10000 bytes", 64, 0x10000, false, CAMERA_PACKET_SHORT},
      {"read of 0xFFFF bytes", 64, 0xFFFF, false, 0},
      {"write that leaves too little room", 40, 21, true, CAMERA_PACKET_SHORT},
      {"write that just fits", 40, 20, true, 0},
  };
  // Static, to keep 64 KiB off the stack. The data to write comes from the upper half, so it never
  // overlaps the packet being built at the start.
  static uint8_t big[0x10000];
  for (const Limit& l : limits) {
    SCOPED_TRACE(l.name);
    GenCpProtocol::GenCpPacket q{big, l.capacity, 0};
    EXPECT_EQ(l.write ? protocol.buildWriteMem(q, 1, 0, 0, big + 0x8000, l.count)
                      : protocol.buildReadMem(q, 1, 0, 0, l.count),
              l.expected);
  }
}

// Checks which result wins when an acknowledge is unusual in some way. Each packet is parsed for
// request id 5. A camera status comes back as an error code, and a pending acknowledge in place of
// data has its own code, so that a caller can tell waiting from failure.
TEST(U3VProtocolPackets, ParsesAcknowledgesInTheirCheckOrder) {
  U3VProtocol protocol;
  struct Case {
    const char* name;
    Bytes packet;
    int op;  // 0 read, 1 write, 2 pending
    int32_t expected;
    int32_t count;  // bytes copied, bytes written or milliseconds
  };
  // Surplus data is cut to the four bytes wanted, but data shorter than the announced length is an
  // error. A write acknowledge without its count still succeeds and reports -1, since 0 would read
  // as nothing written. The pending time stands in the last two bytes, low byte first: 0xF4, 0x01
  // is 0x01F4, or 500 ms.
  const std::vector<Case> cases = {
      {"read acknowledge", ack(0, 0x0801, 5, {1, 2, 3, 4}), 0, 0, 4},
      {"read acknowledge with camera status", ack(0x8006, 0x0801, 5, {}), 0, int32_t(cameraStatus(0x8006)), 0},
      {"read acknowledge longer than wanted", ack(0, 0x0801, 5, {1, 2, 3, 4, 5, 6}), 0, 0, 4},
      {"read acknowledge cut short", ack(0, 0x0801, 5, {1, 2}, 2), 0, CAMERA_PACKET_SHORT, 0},
      {"three bytes", {0x55, 0x33, 0x56}, 0, CAMERA_PACKET_SHORT, 0},
      {"wrong prefix", ack(0, 0x0801, 5, {}), 0, CAMERA_WRONG_CODE, 0},
      {"prefix only", {0x55, 0x33, 0x56, 0x43, 0, 0, 0, 0}, 0, CAMERA_PACKET_SHORT, 0},
      {"other request id", ack(0, 0x0801, 6, {1}), 0, CAMERA_WRONG_ID, 0},
      {"pending instead of data", ack(0, 0x0805, 5, {0, 0, 0xF4, 0x01}), 0, CAMERA_PENDING, 0},
      {"write acknowledge for a read", ack(0, 0x0803, 5, {0, 0, 4, 0}), 0, CAMERA_WRONG_CODE, 0},
      {"write acknowledge", ack(0, 0x0803, 5, {0, 0, 4, 0}), 1, 0, 4},
      {"write acknowledge without count", ack(0, 0x0803, 5, {}), 1, 0, -1},
      {"pending acknowledge", ack(0, 0x0805, 5, {0, 0, 0xF4, 0x01}), 2, 0, 500},
      {"pending acknowledge too short", ack(0, 0x0805, 5, {0, 0}), 2, CAMERA_PACKET_SHORT, 0},
  };
  // Taken by value because one case patches its packet and the packet structure needs memory it
  // may write to.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Turns "U3VC" into the event prefix "U3VE" and leaves the rest valid, so that the refusal can
    // only come from the prefix.
    if (std::string(c.name) == "wrong prefix") c.packet[3] = 0x45;
    GenCpProtocol::GenCpPacket p{c.packet.data(), uint32_t(c.packet.size()), uint32_t(c.packet.size())};
    // Starts at 0, the value that failing cases expect, so a parser that reports a count along
    // with an error fails the comparison.
    int32_t count = 0;
    uint8_t out[4] = {};
    int32_t r;
    if (c.op == 0) r = protocol.parseReadMemAck(p, 5, out, 4, &count);
    else if (c.op == 1) r = protocol.parseWriteMemAck(p, 5, &count);
    else {
      uint32_t ms = 0;
      r = protocol.parsePendingAck(p, 5, &ms);
      count = int32_t(ms);
    }
    EXPECT_EQ(r, c.expected);
    EXPECT_EQ(count, c.count);
    if (c.op == 0 && c.expected == 0 && c.count == 4) {
      EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));
    }
  }
}

// Id 0 is given only to the first command after a start. The counter then runs to 0xFFFF and goes
// on with 1, so a wrapped counter cannot be taken for a fresh start.
TEST(U3VProtocolPackets, RequestIdsStartAtZeroAndSkipZeroWhenWrapping) {
  U3VProtocol protocol;
  GenCpProtocol::RequestIdState s;
  EXPECT_EQ(protocol.nextRequestId(s), 0);
  EXPECT_EQ(protocol.nextRequestId(s), 1);
  EXPECT_EQ(protocol.nextRequestId(s), 2);
  // The state holds the id handed out last, so this puts the counter one step before the highest
  // id without 65,000 calls.
  s.id = 0xFFFE;
  EXPECT_EQ(protocol.nextRequestId(s), 0xFFFF);
  EXPECT_EQ(protocol.nextRequestId(s), 1);
  // The flag makes the next id 0 whatever the counter holds, here 1.
  s.restart = 1;
  EXPECT_EQ(protocol.nextRequestId(s), 0);
}

// --- events -------------------------------------------------------------------------------

TEST(U3VProtocolPackets, ParsesEventCommands) {
  // The same header layout as ack(), but with the "U3VE" prefix and with flags where an
  // acknowledge has its status.
  auto event = [](uint16_t flags, uint16_t id, uint16_t requestId, Bytes data, int lengthDelta = 0) {
    Bytes p = {0x55, 0x33, 0x56, 0x45, 0, 0, 0, 0, 0, 0, 0, 0};
    put16(p, 4, flags);
    put16(p, 6, id);
    put16(p, 8, uint16_t(int(data.size()) + lengthDelta));
    put16(p, 10, requestId);
    return cat({p, data});
  };
  // Event data, low bytes first: size 16, event id 0x9001, an 8-byte time stamp that reads
  // 0x0102030405060708, then four bytes of the event's own data. Id and time stamp need the first
  // 12 bytes; with only ten the event is still accepted, but both read 0.
  const Bytes full = {16, 0, 0x01, 0x90, 8, 7, 6, 5, 4, 3, 2, 1, 0xEE, 0xFF, 0x11, 0x22};
  struct Case {
    const char* name;
    Bytes packet;
    int32_t expected;
    bool event;
    uint16_t eventId;
    uint64_t timestamp;
    int32_t size;
    uint16_t flags, requestId;
  };
  // The refused packets differ from a good one in one respect each: the announced length, the
  // prefix, the command or a cut. None of them may hand out an event, which the event column
  // checks.
  const std::vector<Case> cases = {
      {"event with id and time stamp", event(0, 0x0C00, 9, full), 0, true, 0x9001, 0x0102030405060708ull, 16, 0, 9},
      {"event asking for an acknowledge", event(0x4000, 0x0C00, 3, full), 0, true, 0x9001, 0x0102030405060708ull, 16,
       0x4000, 3},
      {"ten data bytes: no id, no time stamp", event(0, 0x0C00, 1, Bytes(10, 0xAB)), 0, true, 0, 0, 10, 0, 1},
      {"length beyond the packet", event(0, 0x0C00, 1, full, 1), CAMERA_LENGTH_BEYOND_PACKET, false, 0, 0, 0, 0, 0},
      {"control prefix", ack(0, 0x0C00, 1, full), CAMERA_WRONG_CODE, false, 0, 0, 0, 0, 0},
      {"other command", event(0, 0x0800, 1, full), CAMERA_WRONG_CODE, false, 0, 0, 0, 0, 0},
      {"header cut", {0x55, 0x33, 0x56, 0x45, 0, 0, 0, 0x0C, 0}, CAMERA_PACKET_SHORT, false, 0, 0, 0, 0, 0},
      {"three bytes", {0x55, 0x33, 0x56}, CAMERA_PACKET_SHORT, false, 0, 0, 0, 0, 0},
  };
  U3VProtocol protocol;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy that may be written to: the case is const, and the same memory serves below as the
    // target for building an acknowledge.
    Bytes packet = c.packet;
    GenCpProtocol::GenCpPacket p{packet.data(), uint32_t(packet.size()), uint32_t(packet.size())};
    uint16_t requestId = 0, flags = 0;
    GenCpEvent* e = nullptr;
    EXPECT_EQ(protocol.parseEvent(p, &requestId, &flags, &e), c.expected);
    ASSERT_EQ(e != nullptr, c.event);
    if (e == nullptr) continue;
    _Ptr<GenCpEvent> hold(e);
    EXPECT_EQ(e->getEventId(), c.eventId);
    EXPECT_EQ(e->getTimestamp(), c.timestamp);
    EXPECT_EQ(e->size(), c.size);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(requestId, c.requestId);
    GenCpProtocol::GenCpPacket out{packet.data(), uint32_t(packet.size()), 0};
    // Building an event acknowledge is refused for each event, even for the one whose flags 0x4000
    // ask for it.
    EXPECT_EQ(protocol.buildEventAck(out, requestId, 0, false), QXERROR_NOT_SUPPORTED);
  }
}

// --- stream layout ----------------------------------------------------------------------

TEST(U3VTransferLayoutTable, FollowsTheCamerasAlignment) {
  struct Case {
    const char* name;
    uint32_t shift, leader, trailer;
    uint64_t payload;
    int32_t expected;
    U3VTransferLayout layout;
  };
  // Leader and trailer are raised to at least 52 and 36 bytes, then rounded up to the alignment:
  // with 8 they become 56 and 40, with 64 the sizes 80 and 70 both become 128. The transfer count
  // rounds up as well: 100,000 bytes are one transfer of 65,536 and one for the other 34,464, so
  // both final sizes stay 0. An alignment above the 64 KiB transfer size is refused.
  const std::vector<Case> cases = {
      {"100,000 bytes aligned to 8", 3, 0, 0, 100000, 0, {8, 56, 40, 0x10000, 2, 0, 0}},
      {"an exact 64 KiB, no alignment", 0, 52, 32, 0x10000, 0, {1, 52, 36, 0x10000, 1, 0, 0}},
      {"larger leader and trailer aligned to 64", 6, 80, 70, 320 * 240, 0, {64, 128, 128, 0x10000, 2, 0, 0}},
      {"empty payload", 2, 0, 0, 0, 0, {4, 52, 36, 0x10000, 0, 0, 0}},
      {"aligned to 64 KiB", 16, 0, 0, 100000, 0, {0x10000, 0x10000, 0x10000, 0x10000, 2, 0, 0}},
      {"aligned to 128 KiB", 17, 0, 0, 100000, int32_t(qxErrorCode(QXERROR_UNSUPPORTED_DEVICE, 1)), {}},
      {"alignment exponent beyond 31", 0x20, 0, 0, 100000, QXERROR_UNSUPPORTED_DEVICE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    U3VTransferLayout l{};
    // The camera gives its alignment as a power of two in the top byte of the register, hence the
    // shift by 24.
    EXPECT_EQ(U3VTransferLayout::compute(c.shift << 24, c.leader, c.trailer, c.payload, 0x10000, &l), c.expected);
    if (c.expected != 0) continue;
    EXPECT_EQ(l.alignment, c.layout.alignment);
    EXPECT_EQ(l.leaderSize, c.layout.leaderSize);
    EXPECT_EQ(l.trailerSize, c.layout.trailerSize);
    EXPECT_EQ(l.transferSize, c.layout.transferSize);
    EXPECT_EQ(l.transferCount, c.layout.transferCount);
    EXPECT_EQ(l.final1Size, c.layout.final1Size);
    EXPECT_EQ(l.final2Size, c.layout.final2Size);
  }
}

// --- manifest -------------------------------------------------------------------------------

TEST(U3VManifestOrder, PrefersSchemaThenVersionThenAddress) {
  auto raw = [](uint8_t schemaMajor, uint8_t schemaMinor, uint8_t fileMajor, uint8_t fileMinor, uint64_t address,
                bool zipped) {
    // One table entry of 64 bytes. The file version stands lowest part first, the schema version
    // highest part first. Bit 10 of the word at offset 4 marks a zipped file, the address starts
    // at 8, the size at 16 and the hash at 24.
    Bytes e(64);
    e[0] = 3;  // subminor
    e[2] = fileMinor;
    e[3] = fileMajor;
    put16(e, 4, uint16_t(zipped ? 1 << 10 : 0));
    e[6] = schemaMajor;
    e[7] = schemaMinor;
    for (int i = 0; i < 8; ++i) e[8 + i] = uint8_t(address >> (8 * i));
    e[16] = 0x2B, e[17] = 0x1A;
    e[24] = 0x5A;
    return e;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> table;
    std::vector<uint64_t> order;  // addresses
  };
  // Schema 1.1 comes before all others, even 2.0; the remaining schemas follow from high to low.
  // The file version counts only within one schema, so file 9.0 of schema 1.5 still comes after
  // file 1.0 of schema 2.0. With equal versions the lower address wins, zipped or not.
  const std::vector<Case> cases = {
      {"schema 1.1 before 1.0", {raw(1, 0, 1, 0, 0x100, false), raw(1, 1, 1, 0, 0x200, false)}, {0x200, 0x100}},
      {"schema 2.0 between 1.1 and 1.0",
       {raw(1, 0, 1, 0, 0x100, false), raw(2, 0, 1, 0, 0x200, false), raw(1, 1, 1, 0, 0x300, false)},
       {0x300, 0x200, 0x100}},
      {"schema 1.5 with 2.0, the higher schema first", {raw(1, 5, 9, 0, 0x100, false), raw(2, 0, 1, 0, 0x200, false)},
       {0x200, 0x100}},
      {"equal versions by ascending address", {raw(1, 1, 1, 0, 0x900, true), raw(1, 1, 1, 0, 0x400, false)},
       {0x400, 0x900}},
      {"a newer file within one schema first", {raw(1, 2, 1, 0, 0x100, false), raw(1, 2, 1, 3, 0x200, false)},
       {0x200, 0x100}},
      {"schema 0.9 last", {raw(0, 9, 1, 0, 0x100, false), raw(1, 0, 1, 0, 0x200, false)}, {0x200, 0x100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _Vector<U3VManifestEntry> entries;
    for (const Bytes& e : c.table) entries.append(U3VManifestEntry::fromTable(e.data()));
    U3VPort::sortEntries(entries);
    std::vector<uint64_t> order;
    for (const U3VManifestEntry& e : entries) order.push_back(uint64_t(e.address));  // a copy: the entry is packed
    EXPECT_EQ(order, c.order);
  }
  // The file version parts 2, 7 and 3 all differ, so a mix-up of their bytes would show. The size
  // bytes 0x2B, 0x1A read as 0x1A2B.
  const U3VManifestEntry e = U3VManifestEntry::fromTable(raw(1, 1, 2, 7, 0x100000, true).data());
  EXPECT_EQ(e.schemaMajor, 1u);
  EXPECT_EQ(e.schemaMinor, 1u);
  EXPECT_EQ(e.fileMajor, 2u);
  EXPECT_EQ(e.fileMinor, 7u);
  EXPECT_EQ(e.fileSubminor, 3u);
  EXPECT_EQ(e.size, 0x1A2Bu);
  EXPECT_EQ(e.sha1[0], 0x5A);
  EXPECT_EQ(e.zipped, 1);
}

}  // namespace
}  // namespace QXC
