/*
 * Checks the bytes that X86Writer produces, the addresses it gives to labels, and how it fails. A
 * typical test appends instructions to a writer bound to a Buffer, calls assemble(), and compares
 * the buffer with the expected bytes as hex text. The writer takes ownership of the instructions
 * and keeps a pointer to the buffer, so the buffer is declared first and outlives it. Failure
 * tests look at the status from SehGuard, the reported errors or what is left in the buffer. Error
 * reports and the allocator's failure setting are static state, so tests that use them clear or
 * restore them.
 */
#include "kasmwriter.h"

#include "asm_cases.h"
#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/exception.h"
#include "cpl/tests/alloc_balance.h"
#include "nt/seh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QXC {
namespace {

using asmtest::AsmCase;
using asmtest::asmCases;
using asmtest::assembleCase;

using Bytes = std::vector<uint8_t>;

// Two digits, a space and the terminator fill b exactly. Comparing this text instead of the
// vectors makes a failed check print readable bytes.
std::string hex(const Bytes& bytes) {
  std::string s;
  char b[4];
  for (uint8_t x : bytes) {
    std::snprintf(b, sizeof(b), "%02X ", x);
    s += b;
  }
  return s;
}

Bytes contents(const Buffer& buffer) { return Bytes(buffer.data, buffer.data + buffer.size); }

// Assembles what build appends and returns the code.
Bytes assemble(const std::function<void(X86Writer&)>& build) {
  // The buffer outlives the inner scope, so the writer and the instructions it owns are gone
  // before the bytes are copied out.
  Buffer code;
  {
    X86Writer w(&code);
    build(w);
    w.assemble();
  }
  return contents(code);
}

using AsmWriterTest = AllocBalanceTest;

TEST_F(AsmWriterTest, EveryInstructionAndModeGivesItsBytes) {
  for (const AsmCase& c : asmCases()) {
    SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(c.mode));
    EXPECT_EQ(hex(assembleCase(c)), hex(c.bytes));
  }
}

TEST_F(AsmWriterTest, ClonesAssembleToTheSameBytes) {
  for (const AsmCase& c : asmCases()) {
    SCOPED_TRACE(std::string(c.name) + " in mode " + std::to_string(c.mode));
    Buffer original;
    Buffer copied;
    X86Writer a(&original);
    X86Writer b(&copied);
    a.append(new _bits(c.mode));
    c.build(a);
    // Cloning happens before either writer assembles, because emitting can settle state in an
    // instruction, as the immediate width of _push shows further down. Each writer owns its own
    // set.
    for (X86Instruction* instruction : a.program) b.append(instruction->clone());
    a.assemble();
    b.assemble();
    EXPECT_EQ(hex(contents(copied)), hex(contents(original)));
  }
}

TEST_F(AsmWriterTest, ClonedLabelsShareTheirName) {
  _label original("shared");
  std::unique_ptr<X86Instruction> copy(original.clone());
  auto* label = dynamic_cast<_label*>(copy.get());
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->name.rep(), original.name.rep());
  _jmp jump("target");
  std::unique_ptr<X86Instruction> jumpCopy(jump.clone());
  EXPECT_EQ(static_cast<_jmp*>(jumpCopy.get())->label.rep(), jump.label.rep());
}

