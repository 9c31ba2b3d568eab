// The first-generation adapter functions from real-time tasks: argument
// checks, the two warnings of every call, frames from their start (raw) or
// from the IPv4 payload, the state record in its five sizes, forged frame
// pointers, and a direct callback that owns the frames it is given.
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/msgsink.h"
#include "krnl0lib/frame/tests/log/ringreader.h"
#include "krnl0lib/network/krnlnetworkadapterold.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/networkapi.h"
#include "krnl0lib/network/obsoleteadapterapi.h"
#include "network_api_fixture.h"

#include <atomic>
#include <cstring>
#include <memory>

namespace QXC {
namespace {

// Flag for the quiet variant of a call. In the argument table most quiet rows expect nullptr in
// place of a message, but a failed handle lookup and a packet that is not held are still reported
// under it.
constexpr int32_t Q = QXF_NO_CHECK;
// Works in two places: given to the open call it sets the mode of the handle, given to a single
// receive or release it applies to that call alone.
constexpr int32_t kRaw = kOldRawMode;
const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A signal object that records the frame record of each call; as a direct
// ring-0 callback (object flags 0x4 | 0x8) it owns the frames it is given.
class FrameSignal final : public KrnlSignal {
 public:
  static constexpr int32_t kType = kTypeRing0CallBack;
  using KrnlSignal::KrnlSignal;
  // The record is copied out before the context is released. It is also stored before the counter
  // goes up, so a test that sees the new count through the atomic reads a finished record, as long
  // as no further frame is signalled meanwhile.
  int32_t signal(CallContext* context, int32_t) override {
    PacketRecvRecord record{};
    context->getContext(&record);
    last = record;
    ++count;
    context->release();
    return 0;
  }
  std::atomic<int> count{0};
  PacketRecvRecord last{};
};

// One current adapter handle carries two first-generation handles, one in payload mode and one in
// raw mode. Frames sent through the current handle arrive at both old ones, and frames sent
// through the raw handle arrive at the current one, so the tests need no second adapter.
class ObsoleteAdapter : public NetworkApiFixture {
 protected:
  void SetUp() override {
    NetworkApiFixture::SetUp();
    inTask([&] {
      QXNetworkAdapterConfig c{};
      c.structSize = sizeof c;
      c.recvPoolLength = 8;
      c.sendPoolLength = 8;
      c.configFlags = QX_NETWORK_PROMISCUOUS;
      ASSERT_EQ(QX_openNetworkAdapterEx(&current_, 0, &c, 0), 0);
      // Old handles on the same adapter, each with a consumer of its own.
      ASSERT_EQ(QX_openAdapterEx(&old_, current_, 8, 8, 0x800000), 0);
      ASSERT_EQ(QX_openAdapterEx(&raw_, current_, 8, 8, 0x800000 | kRaw), 0);
    });
    // An ASSERT inside the task's lambda leaves only the lambda. This second check ends SetUp
    // itself, so that the lines below do not look up objects for handles that were not opened.
    ASSERT_TRUE(current_ != 0 && old_ != 0 && raw_ != 0);
    // The tests read the pool counters straight from the objects. The reference is a temporary and
    // only the bare pointer is kept, so it may be used only while the handle is open, which it is
    // until TearDown.
    objectOld_ = static_cast<KrnlNetworkAdapterOld*>(handles_->reference(old_).get());
    objectRaw_ = static_cast<KrnlNetworkAdapterOld*>(handles_->reference(raw_).get());
    // A valid handle of another type. The argument checks use it to tell a wrong type (0x1011n000
    // for parameter n) from a missing handle (0x10061000).
    other_ = keepUserHandle();
  }
  // The old handles go first because they were opened on the current one. Handles still 0 are
  // skipped, since TearDown also runs after a SetUp that failed halfway, and EXPECT lets the
  // remaining closes go on after one fails.
  void TearDown() override {
    inTask([&] {
      for (int32_t h : {raw_, old_}) {
        if (h != 0) {
          EXPECT_EQ(QX_closeAdapter(h), 0);
        }
      }
      if (current_ != 0) {
        EXPECT_EQ(QX_closeNetwork(current_, 0), 0);
      }
    });
    NetworkApiFixture::TearDown();
  }

