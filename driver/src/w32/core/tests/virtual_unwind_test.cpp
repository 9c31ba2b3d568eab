// The unwind step and the function-table lookup on images and stacks built
// by hand: each unwind code, prolog offsets, frame registers, chains,
// handlers, and unwind data or saved registers outside their bounds.
#include "w32/core/virtualunwind.h"

#include "cpl/errorreport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace QXC;
using namespace QXC::W32;

constexpr uint32_t kTable = 0x100;
constexpr uint32_t kInfo = 0x200;
constexpr uint32_t kFunction = 0x1000;
constexpr uint32_t kImageSize = 0x2000;
constexpr uint8_t kRbx = 3, kRbp = 5, kRsi = 6;

uint16_t code(uint8_t offset, uint8_t op, uint8_t info) { return uint16_t(offset | op << 8 | info << 12); }

// An image with one function at kFunction..+0x100 and its unwind record.
struct Image {
  alignas(16) uint8_t bytes[kImageSize] = {};
  UnwindImage view() {
    return UnwindImage{reinterpret_cast<uint64_t>(bytes), kImageSize,
                       reinterpret_cast<const RUNTIME_FUNCTION*>(bytes + kTable), 2};
  }
  RUNTIME_FUNCTION* entry(int i) { return reinterpret_cast<RUNTIME_FUNCTION*>(bytes + kTable) + i; }
  // The record at rva: flags, prolog size, frame byte and codes; returns the
  // place after the codes.
  uint32_t record(uint32_t rva, uint8_t flags, uint8_t prolog, uint8_t frame, std::vector<uint16_t> codes) {
    bytes[rva] = uint8_t(1 | flags << 3);
    bytes[rva + 1] = prolog;
    bytes[rva + 2] = uint8_t(codes.size());
    bytes[rva + 3] = frame;
    if (!codes.empty()) std::memcpy(bytes + rva + 4, codes.data(), codes.size() * 2);
    return rva + 4 + uint32_t((codes.size() + 1) & ~size_t(1)) * 2;
  }
  uint64_t at(uint32_t rva) const { return reinterpret_cast<uint64_t>(bytes) + rva; }
};

struct Stack {
  alignas(16) uint64_t words[64] = {};
  StackBounds bounds() const {
    return StackBounds{reinterpret_cast<uint64_t>(words), reinterpret_cast<uint64_t>(words + 64)};
  }
  uint64_t at(int i) const { return reinterpret_cast<uint64_t>(words + i); }
};

struct Unwind {
  Image image;
  Stack stack;
  alignas(16) CONTEXT context{};
  DISPATCHER_CONTEXT dispatcher{};
  Unwind() {
    *image.entry(0) = RUNTIME_FUNCTION{kFunction, kFunction + 0x100, kInfo};
    *image.entry(1) = RUNTIME_FUNCTION{kFunction + 0x100, kFunction + 0x200, kInfo + 0x40};
    context.Rsp = stack.at(8);
  }
  int32_t step(uint32_t offset, uint32_t kind = kHandlerNone, int entryIndex = 0) {
    context.Rip = image.at(kFunction + 0x100 * uint32_t(entryIndex) + offset);
    dispatcher = DISPATCHER_CONTEXT{};
    dispatcher.ContextRecord = &context;
    dispatcher.FunctionEntry = image.entry(entryIndex);
    return _virtualUnwind(dispatcher, kind, image.view(), stack.bounds());
  }
};

TEST(VirtualUnwind, ALeafFunctionReturnsFromTheStackPointer) {
  Unwind u;
  u.stack.words[8] = 0x1234;
  u.context.Rip = 1;
  u.dispatcher.ContextRecord = &u.context;
  EXPECT_EQ(_virtualUnwind(u.dispatcher, kHandlerNone, u.image.view(), u.stack.bounds()), kUnwindNoHandler);
  EXPECT_EQ(u.context.Rip, 0x1234u);
  EXPECT_EQ(u.context.Rsp, u.stack.at(9));
  EXPECT_EQ(u.dispatcher.EstablisherFrame, u.stack.at(8));
}