// The progress byte of the start-up code sits behind a jump over it, and the
// writer tells its address after assembly.
TEST_F(AsmWriterTest, LabelExampleAndItsAddress) {
  Buffer code;
  X86Writer w(&code);
  w.append(new _base(0)).append(new _bits(16)).append(new _cli);
  w.append(new _mov(X86_AX, X86_CS)).append(new _mov(X86_DS, X86_AX)).append(new _jmp(int64_t{1}));
  w.append(new _label("check")).append(new _dx<uint8_t>(0, 1)).append(new _mov(X86_AL, 1));
  w.append(new _mov("[check]", X86_AL));
  w.assemble();
  // The jump ends at offset 7 and skips one byte, so execution continues at 8. The skipped data
  // byte is the label's place, and its address 7 appears as the 16-bit operand 07 00 of the store.
  EXPECT_EQ(hex(contents(code)), hex({0xFA, 0x8C, 0xC8, 0x8E, 0xD8, 0xEB, 0x01, 0x00, 0xB0, 0x01, 0x88, 0x06, 0x07, 0x00}));
  EXPECT_EQ(w.addressOf("check"), 7);
  bool bracketed = false;
  EXPECT_EQ(w.addressOf("[check]", &bracketed), 7);
  EXPECT_TRUE(bracketed);
  // The flag is still true from the call before, so this shows that a plain name sets it back.
  EXPECT_EQ(w.addressOf("check", &bracketed), 7);
  EXPECT_FALSE(bracketed);
  EXPECT_EQ(w.unresolved, 0);
}

TEST_F(AsmWriterTest, UnknownNamesEnterTheMapUndefined) {
  Buffer code;
  X86Writer w(&code);
  const int32_t before = w.labels.size();
  EXPECT_EQ(w.addressOf("[nowhere]"), 0);
  EXPECT_EQ(w.labels.size(), before + 1);
  EXPECT_EQ(w.addressOf("nowhere"), 0);
  EXPECT_EQ(w.labels.size(), before + 1) << "the bracketed and the plain text name one label";
}

// Records, each time it is emitted, the code so far and a label's address.
class Probe : public X86Instruction {
 public:
  Probe(std::vector<Bytes>* seen, std::vector<int64_t>* addresses) : seen_(seen), addresses_(addresses) {}
  X86Instruction* clone() const override { return new Probe(*this); }
  void emit(X86Writer& writer) override {
    // Emitted bytes sit in two places: those already passed to the target, then those still
    // waiting in the stream. Joined in that order they are the code so far.
    Bytes code(writer.target->data, writer.target->data + writer.target->size);
    code.insert(code.end(), writer.stream.buffer, writer.stream.buffer + writer.stream.count);
    seen_->push_back(code);
    addresses_->push_back(writer.addressOf("end"));
  }

 private:
  std::vector<Bytes>* seen_;
  std::vector<int64_t>* addresses_;
};

TEST_F(AsmWriterTest, ForwardJumpIsAPlaceholderFirstAndShortThen) {
  std::vector<Bytes> seen;
  std::vector<int64_t> addresses;
  const Bytes code = assemble([&](X86Writer& w) {
    w.append(new _base(0x4000)).append(new _bits(32)).append(new _jmp("end")).append(new _cli);
    w.append(new _label("end")).append(new _hlt).append(new Probe(&seen, &addresses));
  });
  ASSERT_EQ(seen.size(), 2u) << "two passes";
  // The placeholder has the two bytes of the short jump that replaces it, so nothing behind it
  // moves. The label lies at 0x4000 + 2 + 1 = 0x4003, and the second pass gets the displacement
  // 0x4003 - 0x4002 = 1.
  EXPECT_EQ(hex(seen[0]), hex({0xCC, 0xCC, 0xFA, 0xF4}));
  EXPECT_EQ(hex(seen[1]), hex({0xEB, 0x01, 0xFA, 0xF4}));
  EXPECT_EQ(hex(code), hex(seen[1]));
  EXPECT_EQ(addresses[0], 0x4003);
  EXPECT_EQ(addresses[1], 0x4003) << "a label keeps its address across the passes";
}