  // Sends a whole frame of the given EtherType and length through the
  // current handle, numbered n at byte 14 + 20 (inside an IPv4 header's room).
  int32_t sendCurrent(uint16_t etherType, uint32_t n, int32_t length = 80) {
    QXNetworkPacket p{24, 0, 0, 0};
    int32_t code = QX_requestNetworkPacket(current_, &p, 0);
    if (code != 0) return code;
    auto* frame = reinterpret_cast<uint8_t*>(p.pData);
    // Clears the whole frame, so bytes not set below, such as the source address, are known to be
    // 0 and hold nothing from an earlier use of the buffer.
    std::memset(frame, 0, size_t(length));
    std::memcpy(frame, kBroadcast, 6);
    // The type goes out high byte first: 0x0806 becomes 08 at byte 12 and 06 at byte 13. The
    // number below is copied in host order instead, and the tests read it back the same way.
    frame[12] = uint8_t(etherType >> 8);
    frame[13] = uint8_t(etherType);
    std::memcpy(frame + 34, &n, sizeof n);
    p.length = length;
    return QX_sendNetworkPacket(current_, &p, 0);
  }

  int32_t current_ = 0, old_ = 0, raw_ = 0, other_ = 0;
  KrnlNetworkAdapterOld* objectOld_ = nullptr;
  KrnlNetworkAdapterOld* objectRaw_ = nullptr;
};

// The expected codes follow a pattern: 0x1006n000 is a bad value for parameter n and 0x1011n000 an
// invalid handle in parameter n, so 0x10063000 points at the third parameter. 0x10060000 names no
// parameter and stands for a packet the handle has not lent out.
TEST_F(ObsoleteAdapter, ArgumentChecks) {
  inTask([&] {
    int32_t out = 0;
    void* frame = nullptr;
    int32_t length = 0;
    QXAdapterState state{};
    // An accepted size, so the rows that use this record can fail only on the handle.
    state.structSize = 43;
    QXAdapterState odd{};
    // 30 is none of the five accepted sizes 28, 29, 35, 39 and 43.
    odd.structSize = 30;
    constexpr const char* kAdapterNull = "Bad value for 1st parameter 'hAdapter' (hAdapter == QX_INVALID_HANDLE)";
    constexpr const char* kAdapterInvalid = "Invalid handle for 1st parameter 'hAdapter'";
    constexpr const char* kPpPacket = "Bad value for 2nd parameter 'ppPacket' (ppPacket == null)";
    constexpr const char* kPPacket = "Bad value for 2nd parameter 'pPacket' (pPacket == null)";
    constexpr const char* kState =
        "Bad value for 2nd parameter 'pAdapterState' (pAdapterState == null || (pAdapterState->structSize != "
        "sizeof(QXAdapterState) && pAdapterState->structSize != sizeof(QXAdapterStateV0) && "
        "pAdapterState->structSize != sizeof(QXAdapterStateV1) && pAdapterState->structSize != "
        "sizeof(QXAdapterStateV2) && pAdapterState->structSize != sizeof(QXAdapterStateV962)))";
    // The report list keeps the first 255 characters of a message.
    const std::string stateKept = std::string(kState).substr(0, sizeof(ReportedError::message) - 1);
    const int32_t o = old_, cur = current_, oth = other_;
    // Each row holds a name, the call, its code and the message or nullptr. Quiet does not act
    // alike everywhere: a null pLength or a negative pool length keeps its code and loses the
    // message, while a null packet in sendPacket gets past the argument check and is then refused
    // as not held, with 0x10060000 instead of 0x10062000.
    run({
        {"openAdapter phAdapter null", [&] { return QX_openAdapter(nullptr, "NET0", 8, 8, 0); }, 0x10061000,
         "Bad value for 1st parameter 'phAdapter' (phAdapter == null)"},
        {"openAdapter name null", [&] { return QX_openAdapter(&out, nullptr, 8, 8, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'name' (name == null || *name == 0)"},
        {"openAdapter name empty", [&] { return QX_openAdapter(&out, "", 8, 8, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'name' (name == null || *name == 0)"},
        {"openAdapter recv < 0", [&] { return QX_openAdapter(&out, "NET0", -1, 8, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'recvPoolLength' (recvPoolLength < 0)"},
        {"openAdapter send < 0", [&] { return QX_openAdapter(&out, "NET0", 8, -1, 0); }, 0x10064000,
         "Bad value for 4th parameter 'sendPoolLength' (sendPoolLength < 0)"},
        {"openAdapter quiet negative pool", [&] { return QX_openAdapter(&out, "NET0", -1, 8, Q); }, 0x10063000,
         nullptr},
        {"openAdapterEx phAdapter null", [&] { return QX_openAdapterEx(nullptr, 0, 8, 8, 0); }, 0x10061000,
         "Bad value for 1st parameter 'phAdapter' (phAdapter == null)"},
        {"openAdapterEx send < 0", [&] { return QX_openAdapterEx(&out, 0, 8, -2, 0); }, 0x10064000,
         "Bad value for 4th parameter 'sendPoolLength' (sendPoolLength < 0)"},
        {"openAdapterEx bad connection", [&] { return QX_openAdapterEx(&out, 0x7777, 8, 8, 0); }, 0x10112000,
         "Invalid handle for 2nd parameter 'hConnection'"},
        {"openAdapterEx bad connection quiet", [&] { return QX_openAdapterEx(&out, 0x7777, 8, 8, Q); }, 0x10112000,
         "Invalid handle for 2nd parameter 'hConnection'"},
        {"closeAdapter 0", [&] { return QX_closeAdapter(0); }, 0x10061000, kAdapterNull},
        {"closeAdapter other type", [&] { return QX_closeAdapter(oth); }, 0x10111000, kAdapterInvalid},
        {"getAdapterState 0", [&] { return QX_getAdapterState(0, &state, 0); }, 0x10061000, kAdapterNull},
        {"getAdapterState null", [&] { return QX_getAdapterState(o, nullptr, 0); }, 0x10062000, stateKept.c_str()},
        {"getAdapterState size 30", [&] { return QX_getAdapterState(o, &odd, 0); }, 0x10062000,
         stateKept.c_str()},
        {"getAdapterState size 30 quiet", [&] { return QX_getAdapterState(o, &odd, Q); }, 0x10062000, nullptr},
        {"getAdapterState of a current handle", [&] { return QX_getAdapterState(cur, &state, 0); }, 0x10111000,
         kAdapterInvalid},
        {"execAdapterCommand 0", [&] { return QX_execAdapterCommand(0, 7, nullptr, 0); }, 0x10061000, kAdapterNull},
        {"execAdapterCommand other type", [&] { return QX_execAdapterCommand(oth, 7, nullptr, 0); }, 0x10111000,
         kAdapterInvalid},
        {"execAdapterCommand unknown", [&] { return QX_execAdapterCommand(o, 99, nullptr, 0); }, 0x10062000,
         "no valid adapter command"},
        {"aggregateAdapter link 0", [&] { return QX_aggregateAdapter(o, 0, 0); }, 0x10062000,
         "Bad value for 2nd parameter 'hLink' (hLink == QX_INVALID_HANDLE)"},
        {"aggregateAdapter link other type", [&] { return QX_aggregateAdapter(o, oth, 0); }, 0x10112000,
         "Invalid handle for 2nd parameter 'hLink'"},
        {"requestPacket null", [&] { return QX_requestPacket(o, nullptr, 0); }, 0x10062000, kPpPacket},
        {"requestPacket both exec", [&] { return QX_requestPacket(o, &frame, 0x84); }, 0x10063000,
         "QX_requestPacket returned an error"},
        {"requestPacket on a current handle", [&] { return QX_requestPacket(cur, &frame, 0); }, 0x10111000,
         kAdapterInvalid},
        {"releasePacket null", [&] { return QX_releasePacket(o, nullptr, 0); }, 0x10062000, kPPacket},
        {"releasePacket both exec", [&] { return QX_releasePacket(o, &frame, 0x84); }, 0x10063000,
         "QX_releasePacket returned an error"},
        {"sendPacket null", [&] { return QX_sendPacket(o, nullptr, 60, 0); }, 0x10062000, kPPacket},
        {"sendPacket null quiet", [&] { return QX_sendPacket(o, nullptr, 60, Q); }, 0x10060000,
         "Packet not held by the application"},
        {"recvPacket null", [&] { return QX_recvPacket(o, nullptr, 0); }, 0x10062000, kPpPacket},
        {"recvPacket both exec", [&] { return QX_recvPacket(o, &frame, 0x84); }, 0x10063000,
         "QX_recvPacket returned an error"},
        {"recvPacket empty", [&] { return QX_recvPacket(o, &frame, Q); }, 0x170B0000, nullptr},
        {"recvPacketEx pLength null", [&] { return QX_recvPacketEx(o, &frame, nullptr, 0); }, 0x10063000,
         "Bad value for 3rd parameter 'pLength' (pLength == null)"},
        {"recvPacketEx pLength null quiet", [&] { return QX_recvPacketEx(o, &frame, nullptr, Q); }, 0x10063000,
         nullptr},
        {"recvPacketEx 0", [&] { return QX_recvPacketEx(0, &frame, &length, 0); }, 0x10061000, kAdapterNull},
        {"installPacketHandler bad signal", [&] { return QX_installPacketHandler(o, 0x700, 0x7777, 0); },
         0x10113000, "Invalid handle for 3rd parameter 'hSignal'"},
        {"installPacketHandler event 0x704", [&] { return QX_installPacketHandler(o, 0x704, 0, 0); }, 0x10062000,
         "QX_installPacketHandler returned an error"},
        {"installPacketHandler remove nothing", [&] { return QX_installPacketHandler(o, 0x700, 0, 0); }, 0,
         nullptr},
    });
    // The open rows with a valid first parameter share this variable, so one check after the run
    // covers them together.
    EXPECT_EQ(out, 0) << "failed opens leave the handle at 0";
  });
}

TEST_F(ObsoleteAdapter, EveryCallWarnsAndOnlyLoudCallsSayObsolete) {
  // A log ring as the driver's debug service sets it up.
  _resetLog();
  uint8_t mask[kLogMaskBytes];
  std::memset(mask, 0xFF, sizeof mask);
  _logState.currentMask = mask;
  auto sink = std::make_unique<RingMsgSink>(RingMsgSink::kMinimumSize);
  _logState.sink = sink.get();
  // Counts records, not occurrences: a record that holds the text twice adds one. The sink is
  // captured by reference, so after the loop below replaces it the count reads the new ring.
  auto count = [&](const std::string& text) {
    int found = 0;
    for (const std::vector<uint8_t>& record : ringreader::read(sink->ring()).entries) {
      found += std::string(record.begin(), record.end()).find(text) != std::string::npos;
    }
    return found;
  };
  inTask([&] {
    void* frame = nullptr;
    // Each round gets a ring of its own. With a shared one, the quiet round would still find the
    // loud round's record and count 1 where 0 is expected.
    for (bool quiet : {false, true}) {
      _resetLog();
      sink = std::make_unique<RingMsgSink>(RingMsgSink::kMinimumSize);
      _logState.currentMask = mask;
      _logState.sink = sink.get();
      // The queue is empty, so the call fails, and the warnings must be written all the same.
      EXPECT_EQ(QX_recvPacket(old_, &frame, quiet ? Q : 0), 0x170B0000);
      EXPECT_EQ(count("QX_recvPacket is obsolete, do not use it anymore"), quiet ? 0 : 1) << quiet;
      EXPECT_EQ(count("Do not use obsolete function 'QX_recvPacket'!"), 1) << quiet;
    }
  });
  // The global log state holds a bare pointer to a sink owned by this test. It has to be cleared
  // before the unique_ptr frees the ring on return.
  _logState.sink = nullptr;
  _resetLog();
}

TEST_F(ObsoleteAdapter, PayloadModeSkipsOtherFramesAndRawModeSeesThemWhole) {
  inTask([&] {
    void* frame = nullptr;
    int32_t length = 0;
    // The receive APIs used once: from now on both handles take frames.
    EXPECT_EQ(QX_recvPacket(old_, &frame, Q), 0x170B0000);
    EXPECT_EQ(QX_recvPacket(raw_, &frame, Q), 0x170B0000);
    ASSERT_EQ(sendCurrent(0x0806, 1), 0);  // ARP
    // 90 bytes instead of the default 80, so that the length check below tells this frame from the
    // ARP frame and the whole frame (90) from its payload (76).
    ASSERT_EQ(sendCurrent(0x0800, 2, 90), 0);
    // Payload mode: the ARP frame is skipped, the IPv4 frame comes 14 bytes in.
    ASSERT_EQ(QX_recvPacketEx(old_, &frame, &length, 0), 0);
    const auto* payload = static_cast<const uint8_t*>(frame);
    uint32_t n = 0;
    // Byte 20 of the payload is byte 34 of the frame, where sendCurrent put the number.
    std::memcpy(&n, payload + 20, sizeof n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(length, 90) << "the whole frame's length";
    // The payload pointer lies inside the whole frame, so the two bytes in front of it are frame
    // bytes 12 and 13, the EtherType.
    EXPECT_EQ(payload[-2] << 8 | payload[-1], 0x0800);
    EXPECT_EQ(objectOld_->recvPool.freeCount(), objectOld_->recvPool.total - 1) << "the ARP frame went home";
    // Empty again: the skipped ARP frame was taken off the queue and not left there for a later
    // call.
    EXPECT_EQ(QX_recvPacket(old_, &frame, Q), 0x170B0000);
    // The release takes the same address the receive returned. In payload mode that is the
    // payload, not the start of the frame.
    ASSERT_EQ(QX_releasePacket(old_, const_cast<uint8_t*>(payload), 0), 0);
    // Raw mode: both, from their first byte.
    for (uint16_t type : {uint16_t(0x0806), uint16_t(0x0800)}) {
      ASSERT_EQ(QX_recvPacketEx(raw_, &frame, &length, 0), 0);
      const auto* whole = static_cast<const uint8_t*>(frame);
      EXPECT_EQ(whole[12] << 8 | whole[13], type);
      EXPECT_EQ(0, std::memcmp(whole, kBroadcast, 6));
      ASSERT_EQ(QX_releasePacket(raw_, frame, 0), 0);
    }
    // A payload-mode call on the raw handle with flag 0x100000 sees the start too.
    ASSERT_EQ(sendCurrent(0x0806, 3), 0);
    // With the flag, the payload-mode handle returns the ARP frame it would otherwise skip, and
    // from its first byte. The release must carry the flag too, because without it a frame start
    // is refused as not held.
    ASSERT_EQ(QX_recvPacket(old_, &frame, kRaw), 0);
    EXPECT_EQ(static_cast<const uint8_t*>(frame)[13], 0x06);
    ASSERT_EQ(QX_releasePacket(old_, frame, kRaw), 0);
    // The raw handle received its own copy of the third frame, which has to be released before its
    // pool can be full again below.
    ASSERT_EQ(QX_recvPacket(raw_, &frame, 0), 0);
    ASSERT_EQ(QX_releasePacket(raw_, frame, 0), 0);
    EXPECT_EQ(objectOld_->recvPool.freeCount(), objectOld_->recvPool.total);
    EXPECT_EQ(objectRaw_->recvPool.freeCount(), objectRaw_->recvPool.total);
  });
}

TEST_F(ObsoleteAdapter, RawSendTakesAnIeeeLengthOverTheGivenSize) {
  inTask([&] {
    QXNetworkPacket none{24, 0, 0, 0};
    // The current handle makes one empty receive before the sends, as the old handles do in the
    // test above, so that it takes the frames sent below.
    EXPECT_EQ(QX_recvNetworkPacket(current_, &none, Q), 0x170B0000);
    struct Case {
      uint16_t typeOrLength;
      int32_t size;
      int32_t sent;
    };
    // The bytes at 12 and 13 decide. Up to 1500 they are a length and the size argument is
    // ignored, so 60 with size 200 sends 74 bytes and 1500 with size 60 sends 1514. 0x88B5 is a
    // type, so size 100 is sent as given.
    const Case cases[] = {
        {60, 200, 74},        // an 802.3 length: 60 + 14 whatever the size
        {1500, 60, 1514},     // the largest length
        {0x88B5, 100, 100},   // an EtherType: the given size
    };
    for (const Case& c : cases) {
      void* frame = nullptr;
      ASSERT_EQ(QX_requestPacket(raw_, &frame, 0), 0);
      auto* bytes = static_cast<uint8_t*>(frame);
      // Only the head of the frame is cleared, although up to 1514 bytes are sent. The test
      // compares lengths and does not look at the contents.
      std::memset(bytes, 0, 64);
      std::memcpy(bytes, kBroadcast, 6);
      bytes[12] = uint8_t(c.typeOrLength >> 8);
      bytes[13] = uint8_t(c.typeOrLength);
      ASSERT_EQ(QX_sendPacket(raw_, frame, c.size, 0), 0) << c.typeOrLength;
      QXNetworkPacket got{24, 0, 0, 0};
      ASSERT_EQ(QX_recvNetworkPacket(current_, &got, 0), 0) << c.typeOrLength;
      EXPECT_EQ(got.length, c.sent) << c.typeOrLength;
      ASSERT_EQ(QX_releaseNetworkPacket(current_, &got, 0), 0);
    }
    // Above the largest frame: refused, and the packet stays the caller's.
    void* frame = nullptr;
    ASSERT_EQ(QX_requestPacket(raw_, &frame, 0), 0);
    // Makes bytes 12 and 13 at least 0x8800, which is a type. A small value left in the buffer
    // would be read as a length and take the place of the 1519 under test.
    static_cast<uint8_t*>(frame)[12] = 0x88;
    EXPECT_EQ(QX_sendPacket(raw_, frame, 1519, Q), 0x10063000);
    // The release succeeds only for a packet still lent to the caller, so it proves that the
    // refused send did not take the packet.
    EXPECT_EQ(QX_releasePacket(raw_, frame, 0), 0);
    // A payload-mode send needs IPv4 on the handle.
    ASSERT_EQ(QX_requestPacket(old_, &frame, 0), 0);
    // SetUp sets no IP address, so the handle has no IPv4 to build on. The packet stays with the
    // caller here as well and is released next.
    EXPECT_EQ(QX_sendPacket(old_, frame, 60, Q), 0x100A0000);
    EXPECT_EQ(QX_releasePacket(old_, frame, 0), 0);
    EXPECT_EQ(objectRaw_->sendPool.freeCount(), objectRaw_->sendPool.total);
    EXPECT_EQ(objectOld_->sendPool.freeCount(), objectOld_->sendPool.total);
  });
}

TEST_F(ObsoleteAdapter, ForgedFramePointersAreRefused) {
  inTask([&] {
    void* held = nullptr;
    ASSERT_EQ(QX_requestPacket(old_, &held, 0), 0);
    auto* payload = static_cast<uint8_t*>(held);
    // Taken while the genuine packet is lent out. A forged pointer that was accepted would return
    // a packet to the pool and change this count.
    const int32_t freeBefore = objectOld_->sendPool.freeCount();
    int local = 0;
    // With the frame starting at S, the call expects S + 14. The candidates are S + 15, S itself,
    // the place just before S, the real header and an address on the stack, so near misses are
    // covered as well as foreign memory.
    void* const forged[] = {
        payload + 1,                       // inside the frame
        payload - 14,                      // the frame start where the payload is expected
        payload - 14 - kPacketHeaderBytes, // where a header would lie in front of the frame
        objectOld_->lent.find(reinterpret_cast<uint64_t>(payload - 14)),  // the packet's header
        &local,                            // a kernel address outside every pool
    };
    for (void* f : forged) {
      // Cleared on each pass, so the message found below belongs to this pointer and not to an
      // earlier one.
      ReportedErrors::clear();
      EXPECT_EQ(QX_releasePacket(old_, f, 0), 0x10060000);
      EXPECT_TRUE(reported(0x10060000, "Packet not held by the application"));
      EXPECT_EQ(QX_sendPacket(old_, f, 60, Q), 0x10060000);
      EXPECT_EQ(objectOld_->sendPool.freeCount(), freeBefore);
    }
    // Another handle's frame is not this one's.
    EXPECT_EQ(QX_releasePacket(raw_, payload - 14, Q), 0x10060000);
    // The genuine pointer still works after all the refused attempts, and only the first time,
    // since the release ends the loan.
    EXPECT_EQ(QX_releasePacket(old_, held, 0), 0);
    EXPECT_EQ(QX_releasePacket(old_, held, Q), 0x10060000) << "released twice";
    EXPECT_EQ(objectOld_->sendPool.freeCount(), objectOld_->sendPool.total);
  });
}

TEST_F(ObsoleteAdapter, StateRecordInEverySize) {
  inTask([&] {
    // Neither this call with a null pointer nor the empty receive after it may count as an error:
    // the state records below still expect 0 there.
    EXPECT_EQ(QX_recvPacket(raw_, nullptr, Q), 0x10062000);
    void* frame = nullptr;
    EXPECT_EQ(QX_recvPacket(raw_, &frame, Q), 0x170B0000);
    // Sent through the current handle, so the raw handle's sent counter stays 0 while its received
    // counter reaches 2.
    ASSERT_EQ(sendCurrent(0x88B5, 1), 0);
    ASSERT_EQ(sendCurrent(0x88B5, 2), 0);
    const uint8_t* mac = objectRaw_->mac()->macAddress;
    for (uint32_t size : {28u, 29u, 35u, 39u, 43u}) {
      // Larger than the biggest record and filled with a marker, so that a write past the
      // requested size shows up in the bytes behind it.
      uint8_t record[48];
      std::memset(record, 0xEE, sizeof record);
      // The size goes in before the call because it selects the layout that is written.
      std::memcpy(record, &size, 4);
      ASSERT_EQ(QX_getAdapterState(raw_, reinterpret_cast<QXAdapterState*>(record), 0), 0) << size;
      // All five layouts share their first seven words, 7 * 4 = 28 bytes, which is the whole of
      // the smallest one.
      uint32_t words[7];
      std::memcpy(words, record, sizeof words);
      EXPECT_EQ(words[0], size);
      EXPECT_EQ(words[1], 0u) << "nothing sent";
      EXPECT_EQ(words[2], 0u);
      EXPECT_EQ(words[5], 2u) << "frames received";
      EXPECT_EQ(words[6], 0u) << "errors";
      for (uint32_t i = size; i < sizeof record; ++i) EXPECT_EQ(record[i], 0xEE) << size << " wrote byte " << i;
      // These sizes extend one another: 28 + 1 link byte = 29, + 6 MAC bytes = 35, + 4 bytes of
      // drops = 39.
      if (size == 29 || size == 35 || size == 39) {
        EXPECT_EQ(record[28], 1) << "link up";
      }
      if (size == 35 || size == 39) {
        EXPECT_EQ(0, std::memcmp(record + 29, mac, 6));
      }
      if (size == 39) {
        EXPECT_EQ(record[35], 0) << "drops";
      }
      // The 43-byte record does not continue that series. Its link state is a full word at 32, the
      // MAC address follows at 36, and byte 42 is the last one.
      if (size == 43) {
        uint32_t link = 0;
        std::memcpy(&link, record + 32, 4);
        EXPECT_EQ(link & 1u, 1u);
        EXPECT_EQ(0, std::memcmp(record + 36, mac, 6));
        EXPECT_EQ(record[42], 1);
      }
    }
    // Both frames are still queued, so reading the state five times has consumed none.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(QX_recvPacket(raw_, &frame, 0), 0);
      ASSERT_EQ(QX_releasePacket(raw_, frame, 0), 0);
    }
  });
}

TEST_F(ObsoleteAdapter, DirectCallbackOwnsEachFrameAndOthersFindItQueued) {
  FrameSignal* direct = nullptr;
  FrameSignal* queued = nullptr;
  inTask([&] {
    ASSERT_EQ(_allocHandle(&direct, _string<char>(), 0x4u | 0x8u), 0);
    ASSERT_EQ(_allocHandle(&queued, _string<char>(), 0u), 0);
    others_.push_back(direct);
    others_.push_back(queued);
    ASSERT_EQ(QX_installPacketHandler(raw_, 0x700, direct->handle, 0), 0);
    // The refused install leaves the first signal in place: the loop below still counts its calls
    // on this handle.
    EXPECT_EQ(QX_installPacketHandler(raw_, 0x700, queued->handle, Q), 0x10190000) << "one signal per slot";
    ASSERT_EQ(QX_installPacketHandler(old_, 0x700, queued->handle, 0), 0);
    // Twenty rounds against pools of 8, so a frame lost in each round would use up a pool long
    // before the loop ends.
    for (uint32_t n = 0; n < 20; ++n) {
      ASSERT_EQ(sendCurrent(0x0800, n), 0);
      // The direct callback got the frame's kernel address and holds it: the
      // queue stays empty and the frame goes back through the release call.
      ASSERT_EQ(direct->count.load(), int(n + 1));
      EXPECT_EQ(direct->last.eventCode, 0x700);
      EXPECT_EQ(direct->last.handle, raw_);
      EXPECT_EQ(direct->last.length, 80u);
      // A frame left in this queue would have two owners, the callback and the next receive call.
      EXPECT_EQ(objectRaw_->recvQueue.pop(), nullptr);
      auto* start = reinterpret_cast<uint8_t*>(direct->last.kernelFrame);
      uint32_t got = 0;
      std::memcpy(&got, start + 34, sizeof got);
      EXPECT_EQ(got, n);
      ASSERT_EQ(QX_releasePacket(raw_, start, 0), 0);
      // The queued handler was told of the payload and finds the frame queued.
      ASSERT_EQ(queued->count.load(), int(n + 1));
      // The record is packed: its fields are read out, not bound by reference.
      const uint64_t userFrame = queued->last.userFrame, kernelFrame = queued->last.kernelFrame;
      EXPECT_EQ(userFrame, 0u) << "no application mapping for a handle opened by a task";
      void* frame = nullptr;
      ASSERT_EQ(QX_recvPacket(old_, &frame, 0), 0);
      EXPECT_EQ(reinterpret_cast<uint64_t>(frame), kernelFrame) << "14 bytes behind the start";
      ASSERT_EQ(QX_releasePacket(old_, frame, 0), 0);
    }
    // Frames other than IPv4 never reach a payload-mode handler.
    ASSERT_EQ(sendCurrent(0x0806, 99), 0);
    EXPECT_EQ(queued->count.load(), 20);
    EXPECT_EQ(direct->count.load(), 21) << "raw mode sees every frame";
    // The direct callback also holds this last frame. Without the release the raw pool would be
    // one short in the check below.
    ASSERT_EQ(QX_releasePacket(raw_, reinterpret_cast<void*>(direct->last.kernelFrame), 0), 0);
    // A signal handle of 0 removes the handler from the slot.
    EXPECT_EQ(QX_installPacketHandler(raw_, 0x700, 0, 0), 0);
    EXPECT_EQ(QX_installPacketHandler(old_, 0x700, 0, 0), 0);
    EXPECT_EQ(objectRaw_->recvPool.freeCount(), objectRaw_->recvPool.total);
    // The payload handle got no receive call for the final ARP frame, yet its pool is full: the
    // frame was not kept for it.
    EXPECT_EQ(objectOld_->recvPool.freeCount(), objectOld_->recvPool.total);
  });
}

TEST_F(ObsoleteAdapter, QuietCloseTakesTheBitFromTheHandle) {
  inTask([&] {
    int32_t extra = 0;
    ASSERT_EQ(QX_openAdapterEx(&extra, current_, 4, 4, 0), 0);
    ReportedErrors::clear();
    // The close call has no flags parameter, so the quiet bit travels in the handle value and must
    // be taken out before the lookup. The next line uses the plain handle to show that the right
    // object was closed.
    EXPECT_EQ(QX_closeAdapter(extra | Q), 0);
    EXPECT_EQ(handles_->reference(extra).get(), nullptr);
    // Quiet and already closed: the lookup still fails, quietly or not.
    EXPECT_EQ(QX_closeAdapter(extra | Q), 0x10111000);
  });
}

}  // namespace
}  // namespace QXC