// push rbx at 1, sub rsp 32 at 5: the codes the prolog has run are undone.
TEST(VirtualUnwind, CodesAppliedUpToThePrologOffset) {
  struct Case {
    uint32_t offset;
    int returnWord;  // where the return address lies, in stack words
  } cases[] = {{0x40, 8 + 5}, {5, 8 + 5}, {1, 8 + 1}, {0, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    Unwind u;
    u.image.record(kInfo, 0, 5, 0, {code(5, kOpAllocSmall, 3), code(1, kOpPushNonvolatile, kRbx)});
    u.stack.words[c.returnWord] = 0xAAAA;
    if (c.returnWord > 8) u.stack.words[c.returnWord - 1] = 0xB0B0;
    EXPECT_EQ(u.step(c.offset), kUnwindNoHandler);
    EXPECT_EQ(u.context.Rip, 0xAAAAu);
    EXPECT_EQ(u.context.Rsp, u.stack.at(c.returnWord + 1));
    EXPECT_EQ(u.context.Rbx, c.returnWord > 8 ? 0xB0B0u : 0u);
  }
}

TEST(VirtualUnwind, LargeAllocationsInBothForms) {
  struct Case {
    std::vector<uint16_t> codes;
  } cases[] = {
      {{code(7, kOpAllocLarge, 0), 4}},            // 4 * 8 bytes
      {{code(7, kOpAllocLarge, 1), 32, 0}},        // 32 bytes as a 32-bit value
  };
  for (const Case& c : cases) {
    Unwind u;
    u.image.record(kInfo, 0, 7, 0, c.codes);
    u.stack.words[12] = 0xCAFE;
    EXPECT_EQ(u.step(0x20), kUnwindNoHandler);
    EXPECT_EQ(u.context.Rip, 0xCAFEu);
    EXPECT_EQ(u.context.Rsp, u.stack.at(13));
  }
}

// push rbp at 1, mov rbp, rsp+16 at 4: the frame comes from rbp once that
// code has run, from the stack pointer before.
TEST(VirtualUnwind, FrameRegisterEstablisherInsideAndAfterTheProlog) {
  for (uint32_t offset : {0x30u, 4u, 2u}) {
    SCOPED_TRACE(offset);
    Unwind u;
    u.image.record(kInfo, 0, 4, uint8_t(kRbp | 1 << 4),
                   {code(4, kOpSetFramePointer, 0), code(1, kOpPushNonvolatile, kRbp)});
    const bool frameSet = offset >= 4;
    // Body: rsp below rbp - 16; the pushed rbp and the return above.
    u.context.Rbp = frameSet ? u.stack.at(10) + 16 : 0x1000;
    u.context.Rsp = frameSet ? u.stack.at(4) : u.stack.at(10);
    u.stack.words[10] = 0x5555;  // the caller's rbp
    u.stack.words[11] = 0x7777;  // the return
    EXPECT_EQ(u.step(offset), kUnwindNoHandler);
    EXPECT_EQ(u.dispatcher.EstablisherFrame, u.stack.at(10));
    EXPECT_EQ(u.context.Rbp, 0x5555u);
    EXPECT_EQ(u.context.Rip, 0x7777u);
  }
}

TEST(VirtualUnwind, SavesAreReadFromTheEstablisherFrame) {
  Unwind u;
  u.image.record(kInfo, 0, 12, 0,
                 {code(12, kOpSaveXmm128, 7), 1, code(8, kOpSaveNonvolatileFar, kRsi), 24, 0,
                  code(4, kOpSaveNonvolatile, kRbx), 2, code(2, kOpAllocSmall, 5)});
  // The frame is the stack pointer: rbx at + 16, rsi at + 24, and xmm7 at
  // + 16 reads both words; the return after 48 bytes.
  u.stack.words[8 + 2] = 0xBB;
  u.stack.words[8 + 3] = 0x66;
  u.stack.words[8 + 6] = 0x9999;
  EXPECT_EQ(u.step(0x40), kUnwindNoHandler);
  EXPECT_EQ(u.context.Rbx, 0xBBu);
  EXPECT_EQ(u.context.Rsi, 0x66u);
  EXPECT_EQ(u.context.Xmm7.Low, 0xBBu);
  EXPECT_EQ(u.context.Xmm7.High, 0x66);
  EXPECT_EQ(u.context.Rip, 0x9999u);
}

// A machine-frame code the prolog has not reached is skipped; one it has is
// refused with the report.
TEST(VirtualUnwind, MachineFrameCodesAreRefusedWhenApplied) {
  for (uint32_t offset : {1u, 6u}) {
    SCOPED_TRACE(offset);
    Unwind u;
    u.image.record(kInfo, 0, 6, 0, {code(6, kOpPushMachineFrame, 0)});
    u.stack.words[8] = 0x4242;
    ReportedErrors::clear();
    EXPECT_EQ(u.step(offset), offset < 6 ? kUnwindNoHandler : kUnwindFailed);
    if (offset >= 6) {
      EXPECT_EQ(ReportedErrors::recent(0).code, int(0x10500000));
      EXPECT_STREQ(ReportedErrors::recent(0).message, "Exception handling: unsupported unwind code (a, 0)");
    }
  }
}

// The second function's record chains to the first: its prolog has completed
// in the chained region, so all of its codes apply at offset 0.
TEST(VirtualUnwind, AChainedRegionAppliesThePrimaryCodes) {
  Unwind u;
  u.image.record(kInfo, 0, 5, 0, {code(5, kOpAllocSmall, 1), code(1, kOpPushNonvolatile, kRbx)});
  const uint32_t tail = u.image.record(kInfo + 0x40, kUnwindFlagChained, 0, 0, {});
  *reinterpret_cast<RUNTIME_FUNCTION*>(u.image.bytes + tail) = *u.image.entry(0);
  u.stack.words[10] = 0xB1;
  u.stack.words[11] = 0xFEED;
  EXPECT_EQ(u.step(0, kHandlerNone, 1), kUnwindNoHandler);
  EXPECT_EQ(u.context.Rbx, 0xB1u);
  EXPECT_EQ(u.context.Rip, 0xFEEDu);
  EXPECT_EQ(u.dispatcher.FunctionEntry->BeginAddress, kFunction);
}

TEST(VirtualUnwind, HandlersOfTheAskedKindOnly) {
  struct Case {
    uint8_t flags;
    uint32_t kind;
    int32_t result;
  } cases[] = {{1, kHandlerException, kUnwindHandler},
               {1, kHandlerTermination, kUnwindNoHandler},
               {2, kHandlerTermination, kUnwindHandler},
               {3, kHandlerNone, kUnwindNoHandler}};
  for (const Case& c : cases) {
    Unwind u;
    const uint32_t tail = u.image.record(kInfo, c.flags, 0, 0, {});
    const uint32_t handler = kFunction + 0x80;
    std::memcpy(u.image.bytes + tail, &handler, 4);
    EXPECT_EQ(u.step(0x10, c.kind), c.result);
    if (c.result == kUnwindHandler) {
      EXPECT_EQ(reinterpret_cast<uint64_t>(u.dispatcher.LanguageHandler), u.image.at(handler));
      EXPECT_EQ(reinterpret_cast<uint64_t>(u.dispatcher.HandlerData), u.image.at(tail + 4));
    }
  }
}

// Unwind data, codes, chains and handlers outside the image, and saved
// registers outside the stack, fail the step instead of being read.
TEST(VirtualUnwind, DataOutsideItsBoundsFailsTheStep) {
  struct Case {
    const char* what;
    void (*prepare)(Unwind&);
  } cases[] = {
      {"record beyond the image", [](Unwind& u) { u.image.entry(0)->UnwindData = kImageSize - 2; }},
      {"codes beyond the image",
       [](Unwind& u) {
         u.image.entry(0)->UnwindData = kImageSize - 6;
         u.image.bytes[kImageSize - 4] = 200;
       }},
      {"a code whose slots run past the count", [](Unwind& u) { u.image.record(kInfo, 0, 0, 0, {code(0, kOpSaveNonvolatileFar, 3)}); }},
      {"handler outside the image",
       [](Unwind& u) {
         const uint32_t tail = u.image.record(kInfo, 1, 0, 0, {});
         const uint32_t far = 0x7FFFFFF0;
         std::memcpy(u.image.bytes + tail, &far, 4);
       }},
      {"chained entry beyond the image",
       [](Unwind& u) {
         u.image.entry(0)->UnwindData = kImageSize - 4;
         u.image.bytes[kImageSize - 4] = uint8_t(1 | kUnwindFlagChained << 3);
       }},
      {"a chain that loops",
       [](Unwind& u) {
         const uint32_t tail = u.image.record(kInfo, kUnwindFlagChained, 0, 0, {});
         *reinterpret_cast<RUNTIME_FUNCTION*>(u.image.bytes + tail) = *u.image.entry(0);
       }},
      {"a save far below the stack", [](Unwind& u) { u.image.record(kInfo, 0, 0, 0, {code(0, kOpSaveNonvolatileFar, kRbx), 0, 0x8000}); }},
      {"a return address above the stack", [](Unwind& u) { u.image.record(kInfo, 0, 0, 0, {code(0, kOpAllocLarge, 0), 60}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Unwind u;
    c.prepare(u);
    EXPECT_EQ(u.step(0x10, kHandlerException), kUnwindFailed);
  }
}

TEST(FunctionLookup, CoveringEntriesIndirectionAndGaps) {
  Image image;
  auto* table = image.entry(0);
  table[0] = RUNTIME_FUNCTION{0x1000, 0x1010, kInfo};
  table[1] = RUNTIME_FUNCTION{0x1020, 0x1030, (kTable + 0) | 1};  // indirect: shares entry 0's data
  table[2] = RUNTIME_FUNCTION{0x1040, 0x1050, (kTable + 24) | 1};  // indirect to itself: a loop
  UnwindImage view{reinterpret_cast<uint64_t>(image.bytes), kImageSize, table, 3};
  struct Case {
    uint32_t rva;
    const RUNTIME_FUNCTION* expected;
  } cases[] = {{0x1000, &table[0]}, {0x100F, &table[0]}, {0x1010, nullptr}, {0x1025, &table[0]},
               {0x0FFF, nullptr},   {0x1045, nullptr},   {0x1F00, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rva);
    EXPECT_EQ(_lookupEntryIn(view, view.base + c.rva), c.expected);
  }
  EXPECT_EQ(_lookupEntryIn(view, view.base + kImageSize + 0x10), nullptr) << "outside the image";
}

// The exception directory is taken only when it fits the image.
TEST(FunctionLookup, ExceptionDirectoryFromTheHeaders) {
  Image image;
  const uint32_t nt = 0x80;
  std::memcpy(image.bytes + 0x3C, &nt, 4);
  std::memcpy(image.bytes + nt, "PE\0\0", 4);
  const uint16_t magic = 0x20B;
  std::memcpy(image.bytes + nt + 24, &magic, 2);
  const uint32_t directories = 16;
  std::memcpy(image.bytes + nt + 24 + 108, &directories, 4);
  struct Case {
    uint32_t rva, size, count;
  } cases[] = {{kTable, 36, 3}, {kTable, 0, 0}, {kImageSize - 12, 24, 0}, {0, 36, 0}, {kTable + 2, 12, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rva);
    std::memcpy(image.bytes + nt + 24 + 112 + 24, &c.rva, 4);
    std::memcpy(image.bytes + nt + 24 + 112 + 28, &c.size, 4);
    EXPECT_EQ(_unwindImageAt(reinterpret_cast<uint64_t>(image.bytes), kImageSize).count, c.count);
  }
}

}  // namespace