TEST_F(AsmWriterTest, BackwardReferencesNeedOnePass) {
  std::vector<Bytes> seen;
  std::vector<int64_t> addresses;
  assemble([&](X86Writer& w) {
    // The label is defined before the jump is emitted, so the first pass leaves nothing open and
    // the Probe is emitted once.
    w.append(new _bits(16)).append(new _label("end")).append(new _hlt).append(new _jmp("end"));
    w.append(new Probe(&seen, &addresses));
  });
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(AsmWriterTest, LabelsMoveWithTheBase) {
  Buffer code;
  X86Writer w(&code);
  w.append(new _base(0)).append(new _bits(16)).append(new _cli).append(new _label("a"));
  w.append(new _dx<uint8_t>(0)).append(new _base(0x5000)).append(new _bits(32)).append(new _mov("[a]", X86_AL));
  w.assemble();
  // The label sits at offset 1, before the second _base. The store is assembled under base 0x5000
  // and so refers to it as 0x5000 + 1, written low byte first as 01 50 00 00.
  EXPECT_EQ(hex(contents(code)), hex({0xFA, 0x00, 0x88, 0x05, 0x01, 0x50, 0x00, 0x00}));
  EXPECT_EQ(w.addressOf("a"), 0x5001);
}

TEST_F(AsmWriterTest, PaddingToTheCurrentOffsetWritesNothing) {
  // One byte has been written when _offset(1) is reached, so no padding is due. Going past the
  // offset is an error instead, as the table of illegal instructions below checks with five bytes
  // against _offset(4).
  EXPECT_EQ(hex(assemble([](X86Writer& w) { w.append(new _hlt).append(new _offset(1)).append(new _hlt); })),
            hex({0xF4, 0xF4}));
  EXPECT_EQ(hex(assemble([](X86Writer& w) { w.append(new _offset(0)).append(new _hlt); })), hex({0xF4}));
}

// A label at address 0 is a defined label, not a missing one.
TEST_F(AsmWriterTest, LabelAtAddressZero) {
  EXPECT_EQ(hex(assemble([](X86Writer& w) {
              w.append(new _base(0)).append(new _bits(32)).append(new _label("top")).append(new _hlt);
              // The displacements count from the end of each jump: 0 - 3 = -3 is FD and 0 - 5 = -5
              // is FB. The mov takes the address itself, four zero bytes.
              w.append(new _jmp("top")).append(new _jnz("top")).append(new _mov(X86_EBX, "top"));
            })),
            hex({0xF4, 0xEB, 0xFD, 0x75, 0xFB, 0xBB, 0x00, 0x00, 0x00, 0x00}));
}

// Forward references on both sides of a base switch: each sees the label as the
// code at its own place addresses it, and a base switch does not make a label
// that is still missing look defined.
TEST_F(AsmWriterTest, ForwardReferencesAcrossABaseSwitch) {
  EXPECT_EQ(hex(assemble([](X86Writer& w) {
              // The label lands at offset 9. This store, under base 0, gets 9 even though the
              // label is defined under base 0x9000; the jump ends at offset 8 and gets 9 - 8 = 1,
              // which no base affects.
              w.append(new _base(0)).append(new _bits(32)).append(new _mov("[late]", X86_AL));
              w.append(new _base(0x9000)).append(new _jmp("late")).append(new _cli);
              w.append(new _label("late")).append(new _hlt);
            })),
            hex({0x88, 0x05, 0x09, 0x00, 0x00, 0x00, 0xEB, 0x01, 0xFA, 0xF4}));
}

TEST_F(AsmWriterTest, UndefinedLabelsLeaveNoCode) {
  struct Case {
    const char* name;
    void (*reference)(X86Writer&);
  };
  const Case cases[] = {
      {"jmp", [](X86Writer& w) { w.append(new _jmp("missing")); }},
      {"jc", [](X86Writer& w) { w.append(new _jc("missing")); }},
      {"jnc", [](X86Writer& w) { w.append(new _jnc("missing")); }},
      {"jnz", [](X86Writer& w) { w.append(new _jnz("missing")); }},
      {"load from a label", [](X86Writer& w) { w.append(new _mov(X86_EAX, "[missing]")); }},
      {"address of a label", [](X86Writer& w) { w.append(new _mov(X86_EAX, "missing")); }},
      {"byte store to a label", [](X86Writer& w) { w.append(new _mov("[missing]", X86_AL)); }},
      {"lgdt of a label", [](X86Writer& w) { w.append(new _lgdt(0x17, "missing")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer code;
    X86Writer w(&code);
    // The _cli and the _hlt around the reference are valid on their own, so an empty buffer below
    // shows that one missing label discards the whole program, not just the instruction that names
    // it.
    w.append(new _base(0x1000)).append(new _bits(32)).append(new _cli).append(new _label("there"));
    c.reference(w);
    w.append(new _hlt);
    w.assemble();
    EXPECT_EQ(code.size, 0);
    EXPECT_EQ(code.position, 0);
    EXPECT_GT(w.unresolved, 0);
    // With base 0x1000 no place in this code has address 0, so the 0 here means undefined and not
    // a label at the start.
    EXPECT_EQ(w.addressOf("missing"), 0);
  }
}

TEST_F(AsmWriterTest, IllegalInstructionsRaise) {
  struct Case {
    const char* name;
    int mode;
    void (*build)(X86Writer&);
  };
  const Case cases[] = {
      {"far jmp in mode 64", 64, [](X86Writer& w) { w.append(new _jmp(0x10, 0x1000)); }},
      {"far jmp beyond 4 GB", 32, [](X86Writer& w) { w.append(new _jmp(0x10, int64_t{0x100000000})); }},
      {"in with a 64-bit register", 64, [](X86Writer& w) { w.append(new _in(X86_RAX)); }},
      {"in to another register than the accumulator", 32, [](X86Writer& w) { w.append(new _in(X86_BL)); }},
      {"out from a control register", 32, [](X86Writer& w) { w.append(new _out(X86_CR0)); }},
      {"ltr of an 8-bit register", 64, [](X86Writer& w) { w.append(new _ltr(X86_AL)); }},
      {"test of a 16-bit register", 32, [](X86Writer& w) { w.append(new _test(X86_AX, 1)); }},
      {"bt with another text", 32, [](X86Writer& w) { w.append(new _bt("dword[EBX]", 1)); }},
      {"bt of bit 32", 32, [](X86Writer& w) { w.append(new _bt("dword[EAX]", 32)); }},
      {"bt in mode 16", 16, [](X86Writer& w) { w.append(new _bt("dword[EAX]", 1)); }},
      {"pop of a 32-bit register in mode 64", 64, [](X86Writer& w) { w.append(new _pop(X86_EAX)); }},
      {"pop of a 64-bit register in mode 32", 32, [](X86Writer& w) { w.append(new _pop(X86_RAX)); }},
      {"push of an 8-bit register", 16, [](X86Writer& w) { w.append(new _push(X86_AL)); }},
      {"push imm8 out of range", 32, [](X86Writer& w) { w.append(new _push(int64_t{0x80}, 8)); }},
      {"push imm32 in mode 64", 64, [](X86Writer& w) { w.append(new _push(int64_t{1}, 32)); }},
      {"push of an unknown width", 32, [](X86Writer& w) { w.append(new _push(int64_t{1}, 24)); }},
      {"or with a 64-bit register", 64, [](X86Writer& w) { w.append(new _or(X86_RAX, 1)); }},
      {"and with a too wide immediate", 32, [](X86Writer& w) { w.append(new _and(X86_AL, 0x100)); }},
      {"mov immediate too wide", 32, [](X86Writer& w) { w.append(new _mov(X86_AX, 0x10000)); }},
      {"mov 64-bit immediate in mode 32", 32, [](X86Writer& w) { w.append(new _mov(X86_RAX, int64_t{1})); }},
      {"mov form 1 with another text", 32, [](X86Writer& w) { w.append(new _mov("word[EAX]", 1)); }},
      {"mov form 1 in mode 64", 64, [](X86Writer& w) { w.append(new _mov("byte[EAX]", 1)); }},
      {"mov form 1 of mode 16 in mode 32", 32, [](X86Writer& w) { w.append(new _mov("byte[0]", 1)); }},
      {"mov between 16-bit registers", 16, [](X86Writer& w) { w.append(new _mov(X86_BX, X86_AX)); }},
      {"mov between different widths", 32, [](X86Writer& w) { w.append(new _mov(X86_EBX, X86_AX)); }},
      {"mov of 64-bit registers in mode 32", 32, [](X86Writer& w) { w.append(new _mov(X86_RBX, X86_RAX)); }},
      {"mov to the code segment", 16, [](X86Writer& w) { w.append(new _mov(X86_CS, X86_AX)); }},
      {"mov to a control register from a 16-bit one", 16,
       [](X86Writer& w) { w.append(new _mov(X86_CR0, X86_AX)); }},
      {"mov to a control register from a 32-bit one in mode 64", 64,
       [](X86Writer& w) { w.append(new _mov(X86_CR3, X86_EAX)); }},
      {"mov to CR1", 32, [](X86Writer& w) { w.append(new _mov(static_cast<X86Register>(1), X86_EAX)); }},
      {"mov of a register number beyond 7", 32,
       [](X86Writer& w) { w.append(new _mov(static_cast<X86Register>(0x40008), 1)); }},
      {"store [EAX] in mode 16", 16, [](X86Writer& w) { w.append(new _mov("[EAX]", X86_EBX)); }},
      {"store [BX] in mode 32", 32, [](X86Writer& w) { w.append(new _mov("[BX]", X86_AX)); }},
      {"store of a 32-bit register to a label", 32,
       [](X86Writer& w) { w.append(new _label("v")).append(new _mov("[v]", X86_EAX)); }},
      {"store to an address beyond 64 KB in mode 16", 16,
       [](X86Writer& w) { w.append(new _base(0x10000)).append(new _label("v")).append(new _mov("[v]", X86_AL)); }},
      {"store to an address beyond 2 GB in mode 64", 64,
       [](X86Writer& w) {
         // 0x80000000 is the lowest address that a sign-extended 32-bit displacement can't
         // express.
         w.append(new _base(0x80000000)).append(new _label("v")).append(new _mov("[v]", X86_AL));
       }},
      {"load [EAX] into an 8-bit register", 32, [](X86Writer& w) { w.append(new _mov(X86_AL)); }},
      {"address of a label into an 8-bit register", 32,
       [](X86Writer& w) { w.append(new _label("v")).append(new _mov(X86_AL, "v")); }},
      {"jmp through a 32-bit register in mode 64", 64, [](X86Writer& w) { w.append(new _jmp(X86_EAX)); }},
      {"jmp by a displacement beyond 16 bits in mode 16", 16,
       [](X86Writer& w) { w.append(new _jmp(int64_t{0x8000})); }},
      {"forward jmp beyond the short range", 32,
       [](X86Writer& w) {
         w.append(new _jmp("far")).append(new _dx<uint8_t>(0x90, 126)).append(new _label("far"));
       }},
      {"conditional jump beyond the short range", 32,
       [](X86Writer& w) {
         w.append(new _label("back")).append(new _dx<uint8_t>(0x90, 124)).append(new _jnz("back"));
       }},
      {"code beyond a fixed offset", 32,
       [](X86Writer& w) { w.append(new _dx<uint8_t>(0, 5)).append(new _offset(4)); }},
      {"mode 8", 32, [](X86Writer& w) { w.append(new _bits(8)); }},
      {"lgdt operand beyond 64 KB in mode 16", 16,
       [](X86Writer& w) { w.append(new _base(0xFFFF)).append(new _lgdt(0x27, uint64_t{0})); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportedErrors::clear();
    Buffer code;
    NTSTATUS status = SehGuard([&] {
      // Building is guarded as well as assembling, so a row passes whether the constructor, append
      // or assemble raises.
      X86Writer w(&code);
      // A row's own _base or _bits comes after these and overrides them, as in the row that stores
      // to a label at 0x10000.
      w.append(new _base(0)).append(new _bits(c.mode));
      c.build(w);
      w.assemble();
    });
    EXPECT_EQ(static_cast<uint32_t>(status), 0x10090000u);
    // recent(0) needs a report to exist, so a wrong count ends the test here. The message and
    // source text then tell an illegal instruction from another kind of failure.
    ASSERT_EQ(ReportedErrors::count(), 1);
    const ReportedError report = ReportedErrors::recent(0);
    EXPECT_STREQ(report.message, "Exception occurred: Illegal instruction");
    EXPECT_STREQ(report.sourceFile, "hw\\asmwriter");
  }
}

TEST_F(AsmWriterTest, PushTakesTheModeOnceAndKeepsIt) {
  Buffer code;
  X86Writer w(&code);
  auto* push = new _push(int64_t{0x1234});
  // The forward jump forces a second pass, so the push is emitted twice. The width it took from
  // mode 16 must serve both times, which gives the three bytes 68 34 12.
  w.append(new _bits(16)).append(push).append(new _jmp("end")).append(new _label("end"));
  w.assemble();
  EXPECT_EQ(push->immediateWidth, 16);
  EXPECT_EQ(hex(contents(code)), hex({0x68, 0x34, 0x12, 0xEB, 0x00}));
}

// A borrowed buffer never grows: code that does not fit is no code.
TEST_F(AsmWriterTest, BorrowedBufferTooSmallGetsNoCode) {
  struct Case {
    int capacity;
    Bytes expected;
  };
  // The mov needs five bytes, the opcode and a 32-bit value: 4 is one short and must leave
  // nothing, 5 is an exact fit.
  const Case cases[] = {
      {4, {}},
      {5, {0xB8, 0x78, 0x56, 0x34, 0x12}},
      {64, {0xB8, 0x78, 0x56, 0x34, 0x12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    uint8_t storage[64] = {};
    Buffer code(storage, c.capacity);
    X86Writer w(&code);
    w.append(new _bits(32)).append(new _mov(X86_EAX, 0x12345678));
    w.assemble();
    EXPECT_EQ(hex(contents(code)), hex(c.expected));
  }
}

TEST_F(AsmWriterTest, AppendOwnsTheInstructionEvenWhenItFails) {
  Buffer code;
  X86Writer w(&code);
  // Allocated before failures are switched on, so the allocation that fails is one made inside
  // append.
  X86Instruction* hlt = new _hlt;
  BlockAllocTesting::failAfter(0);
  NTSTATUS status = SehGuard([&] { w.append(hlt); });
  // Lifted before the checks, so that neither they nor later tests run with failing allocations.
  BlockAllocTesting::allowAll();
  EXPECT_NE(status, 0);
  EXPECT_EQ(w.program.size(), 0);
  // The fixture finds the instruction freed.
}

// Code longer than the stream's own buffer passes through it intact.
TEST_F(AsmWriterTest, LongCodeCrossesTheStreamBuffer) {
  const int count = 0x9000;
  Buffer code;
  X86Writer w(&code);
  w.append(new _bits(32));
  // Each mov is B8 plus its own index in four bytes, so a byte lost, repeated or swapped where the
  // stream empties its buffer shows up at a definite index.
  for (int i = 0; i < count / 5; ++i) w.append(new _mov(X86_EAX, static_cast<int32_t>(i)));
  w.append(new _label("end")).append(new _jmp("end"));
  w.assemble();
  // 0x9000 / 5 is 7372 instructions, or 36860 bytes, and the closing jump adds 2. The loop below
  // reads up to that size, so a mismatch must stop the test first.
  ASSERT_EQ(code.size, count / 5 * 5 + 2);
  for (int i = 0; i < count / 5; ++i) {
    ASSERT_EQ(code.data[i * 5], 0xB8);
    int32_t value;
    std::memcpy(&value, code.data + i * 5 + 1, 4);
    ASSERT_EQ(value, i);
  }
  EXPECT_EQ(w.addressOf("end"), count / 5 * 5);
}

}  // namespace
}  // namespace QXC
