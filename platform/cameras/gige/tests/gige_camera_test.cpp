// The GigE Vision camera model answered by a host of the test on the wire:
// every GVCP command it serves, control privilege and heartbeat on a clock of
// the test's own, events with retries, actions, ForceIP, test packets and
// image blocks in both header forms, and injected loss against its log.
#include "cameras/gige/gige_bootstrap.h"
#include "cameras/gige/gige_camera.h"
#include "gige_host.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <thread>

namespace cameras {
namespace {

using namespace gev;

constexpr uint32_t kCameraIp = 0xA9FE6401;  // 169.254.100.1
constexpr uint32_t kHostIp = 0xA9FE6402;
constexpr uint32_t kOtherHostIp = 0xA9FE6403;
// Separate ports let TestHost::next tell answers, image packets and events apart when they arrive
// mixed.
constexpr uint16_t kHostPort = 50000, kStreamPort = 50010, kEventPort = 50020;

using Bytes = std::vector<uint8_t>;

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
// Overwrites bytes that are already there and never grows the vector, so b must reach at least to
// at + 2.
void put16(Bytes& b, size_t at, uint16_t v) { b[at] = uint8_t(v >> 8), b[at + 1] = uint8_t(v); }
void put32(Bytes& b, size_t at, uint32_t v) { put16(b, at, uint16_t(v >> 16)), put16(b, at + 2, uint16_t(v)); }

// Builds the 8-byte GVCP header and appends the data. The length field counts the data alone, and
// every number is big-endian. Flag 0x01 asks for an acknowledge.
Bytes command(uint16_t code, uint16_t id, const Bytes& data, uint8_t flag = 0x01) {
  Bytes b(8 + data.size());
  b[0] = 0x42, b[1] = flag;
  put16(b, 2, code), put16(b, 4, uint16_t(data.size())), put16(b, 6, id);
  std::copy(data.begin(), data.end(), b.begin() + 8);
  return b;
}

// Lays the values out as consecutive big-endian words: {address, value} becomes the 8 bytes of a
// one-register write.
Bytes words(std::initializer_list<uint32_t> values) {
  Bytes b(values.size() * 4);
  size_t at = 0;
  for (uint32_t v : values) put32(b, at, v), at += 4;
  return b;
}

// The defaults stand for silence: a status of 0xFFFF and a code of 0 mean that no usable answer
// came, and tests compare against them.
struct Ack {
  uint16_t status = 0xFFFF, code = 0, length = 0, id = 0;
  Bytes data;
  uint32_t to = 0;
};

class CameraFixture : public ::testing::Test {
 protected:
  // Replaces any running model. The old one is destroyed first, so two cameras never share the
  // wire and the address. The host is taught the camera's MAC because UdpStation::send fails for
  // an unknown neighbour instead of asking by ARP.
  void start(GigeCameraConfig config = {}) {
    config.clock = [this] { return now.load(); };
    camera.reset();
    camera = std::make_unique<GigeCameraModel>(wire, config);
    host.station().learn(config.ip, config.mac);
  }

  // One command from port, and its answer.
  // Answers that are not expected are waited for a short while only.
  static constexpr int kAnswerMs = 1000, kNoAnswerMs = 150;

  // Answers are matched by port alone, not by id. An answer left unread would therefore be taken
  // for that of the next command from the same port.
  Ack transact(TestHost& from, uint16_t port, const Bytes& packet, int waitMs = kAnswerMs) {
    EXPECT_TRUE(from.send(kCameraIp, port, kGvcpPort, packet));
    return answer(from, port, waitMs);
  }
  Ack transact(const Bytes& packet, int waitMs = kAnswerMs) { return transact(host, kHostPort, packet, waitMs); }

  // Returns the default Ack on a time-out or when the datagram is shorter than the 8-byte header.
  // The destination address is kept so that tests can tell a broadcast answer from a unicast one.
  Ack answer(TestHost& from, uint16_t port, int waitMs = kAnswerMs) {
    UdpDatagram d;
    Ack a;
    if (!from.next(port, d, waitMs)) return a;
    if (d.data.size() < 8) return a;
    a.status = be16(&d.data[0]), a.code = be16(&d.data[2]), a.length = be16(&d.data[4]), a.id = be16(&d.data[6]);
    a.data.assign(d.data.begin() + 8, d.data.end());
    a.to = d.destinationIp;
    return a;
  }

