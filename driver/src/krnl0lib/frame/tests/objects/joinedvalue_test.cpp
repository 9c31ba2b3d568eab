// Joined values: both layouts of a record, the stores into each copy, and a
// slot that joins the layout of the receiver it installs.
#include "kernel/joinedvalue.h"
#include "kernel/krnlobject.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace QXC {
namespace {

// kind, a pointer-sized part, count: {4, 8, 4} in layout 1, {4, 4, 4} in 0.
class Record final : public _JoinedPtr<Record> {
 public:
  // The parts are constructed with `this` before the constructor body runs, so all three have
  // joined the record by the time the offsets are computed.
  Record() { JoinedBase::computeLayout(this); }
  _JoinedValue<int32_t> kind{this};
  _JoinedValue<ptr> address{this};
  _JoinedValue<int32_t> count{this};
};

// Packed means no alignment padding. In layout 1 the 8-byte address starts at 4, directly after
// kind, so count lands at 4 + 8 = 12 and the total is 16; in layout 0 the same sum gives 4 + 4 = 8
// and a total of 12.
TEST(JoinedValues, PartsArePackedInTheirOrderInBothLayouts) {
  Record record;
  EXPECT_EQ(record.kind.offset[kLayout32], 0);
  EXPECT_EQ(record.address.offset[kLayout32], 4);
  EXPECT_EQ(record.count.offset[kLayout32], 8);
  EXPECT_EQ(record.total[kLayout32], 12);
  EXPECT_EQ(record.kind.offset[kLayout64], 0);
  EXPECT_EQ(record.address.offset[kLayout64], 4);
  EXPECT_EQ(record.count.offset[kLayout64], 12);
  EXPECT_EQ(record.total[kLayout64], 16);
  EXPECT_EQ(record.values.capacity, record.values.count) << "the part list keeps exactly its parts";
  EXPECT_EQ(record.values[1], &record.address);
}

// Every copy is a 24-byte buffer filled with 0xEE, longer than either layout (12 and 16 bytes), so
// a store past the end of the record shows up as a changed byte. With no copy at all, each write
// must still return its value.
TEST(JoinedValues, EachCopyGetsThePartsAtItsOwnLayoutsOffsets) {
  struct Case {
    const char* what;
    std::vector<int32_t> layouts;  // one copy per entry
  };
  const Case cases[] = {
      {"no copy", {}},
      {"a 32-bit copy", {kLayout32}},
      {"a 64-bit copy", {kLayout64}},
      {"one copy of each layout", {kLayout32, kLayout64}},
      {"two 64-bit copies and a 32-bit one", {kLayout64, kLayout32, kLayout64}},
  };
  // All eight bytes differ, so a truncated or shifted store cannot pass unnoticed; the 32-bit copy
  // has to end up with the low half, 0x55667788.
  const uint64_t address = 0x1122334455667788ull;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Record record;
    std::vector<std::vector<uint8_t>> copies(c.layouts.size(), std::vector<uint8_t>(24, 0xEE));
    // The record writes through these raw addresses later, so `copies` gets its full size up front
    // and is not resized once they are registered.
    for (size_t i = 0; i < copies.size(); ++i) {
      ASSERT_TRUE(record.addField(uint64_t(uintptr_t(copies[i].data())), c.layouts[i]));
    }
    EXPECT_EQ(record.kind.write(7), 7);
    EXPECT_EQ(record.address.write(address), address);
    EXPECT_EQ(record.count.write(-2), -2);
    for (size_t i = 0; i < copies.size(); ++i) {
      const std::vector<uint8_t>& copy = copies[i];
      int32_t kind = 0;
      int32_t count = 0;
      std::memcpy(&kind, copy.data(), 4);
      EXPECT_EQ(kind, 7);
      if (c.layouts[i] == kLayout32) {
        uint32_t low = 0;
        std::memcpy(&low, copy.data() + 4, 4);
        EXPECT_EQ(low, 0x55667788u);
        std::memcpy(&count, copy.data() + 8, 4);
        EXPECT_EQ(count, -2);
        for (size_t b = 12; b < copy.size(); ++b) EXPECT_EQ(copy[b], 0xEE) << "32-bit copy, byte " << b;
      } else {
        uint64_t full = 0;
        std::memcpy(&full, copy.data() + 4, 8);
        EXPECT_EQ(full, address);
        std::memcpy(&count, copy.data() + 12, 4);
        EXPECT_EQ(count, -2);
        for (size_t b = 16; b < copy.size(); ++b) EXPECT_EQ(copy[b], 0xEE) << "64-bit copy, byte " << b;
      }
    }
  }
}

TEST(JoinedValues, SetWritesThePointerWidthOfEachCopy) {
  Record record;
  uint8_t narrow[12];
  uint8_t wide[16];
  std::memset(narrow, 0xEE, sizeof narrow);
  std::memset(wide, 0xEE, sizeof wide);
  ASSERT_TRUE(record.addField(uint64_t(uintptr_t(narrow)), kLayout32));
  ASSERT_TRUE(record.addField(uint64_t(uintptr_t(wide)), kLayout64));
  record.address.set(0xAABBCCDD00112233ull);
  uint32_t low = 0;
  uint64_t full = 0;
  std::memcpy(&low, narrow + 4, 4);
  std::memcpy(&full, wide + 4, 8);
  EXPECT_EQ(low, 0x00112233u);
  EXPECT_EQ(full, 0xAABBCCDD00112233ull);
  // These are the bytes just behind the address, where count begins in each layout: 4 + 4 = 8 and
  // 4 + 8 = 12. An 8-byte store into the narrow copy would overwrite narrow[8].
  EXPECT_EQ(narrow[8], 0xEE);
  EXPECT_EQ(wide[12], 0xEE);
}

// A receiver that reports its process's width.
class WidthSignal final : public KrnlSignal {
 public:
  WidthSignal(bool is32Bit) : KrnlSignal(kTypeEvent, _string<char>(""), 0), is32Bit(is32Bit) {}
  bool isTarget32Bit() override { return is32Bit; }
  int32_t signal(CallContext* context, int32_t) override {
    context->release();
    return 0;
  }
  bool is32Bit;
};

class RecordContext final : public OwnedCallContext {
 public:
  RecordContext() : OwnedCallContext(0, nullptr) {}
  void* getContext(void* out) override {
    // The writes name only the values. The target is `out` and the layout comes from the installed
    // receiver, so the same three calls put count at offset 8 or at offset 12.
    _writeJoined(&record, out, _receiverLayout(signal), [this] {
      record.kind.write(5);
      record.address.write(0x0102030405060708ull);
      record.count.write(9);
    });
    return out;
  }
  Record record;
};

// Installing a receiver gives the record one copy entry, which getContext uses for `out`.
// Installing nullptr takes the entry away again and clears the context's signal.
TEST(JoinedValues, ASlotWritesInTheLayoutOfTheReceiverItInstalled) {
  struct Case {
    const char* what;
    bool is32Bit;
    int32_t countOffset;
  };
  const Case cases[] = {
      {"32-bit receiver", true, 8},
      {"64-bit receiver", false, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared before the context and therefore destroyed after it, so the context's pointer to
    // the receiver stays valid for as long as the context exists.
    WidthSignal receiver(c.is32Bit);
    RecordContext context;
    ASSERT_EQ(_installJoined(&context, &context.record, &receiver), 0);
    EXPECT_EQ(context.record.fieldCount, 1);
    uint8_t out[24];
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(context.getContext(out), out);
    int32_t count = 0;
    std::memcpy(&count, out + c.countOffset, 4);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(context.record.fields[0].address, 0u) << "the copy points at nothing between writes";
    ASSERT_EQ(_installJoined(&context, &context.record, nullptr), 0);
    EXPECT_EQ(context.record.fieldCount, 0);
    EXPECT_EQ(context.signal, nullptr);
  }
}

}  // namespace
}  // namespace QXC