  uint32_t readReg(uint32_t address, uint16_t* status = nullptr) {
    Ack a = transact(command(kReadRegCmd, ++id, words({address})));
    if (status) *status = a.status;
    // The marker makes a missing answer stand out from a register that really holds zero.
    return a.data.size() >= 4 ? be32(a.data.data()) : 0xDEADBEEF;
  }
  uint16_t writeReg(uint32_t address, uint32_t value, TestHost* from = nullptr, uint16_t port = kHostPort) {
    return transact(from ? *from : host, port, command(kWriteRegCmd, ++id, words({address, value}))).status;
  }
  Bytes readMem(uint32_t address, uint16_t count, uint16_t* status = nullptr) {
    // The count fills the low half of the second word, leaving its upper 16 bits zero.
    Bytes data = words({address, count});
    Ack a = transact(command(kReadMemCmd, ++id, data));
    if (status) *status = a.status;
    // The answer repeats the address in its first four bytes, so the memory itself starts after
    // them.
    return a.data.size() >= 4 ? Bytes(a.data.begin() + 4, a.data.end()) : Bytes();
  }
  void openStream() {
    ASSERT_EQ(writeReg(kScda, kHostIp), kStatusSuccess);
    ASSERT_EQ(writeReg(kScp, kStreamPort), kStatusSuccess);
  }
  // Steps the test clock, which counts nanoseconds, and returns once the model has worked with the
  // new time. Time stands still between calls, so time-outs expire only when a test says so.
  void advance(int64_t ms) {
    now += ms * 1000000;
    // Until the model's timers have run on the new time (bounded).
    const uint64_t seen = camera->passes();
    // Two more passes are needed because one may already have been under way with the old time.
    // The loop gives up after 2000 sleeps of 1 ms, so a stuck model fails the test instead of
    // hanging it.
    for (int i = 0; i < 2000 && camera->passes() < seen + 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Atomic because the model reads it through config.clock while the test thread changes it. It
  // and wire are declared before camera, so both outlive the model that uses them.
  std::atomic<int64_t> now{1000000000};
  net::Switch wire;
  TestHost host{wire, 2, kHostIp};
  std::unique_ptr<GigeCameraModel> camera;
  uint16_t id = 0;
};

TEST_F(CameraFixture, DiscoveryAnswersWithTheBootstrapRecord) {
  start();
  // The two flags differ only in 0x10, which permits a broadcast answer; the record must be the
  // same either way.
  for (uint8_t flag : {uint8_t(0x01), uint8_t(0x11)}) {
    Ack a = transact(command(kDiscoveryCmd, 0xFFFF, {}, flag));
    ASSERT_EQ(a.code, kDiscoveryAck);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.id, 0xFFFF);
    ASSERT_EQ(a.length, 248);
    ASSERT_EQ(a.data.size(), 248u);
    EXPECT_EQ(be32(&a.data[0]), 0x00020000u);
    // The MAC 02:4F:52:56:00:01 is split here: its upper two bytes at offset 10, the lower four at
    // 12.
    EXPECT_EQ(be16(&a.data[10]), 0x024F);
    EXPECT_EQ(be32(&a.data[12]), 0x52560001u);
    EXPECT_EQ(be32(&a.data[36]), kCameraIp);
    EXPECT_EQ(be32(&a.data[52]), 0xFFFF0000u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&a.data[72]), "Orvane Test Cameras");
    EXPECT_STREQ(reinterpret_cast<const char*>(&a.data[104]), "OTC-GV1");
    EXPECT_STREQ(reinterpret_cast<const char*>(&a.data[216]), "OTC0001");
    EXPECT_EQ(a.to, flag & 0x10 ? 0xFFFFFFFFu : kHostIp) << "broadcast only when allowed";
  }
}

TEST_F(CameraFixture, RegisterAccessTable) {
  start();
  struct Case {
    uint32_t address;
    uint32_t value;
    uint16_t writeStatus;
  };
  // The order matters, since registers keep their values from case to case. The refused widths 0
  // and 5000 must leave 32 in place, and the final switch to Mono16 sets up the payload check
  // below.
  const Case cases[] = {
      {kWidth, 32, kStatusSuccess},          {kHeight, 16, kStatusSuccess},
      {kWidth, 0, kStatusInvalidParameter},  {kWidth, 5000, kStatusInvalidParameter},
      {kPayloadSize, 1, kStatusWriteProtect}, {kVersion, 1, kStatusWriteProtect},
      {kWidth + 2, 1, kStatusBadAlignment},  {0x00050000, 1, kStatusInvalidAddress},
      {kScp + 0x40, 1, kStatusInvalidAddress}, {kPixelFormat, 0x12345678, kStatusInvalidParameter},
      {kPixelFormat, kMono16, kStatusSuccess},
  };
  for (const Case& c : cases) EXPECT_EQ(writeReg(c.address, c.value), c.writeStatus) << std::hex << c.address;
  EXPECT_EQ(readReg(kWidth), 32u);
  EXPECT_EQ(readReg(kPayloadSize), 32u * 16 * 2) << "payload follows size and pixel format";
  uint16_t status;
  readReg(0x00050000, &status);
  EXPECT_EQ(status, kStatusInvalidAddress);

  // Several registers in one command; the answer stops at the first bad one.
  Ack a = transact(command(kReadRegCmd, ++id, words({kWidth, kHeight, kStreamChannelCount})));
  // Three registers of four bytes each, in the order they were asked for.
  ASSERT_EQ(a.data.size(), 12u);
  EXPECT_EQ(be32(&a.data[4]), 16u);
  EXPECT_EQ(be32(&a.data[8]), 1u);
  // Three address and value pairs: kOffsetX is written, the read-only kVersion at index 1 stops
  // the command, and kOffsetY is never reached. The answer carries that index, and the registers
  // before it stay written.
  a = transact(command(kWriteRegCmd, ++id, words({kOffsetX, 4, kVersion, 1, kOffsetY, 4})));
  EXPECT_EQ(a.status, kStatusWriteProtect);
  EXPECT_EQ(be16(&a.data[2]), 1) << "index of the registers written";
  EXPECT_EQ(readReg(kOffsetY), 0u);
  // A command whose length field exceeds what arrived is not answered.
  Bytes shortCommand = command(kReadRegCmd, ++id, words({kWidth}));
  // The header now claims 8 bytes of data while only 4 follow.
  put16(shortCommand, 4, 8);
  EXPECT_EQ(transact(shortCommand, kNoAnswerMs).status, 0xFFFF);
}

TEST_F(CameraFixture, MemoryHoldsTheTextsAndTheDescription) {
  for (bool zipped : {false, true}) {
    GigeCameraConfig config;
    config.zippedDescription = zipped;
    start(config);
    Bytes url = readMem(kFirstUrl, 512);
    ASSERT_EQ(url.size(), 512u);
    // The text ends at the first zero byte, so the rest of the 512-byte field is not compared.
    const std::string text(reinterpret_cast<const char*>(url.data()));
    char expected[128];
    // The last field is the length in hex of the file as stored, so in the zipped pass it is the
    // archive's size, not that of the XML.
    std::snprintf(expected, sizeof expected, "Local:orvane_gige_camera.%s;100000;%x", zipped ? "zip" : "xml",
                  unsigned(camera->descriptionFile().size()));
    EXPECT_EQ(text, expected);

    Bytes file;
    const uint32_t size = uint32_t(camera->descriptionFile().size());
    for (uint32_t at = 0; at < size; at += 512) {
      uint16_t status;
      // Reads must be whole words, so the last one is rounded up. For a size of 1030 the read at
      // 1024 has 6 bytes left and asks for (6 + 3) & ~3 = 8.
      Bytes part = readMem(kDescriptionAddress + at, uint16_t(std::min<uint32_t>(512, (size - at + 3) & ~3u)), &status);
      ASSERT_EQ(status, 0) << at;
      file.insert(file.end(), part.begin(), part.end());
    }
    // Cuts off the bytes that rounding the last read added: 1032 back to 1030 in the same example.
    file.resize(size);
    EXPECT_EQ(file, camera->descriptionFile());
    std::string xml = camera->description();
    if (zipped) {
      // One deflated entry: its name, sizes and CRC, and the text it inflates to.
      ASSERT_EQ(be32(file.data()), 0x504B0304u);
      // ZIP stores its numbers little-endian, so the be32 helper does not fit here.
      const uint32_t compressed = file[18] | file[19] << 8 | file[20] << 16 | uint32_t(file[21]) << 24;
      const uint32_t plain = file[22] | file[23] << 8 | file[24] << 16 | uint32_t(file[25]) << 24;
      const uint16_t nameLength = uint16_t(file[26] | file[27] << 8);
      ASSERT_EQ(plain, xml.size());
      std::string out(plain, '\0');
      z_stream z{};
      // Negative window bits select raw deflate, as ZIP entries carry no zlib header or checksum
      // around the data.
      inflateInit2(&z, -15);
      // The local header has 30 fixed bytes and then the name. Starting right behind the name
      // relies on the entry having no extra field.
      z.next_in = &file[30 + nameLength];
      z.avail_in = compressed;
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = plain;
      // The output buffer holds exactly the size the header states, so Z_STREAM_END shows that the
      // text is no longer than that.
      EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
      inflateEnd(&z);
      EXPECT_EQ(out, xml);
    } else {
      EXPECT_EQ(std::string(file.begin(), file.end()), xml);
    }
    EXPECT_NE(xml.find("<Port Name=\"Device\"/>"), std::string::npos);
  }
  uint16_t status;
  readMem(kFirstUrl + 2, 8, &status);
  EXPECT_EQ(status, kStatusBadAlignment);
  // 600 is a multiple of four, so it is the size and not the alignment that is refused; 512 was
  // accepted above.
  readMem(kFirstUrl, 600, &status);
  EXPECT_EQ(status, kStatusInvalidParameter);
  readMem(kDescriptionAddress + 0x00F00000, 4, &status);
  EXPECT_EQ(status, kStatusInvalidAddress);

  // Memory writes go through the registers they cover.
  Bytes data = words({kWidth, 40, 20});
  Ack a = transact(command(kWriteMemCmd, ++id, data));
  EXPECT_EQ(a.status, 0);
  // The answer reports the bytes written: two words, 40 into kWidth and 20 into kHeight, which
  // lies directly behind it.
  EXPECT_EQ(be16(&a.data[2]), 8);
  EXPECT_EQ(readReg(kHeight), 20u);
  EXPECT_EQ(transact(command(kWriteMemCmd, ++id, words({kDescriptionAddress, 0}))).status, kStatusWriteProtect);
}

// Walks control through its whole life on the test clock: taken, denied to others, made exclusive,
// kept by traffic, lost in silence, and taken over by the second host. Each stage builds on the
// state the one before it left.
TEST_F(CameraFixture, ControlPrivilegeIsKeptByTheHeartbeatAndLostWithoutIt) {
  start();
  TestHost other(wire, 3, kOtherHostIp);
  other.station().learn(kCameraIp, GigeCameraConfig{}.mac);
  EXPECT_EQ(writeReg(kCcp, kCcpControl), kStatusSuccess);
  EXPECT_EQ(readReg(kCcp), kCcpControl);
  EXPECT_EQ(camera->controllerIp(), kHostIp);
  // Another application reads but may not write, nor take control.
  EXPECT_EQ(writeReg(kWidth, 16, &other, kHostPort), kStatusAccessDenied);
  EXPECT_EQ(writeReg(kCcp, kCcpControl, &other, kHostPort), kStatusAccessDenied);
  Ack a = transact(other, kHostPort, command(kReadRegCmd, ++id, words({kCcp})));
  EXPECT_EQ(a.status, 0);
  // The same host from another port is another application.
  EXPECT_EQ(writeReg(kWidth, 16, &host, kHostPort + 1), kStatusAccessDenied);

  // Exclusive access shuts reads out too.
  EXPECT_EQ(writeReg(kCcp, kCcpExclusive), kStatusSuccess);
  a = transact(other, kHostPort, command(kReadRegCmd, ++id, words({kCcp})));
  EXPECT_EQ(a.status, kStatusAccessDenied);

  // Heartbeats (any command) within the time-out keep control...
  EXPECT_EQ(writeReg(kHeartbeatTimeout, 1000), kStatusSuccess);
  openStream();
  // Five steps of 600 ms add up to three times the 1000 ms time-out, so control survives only if
  // each read restarts the timer.
  for (int i = 0; i < 5; ++i) {
    advance(600);
    readReg(kCcp);
  }
  EXPECT_EQ(camera->heartbeatExpiries(), 0);
  EXPECT_EQ(camera->controllerIp(), kHostIp);
  // ...silence past it loses control and closes the channels.
  advance(1100);
  EXPECT_EQ(camera->heartbeatExpiries(), 1);
  EXPECT_EQ(camera->controllerIp(), 0u);
  EXPECT_EQ(readReg(kCcp), 0u);
  // A port of zero means closed: losing control also undid openStream.
  EXPECT_EQ(readReg(kScp), 0u);
  EXPECT_EQ(writeReg(kCcp, kCcpControl, &other, kHostPort), kStatusSuccess) << "free for another application";

  // With the heartbeat disabled control stays however long the silence is.
  EXPECT_EQ(writeReg(kGvcpConfig, kGvcpConfigHeartbeatDisable, &other, kHostPort), kStatusSuccess);
  // Ten seconds is well past both the 1000 ms set above and the default of 3000 ms.
  advance(10000);
  EXPECT_EQ(camera->controllerIp(), kOtherHostIp);
}

// One command brings two answers with the same id, a pending one at once and the real one later.
// The test therefore sends by hand and calls answer() twice instead of using transact().
TEST_F(CameraFixture, SlowWritesAnswerPendingFirst) {
  GigeCameraConfig config;
  config.pendingAckMs = 200;
  start(config);
  EXPECT_EQ(host.send(kCameraIp, kHostPort, kGvcpPort, command(kWriteRegCmd, 77, words({kWidth, 24}))), true);
  Ack pending = answer(host, kHostPort);
  EXPECT_EQ(pending.code, kPendingAck);
  EXPECT_EQ(pending.id, 77);
  ASSERT_EQ(pending.length, 4);
  // The pending answer announces the expected delay in milliseconds in the second half of its data
  // word.
  EXPECT_EQ(be16(&pending.data[2]), 200);
  EXPECT_EQ(camera->registerValue(kWidth), 64u) << "not written before its time";
  // 250 ms takes the clock past the 200 ms delay, which releases the held write and its
  // acknowledge.
  advance(250);
  Ack done = answer(host, kHostPort);
  EXPECT_EQ(done.code, kWriteRegAck);
  EXPECT_EQ(done.id, 77);
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(camera->registerValue(kWidth), 24u);
  EXPECT_EQ(readReg(kHeartbeatTimeout), 3000u) << "bootstrap writes are not delayed";
}

TEST_F(CameraFixture, EventsGoToTheMessageChannelUntilAcknowledged) {
  start();
  EXPECT_FALSE(camera->raiseEvents({1})) << "channel closed";
  ASSERT_EQ(writeReg(kMcda, kHostIp), 0);
  ASSERT_EQ(writeReg(kMcp, kEventPort), 0);
  // Allows two resends, so an unanswered command goes out three times in all.
  ASSERT_EQ(writeReg(kMcrc, 2), 0);
  ASSERT_TRUE(camera->raiseEvents({0x9001, 0x9002, 0x9003}));
  UdpDatagram d;
  ASSERT_TRUE(host.next(kEventPort, d));
  // One header and three events of 16 bytes each: a single command carries the whole batch.
  ASSERT_EQ(d.data.size(), 8u + 48);
  EXPECT_EQ(d.data[0], 0x42);
  EXPECT_EQ(d.data[1], 0x01);
  EXPECT_EQ(be16(&d.data[2]), kEventCmd);
  EXPECT_EQ(be16(&d.data[4]), 48);
  const uint16_t requestId = be16(&d.data[6]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(be16(&d.data[8 + 16 * i + 2]), 0x9001 + i);
  // The time stamp is exact because the test clock has not moved since the events were raised.
  EXPECT_EQ(be64(&d.data[8 + 8]), uint64_t(now.load()));
  // Unanswered: sent again with the same id MCRC times, then given up.
  for (int retry = 0; retry < 2; ++retry) {
    // Each 310 ms step brings one resend. The unchanged id lets a receiver recognise the repeat.
    advance(310);
    ASSERT_TRUE(host.next(kEventPort, d)) << retry;
    EXPECT_EQ(be16(&d.data[6]), requestId);
  }
  advance(310);
  EXPECT_FALSE(host.next(kEventPort, d, 50));
  // The count is per command, not per event: three events were dropped, but it reads one.
  EXPECT_EQ(camera->eventsGivenUp(), 1);

  // Acknowledged from the message-channel host: done. Event data and the
  // extended form.
  ASSERT_EQ(writeReg(kGvspConfig, kGvspConfigExtendedIds), 0);
  ASSERT_TRUE(camera->raiseEventData(0x9005, {1, 2, 3, 4}));
  ASSERT_TRUE(host.next(kEventPort, d));
  EXPECT_EQ(be16(&d.data[2]), kEventDataCmd);
  EXPECT_EQ(d.data[1], 0x21);
  EXPECT_EQ(be16(&d.data[4]), 24 + 4);
  // In the extended form the event's header takes 24 bytes instead of 16; the four data bytes
  // follow, and this is the last of them.
  EXPECT_EQ(d.data[8 + 24 + 3], 4);
  Bytes ack(8, 0);
  // Status and length stay zero; the echoed id is what ties the acknowledge to the event.
  put16(ack, 2, kEventDataAck), put16(ack, 6, be16(&d.data[6]));
  // It goes back to the port the event came from, not to the camera's command port.
  host.send(kCameraIp, kEventPort, d.sourcePort, ack);
  advance(10);
  EXPECT_EQ(camera->eventsAcknowledged(), 1);
  advance(400);
  EXPECT_FALSE(host.next(kEventPort, d, 50)) << "no resend after the acknowledge";
  // The test event feature raises an event.
  ASSERT_EQ(writeReg(kTestEventGenerate, 1), 0);
  ASSERT_TRUE(host.next(kEventPort, d));
  EXPECT_EQ(be16(&d.data[8 + 2]), kEventTest);
}

TEST_F(CameraFixture, ActionsOnlyForTheirKeysAndGroups) {
  start();
  ASSERT_EQ(writeReg(kActionDeviceKey, 0x11223344), 0);
  ASSERT_EQ(writeReg(kActionGroupKey, 7), 0);
  ASSERT_EQ(writeReg(kActionGroupMask, 0x0000000C), 0);
  struct Case {
    uint32_t deviceKey, groupKey, groupMask;
    bool scheduled, taken;
  };
  // A command is taken when both keys are equal and the masks share a bit. With the camera's mask
  // 0xC, 0x4 and 0x8 match, while 0x3 & 0xC is zero. A wrong key is refused even with mask 0xF.
  const Case cases[] = {
      {0x11223344, 7, 0x4, false, true},  {0x11223344, 7, 0x3, false, false},
      {0x11223345, 7, 0xF, false, false}, {0x11223344, 8, 0xF, false, false},
      {0x11223344, 7, 0x8, true, true},
  };
  size_t taken = 0;
  for (const Case& c : cases) {
    Bytes data = words({c.deviceKey, c.groupKey, c.groupMask});
    // A scheduled action carries a 64-bit time behind its keys, announced by flag 0x80. The words
    // 1 and 2 read back as 0x0000000100000002.
    if (c.scheduled) data.insert(data.end(), {0, 0, 0, 1, 0, 0, 0, 2});
    Ack a = transact(command(kActionCmd, ++id, data, uint8_t(0x01 | (c.scheduled ? 0x80 : 0))),
                     c.taken ? kAnswerMs : kNoAnswerMs);
    EXPECT_EQ(a.code, c.taken ? kActionAck : 0) << c.groupMask;
    taken += c.taken;
  }
  auto actions = camera->actions();
  ASSERT_EQ(actions.size(), taken);
  EXPECT_TRUE(actions.back().scheduled);
  EXPECT_EQ(actions.back().time, 0x0000000100000002ull);
}

TEST_F(CameraFixture, ForceIpTakesTheNewAddressWhenTheMacMatches) {
  start();
  for (bool ours : {false, true}) {
    Bytes data(56, 0);
    // The target is named by its MAC, upper half at offset 2 and lower half at 4. 0x0250 instead
    // of 0x024F makes it another camera's.
    put16(data, 2, ours ? 0x024F : 0x0250);
    put32(data, 4, 0x52560001);
    put32(data, 20, 0xA9FE6509);
    put32(data, 36, 0xFFFF0000);
    host.send(kCameraIp, kHostPort, kGvcpPort, command(kForceIpCmd, 0xFFFF, data));
    Ack a = answer(host, kHostPort, ours ? kAnswerMs : kNoAnswerMs);
    if (!ours) {
      EXPECT_EQ(a.code, 0) << "another camera's command is not answered";
      continue;
    }
    EXPECT_EQ(a.code, kForceIpAck);
    EXPECT_EQ(a.to, 0xFFFFFFFFu);
  }
  EXPECT_EQ(camera->ip(), 0xA9FE6509u);
  EXPECT_EQ(camera->registerValue(kCurrentIp), 0xA9FE6509u);
}

TEST_F(CameraFixture, TestPacketFollowsTheGeneratorAndTheDontFragmentBit) {
  GigeCameraConfig config;
  config.pathMtu = 1500;
  start(config);
  openStream();
  for (uint32_t size : {1024u, 1500u, 1504u}) {
    EXPECT_EQ(writeReg(kScps, kScpsFireTestPacket | kScpsDontFragment | size), 0);
    UdpDatagram d;
    const bool arrived = host.next(kStreamPort, d, 200);
    EXPECT_EQ(arrived, size <= 1500) << size;
    if (!arrived) continue;
    // The register's size counts the IP and UDP headers, 20 + 8 bytes, so a size of 1500 leaves
    // 1472 bytes of UDP data.
    ASSERT_EQ(d.data.size(), size - 28);
    EXPECT_EQ(be16(&d.data[2]), 0) << "block id 0 marks the test packet";
    uint16_t state = 0xFFFF;
    for (size_t i = 8; i < d.data.size(); ++i) {
      ASSERT_EQ(d.data[i], uint8_t(state)) << i;
      // A 16-bit shift register whose low byte is the next data byte. From 0xFFFF the low bit is
      // set, so the next state is 0x7FFF ^ 0x8016 = 0xFFE9 and the second byte is 0xE9.
      state = uint16_t((state >> 1) ^ ((state & 1) ? 0x8016 : 0));
    }
  }
  // The 1504-byte packet exceeds the path MTU with fragmentation forbidden, so it is not counted
  // as sent.
  EXPECT_EQ(camera->testPacketsSent(), 2u);
  EXPECT_EQ(readReg(kScps), kScpsDontFragment | 1504) << "the fire bit is not kept";
  EXPECT_EQ(writeReg(kScps, 20), kStatusInvalidParameter);
}

// Reassembles the blocks a host receives: packet ids, formats and bytes.
struct ReceivedBlock {
  Bytes leader, trailer, image;
  // Ordered by packet id, so the image joins up correctly whatever order the packets arrive in.
  std::map<uint32_t, Bytes> payload;
};

// Collects packets until the stream port has been silent for 300 ms, then joins each block's
// payload. Gaps are not marked: a lost packet simply makes the image shorter.
std::map<uint64_t, ReceivedBlock> receiveBlocks(TestHost& host, bool extended) {
  std::map<uint64_t, ReceivedBlock> blocks;
  UdpDatagram d;
  while (host.next(kStreamPort, d, 300)) {
    const size_t header = extended ? 20 : 8;
    if (d.data.size() < header) continue;
    const uint8_t format = d.data[4] & 0x0F;
    EXPECT_EQ((d.data[4] & 0x80) != 0, extended);
    const uint64_t block = extended ? be64(&d.data[8]) : be16(&d.data[2]);
    // The short form has a 24-bit packet id, its top byte at offset 5; the extended form has a
    // 32-bit id behind the 64-bit block id.
    const uint32_t packet = extended ? be32(&d.data[16]) : (uint32_t(d.data[5]) << 16 | be16(&d.data[6]));
    Bytes body(d.data.begin() + long(header), d.data.end());
    ReceivedBlock& b = blocks[block];
    if (format == 1) b.leader = body;
    if (format == 2) b.trailer = body;
    if (format == 3) b.payload[packet] = body;
  }
  for (auto& [id, b] : blocks) {
    for (auto& [packet, body] : b.payload) b.image.insert(b.image.end(), body.begin(), body.end());
  }
  return blocks;
}

TEST_F(CameraFixture, BlocksCarryTheImageInBothHeaderForms) {
  for (bool extended : {false, true}) {
    GigeCameraConfig config;
    config.width = 40, config.height = 30;
    start(config);
    openStream();
    ASSERT_EQ(writeReg(kScps, kScpsDontFragment | 576), 0);
    if (extended) {
      ASSERT_EQ(writeReg(kGvspConfig, kGvspConfigExtendedIds), 0);
    }
    ASSERT_EQ(writeReg(kAcquisitionMode, 2), 0);
    ASSERT_EQ(writeReg(kFrameCount, 3), 0);
    ASSERT_EQ(writeReg(kAcquisitionStart, 1), 0);
    for (int i = 0; i < 4; ++i) advance(40);
    auto blocks = receiveBlocks(host, extended);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_FALSE(camera->acquiring()) << "multi-frame ends by itself";
    uint64_t index = 0;
    for (auto& [blockId, b] : blocks) {
      // Block ids start at 1, as 0 marks a test packet, while imageOf counts from 0.
      EXPECT_EQ(blockId, index + 1);
      ASSERT_EQ(b.leader.size(), 36u);
      EXPECT_EQ(be16(&b.leader[2]), 0x0001);
      EXPECT_EQ(be32(&b.leader[12]), kMono8);
      EXPECT_EQ(be32(&b.leader[16]), 40u);
      EXPECT_EQ(be32(&b.leader[20]), 30u);
      // 540 bytes in the short form and 528 in the extended one. The 1200-byte image needs three
      // packets either way, the last partly filled.
      const uint32_t perPacket = 576 - 28 - (extended ? 20 : 8);
      EXPECT_EQ(b.payload.size(), (1200 + perPacket - 1) / perPacket);
      EXPECT_EQ(b.image, camera->imageOf(index));
      ASSERT_EQ(b.trailer.size(), 8u);
      EXPECT_EQ(be32(&b.trailer[4]), 30u);
      ++index;
    }
  }
}

TEST_F(CameraFixture, InjectedLossIsLoggedPacketByPacket) {
  GigeCameraConfig config;
  config.width = 128, config.height = 64;
  config.lossRate = 0.1;
  config.lossSeed = 99;
  config.frameRate = 100;
  start(config);
  openStream();
  ASSERT_EQ(writeReg(kScps, 1500), 0);
  ASSERT_EQ(writeReg(kAcquisitionMode, 2), 0);
  ASSERT_EQ(writeReg(kFrameCount, 20), 0);
  ASSERT_EQ(writeReg(kAcquisitionStart, 1), 0);
  // 250 ms at 100 frames a second leaves room beyond the 200 ms that 20 frames take.
  for (int i = 0; i < 25; ++i) advance(10);
  auto blocks = receiveBlocks(host, false);
  const auto lost = camera->lostPackets();
  ASSERT_FALSE(lost.empty());
  // Packet 0 is the leader. The 8192 bytes at 1464 per packet fill ids 1 to 6, so the trailer is
  // 7.
  const uint32_t lastPacket = (128 * 64 + 1463) / 1464 + 1;
  size_t missing = 0;
  for (uint64_t block = 1; block <= 20; ++block) {
    // Indexing adds an empty entry for a block that lost every packet, so all of them still count
    // as missing.
    const ReceivedBlock& b = blocks[block];
    for (uint32_t p = 0; p <= lastPacket; ++p) {
      const bool arrived = p == 0 ? !b.leader.empty() : p == lastPacket ? !b.trailer.empty() : b.payload.count(p) != 0;
      const bool logged = std::any_of(lost.begin(), lost.end(),
                                      [&](const GigeLostPacket& l) { return l.blockId == block && l.packetId == p; });
      // Exactly one of the two must hold: a packet either arrived or is in the log, never both or
      // neither.
      EXPECT_NE(arrived, logged) << "block " << block << " packet " << p;
      missing += !arrived;
    }
  }
  // Equal totals rule out log entries that the loop did not look for, such as duplicates or
  // unknown blocks.
  EXPECT_EQ(missing, lost.size());
}

TEST_F(CameraFixture, PowerCycleForgetsTheController) {
  start();
  ASSERT_EQ(writeReg(kCcp, kCcpControl), 0);
  camera->setPowered(false);
  EXPECT_EQ(transact(command(kReadRegCmd, ++id, words({kCcp})), kNoAnswerMs).status, 0xFFFF)
      << "a camera that is off does not answer";
  camera->setPowered(true);
  // The test clock has not moved since control was taken, so the power cycle released it and not a
  // heartbeat time-out.
  EXPECT_EQ(readReg(kCcp), 0u);
  EXPECT_EQ(camera->controllerIp(), 0u);
}

}  // namespace
}  // namespace cameras

namespace cameras {
namespace {

using namespace gev;

// The line-time register holds the bit pattern of a float, so 50.0f travels as 0x42480000. memcpy
// reinterprets the bits where a cast would convert the number.
float floatOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
uint32_t bitsOf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

TEST_F(CameraFixture, ALineScanCameraSendsOneImagePerBlockOfLinesAtItsLineTime) {
  GigeCameraConfig config;
  config.width = 64, config.height = 100;
  config.lineScan = true;
  config.lineTimeUs = 50.0f;
  config.minLineTimeUs = 20.0f;
  start(config);
  EXPECT_NE(camera->description().find("<Float Name=\"AcquisitionLineTime\">"), std::string::npos);
  EXPECT_FLOAT_EQ(floatOf(readReg(kLineTime)), 50.0f);
  EXPECT_EQ(writeReg(kLineTime, bitsOf(19.5f)), kStatusInvalidParameter) << "below the minimum";
  EXPECT_EQ(writeReg(kLineTime, bitsOf(2e5f)), kStatusInvalidParameter) << "above the maximum";
  ASSERT_EQ(writeReg(kLineTime, bitsOf(100.0f)), kStatusSuccess);  // 100 lines: one image per 10 ms
  openStream();
  ASSERT_EQ(writeReg(kScps, 1500), 0);
  ASSERT_EQ(writeReg(kAcquisitionStart, 1), 0);
  for (int i = 0; i < 10; ++i) advance(5);  // 50 ms: the image at 0 and four more
  ASSERT_EQ(writeReg(kAcquisitionStop, 1), 0);
  const auto blocks = receiveBlocks(host, false);
  // Images fall due at 0, 10, 20, 30 and 40 ms; one due at 50 ms may or may not go out before the
  // stop.
  EXPECT_GE(blocks.size(), 5u);
  EXPECT_LE(blocks.size(), 6u);
  EXPECT_EQ(camera->blocksSent(), blocks.size());
}

TEST_F(CameraFixture, AnAreaCameraHasNoLineTime) {
  GigeCameraConfig config;
  start(config);
  EXPECT_EQ(camera->description().find("AcquisitionLineTime"), std::string::npos);
  // The register does not exist at all on an area camera, hence an invalid address rather than a
  // refused value.
  EXPECT_EQ(writeReg(kLineTime, bitsOf(100.0f)), kStatusInvalidAddress);
}

}  // namespace
}  // namespace cameras
