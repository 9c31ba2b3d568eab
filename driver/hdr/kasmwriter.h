// A small x86 assembler for machine code that the driver writes at run time.
//
// Start-up code of a dedicated core must run at a physical address known only
// once its page is allocated, and it embeds values of the running system (table
// roots, stack tops, entry addresses). A program is a list of instruction
// objects, each of which knows its own encoding; X86Writer assembles the list in
// at most two passes, resolving named labels, into a memory Buffer.
//
//   Buffer code;
//   X86Writer w(&code);
//   w.append(new _base(0)).append(new _bits(16)).append(new _cli);
//   w.append(new _label("check")).append(new _mov("[check]", X86_AL));
//   w.assemble();   // code.data / code.size hold the bytes
//
// Every instruction produces the same number of bytes in both passes: a label
// keeps the offset of its first pass. An instruction that cannot be encoded the
// way it was asked for raises XInvalidArgument ("Illegal instruction") instead
// of leaving a hole in the code.
#pragma once

#include "cpl/blockalloc.h"
#include "cpl/stream.h"
#include "cpl/string.h"
#include "klist.h"
#include "ktree.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

// Register operands: bits 16-20 the class (1, 2, 4, 8 = general register of that
// many bytes, 0x10 = segment register, 0 = control register), bits 0-3 the
// number. Only numbers 0 to 7 are encodable.
enum X86Register : uint32_t {
  X86_AL = 0x10000,
  X86_CL = 0x10001,
  X86_DL = 0x10002,
  X86_BL = 0x10003,
  X86_AX = 0x20000,
  X86_CX = 0x20001,
  X86_DX = 0x20002,
  X86_BX = 0x20003,
  X86_SP = 0x20004,
  X86_BP = 0x20005,
  X86_SI = 0x20006,
  X86_DI = 0x20007,
  X86_EAX = 0x40000,
  X86_ECX = 0x40001,
  X86_EDX = 0x40002,
  X86_EBX = 0x40003,
  X86_ESP = 0x40004,
  X86_EBP = 0x40005,
  X86_ESI = 0x40006,
  X86_EDI = 0x40007,
  X86_RAX = 0x80000,
  X86_RCX = 0x80001,
  X86_RDX = 0x80002,
  X86_RBX = 0x80003,
  X86_RSP = 0x80004,
  X86_RBP = 0x80005,
  X86_RSI = 0x80006,
  X86_RDI = 0x80007,
  X86_ES = 0x100000,
  X86_CS = 0x100001,
  X86_SS = 0x100002,
  X86_DS = 0x100003,
  X86_FS = 0x100004,
  X86_GS = 0x100005,
  X86_CR0 = 0,
  X86_CR2 = 2,
  X86_CR3 = 3,
  X86_CR4 = 4,
};

class X86Writer;

// The base of all instructions. Instructions live in driver memory, are made
// with new and owned by the writer they are appended to.
class X86Instruction {
 public:
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* block) { _freeBlock(block); }

  virtual ~X86Instruction() = default;
  // A new heap copy with all fields; label names are shared by reference.
  virtual X86Instruction* clone() const = 0;
  // Appends the instruction's bytes at the writer's current offset.
  virtual void emit(X86Writer& writer) = 0;

 protected:
  X86Instruction() = default;
  X86Instruction(const X86Instruction&) = default;
  X86Instruction& operator=(const X86Instruction&) = default;
};

// Gives an instruction class its clone.
template <typename Derived>
class _X86InstructionOf : public X86Instruction {
 public:
  X86Instruction* clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
};

class X86Writer {
 public:
  explicit X86Writer(Buffer* target);
  ~X86Writer();
  X86Writer(const X86Writer&) = delete;
  X86Writer& operator=(const X86Writer&) = delete;

  // Takes ownership of a heap-allocated instruction (also when appending fails)
  // and puts it at the end of the program.
  X86Writer& append(X86Instruction* instruction);
  // Runs at most two passes; afterwards the Buffer holds the code, or nothing
  // when a referenced label was never defined.
  void assemble();
  // The absolute address of a label, 0 while it is not defined. "[name]" names
  // the label between the brackets and sets *bracketed. An unknown name is
  // entered with address 0.
  int64_t addressOf(const _string<char>& text, bool* bracketed = nullptr);
  int64_t addressOf(const char* text, bool* bracketed = nullptr) {
    return addressOf(_string<char>(text), bracketed);
  }

  // --- used by the instructions while they emit ---
  // Bytes already handed to the Buffer plus those still held by the stream.
  int64_t currentOffset() const;
  void emitByte(uint8_t byte);
  // The low size bytes of value, little-endian.
  void _emitValue(uint64_t value, int size);
  // 0x66 when a width-bit operand needs the other operand size of the mode.
  void _emitOperandPrefix(int width);
  // A label's address when it is defined. Unlike addressOf this tells a label
  // at address 0 from an undefined one.
  bool _lookUp(const _string<char>& text, int64_t* address, bool* bracketed = nullptr);
  void _defineLabel(const _string<char>& name, int64_t address);
  // Moves every defined label to the new base.
  void _rebase(int64_t newBase);
  // Raises XInvalidArgument ("Illegal instruction").
  [[noreturn]] void _illegal(int line);

  Buffer* target;
  BinWriter stream;
  _List<X86Instruction*> program;
  _Map<_string<char>, int64_t> labels;
  int64_t base;
  int32_t bits;
  int32_t unresolved;
  // The names of labels that have an address: 0 in the map cannot say so, since
  // a label may well lie at address 0.
  _Set<_string<char>> defined;
};

// --- pseudo-instructions ------------------------------------------------------

// Sets the operand mode (16, 32 or 64).
class _bits : public _X86InstructionOf<_bits> {
 public:
  explicit _bits(int32_t width) : width(width) {}
  void emit(X86Writer& writer) override;
  int32_t width;
};

// The address at which offset 0 of the code is seen from here on.
class _base : public _X86InstructionOf<_base> {
 public:
  explicit _base(int64_t address) : address(address) {}
  void emit(X86Writer& writer) override;
  int64_t address;
};

// Pads with 0x90 up to a fixed offset of the code.
class _offset : public _X86InstructionOf<_offset> {
 public:
  explicit _offset(uint32_t target) : target(target) {}
  void emit(X86Writer& writer) override;
  uint32_t target;
};

class _label : public _X86InstructionOf<_label> {
 public:
  explicit _label(const char* name) : name(name), offset(0) {}
  void emit(X86Writer& writer) override;
  _string<char> name;
  int64_t offset;  // 0 until first emitted
};

// count copies of a value, little-endian.
template <typename T>
class _dx : public _X86InstructionOf<_dx<T>> {
 public:
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  explicit _dx(T value, int32_t count = 1) : value(value), count(count) {}
  void emit(X86Writer& writer) override {
    for (int32_t i = 0; i < count; ++i) writer._emitValue(static_cast<uint64_t>(value), sizeof(T));
  }
  T value;
  int32_t count;
};

// --- instructions without operands ------------------------------------------

#define QXC_X86_PLAIN_INSTRUCTION(name)                                 \
  class name : public _X86InstructionOf<name> {                         \
   public:                                                              \
    name() = default;                                                   \
    void emit(X86Writer& writer) override;                              \
  };
QXC_X86_PLAIN_INSTRUCTION(_cli)
QXC_X86_PLAIN_INSTRUCTION(_hlt)
QXC_X86_PLAIN_INSTRUCTION(_iret)
QXC_X86_PLAIN_INSTRUCTION(_wrmsr)
QXC_X86_PLAIN_INSTRUCTION(_rdmsr)
// Loops to itself until CX/ECX is 0.
QXC_X86_PLAIN_INSTRUCTION(_loop)
#undef QXC_X86_PLAIN_INSTRUCTION

// --- one register ------------------------------------------------------------

#define QXC_X86_REGISTER_INSTRUCTION(name)                              \
  class name : public _X86InstructionOf<name> {                         \
   public:                                                              \
    explicit name(X86Register reg) : reg(reg) {}                        \
    void emit(X86Writer& writer) override;                              \
    uint32_t reg;                                                       \
  };
// Port in DX.
QXC_X86_REGISTER_INSTRUCTION(_in)
QXC_X86_REGISTER_INSTRUCTION(_out)
QXC_X86_REGISTER_INSTRUCTION(_ltr)
QXC_X86_REGISTER_INSTRUCTION(_pop)
#undef QXC_X86_REGISTER_INSTRUCTION

class _test : public _X86InstructionOf<_test> {
 public:
  _test(X86Register reg, uint32_t immediate) : reg(reg), immediate(immediate) {}
  void emit(X86Writer& writer) override;
  uint32_t reg;
  uint32_t immediate;
};

// Bit test of a memory operand; the only operand text is "dword[EAX]".
class _bt : public _X86InstructionOf<_bt> {
 public:
  _bt(const char* text, int32_t bit) : text(text), bit(bit) {}
  void emit(X86Writer& writer) override;
  _string<char> text;
  int32_t bit;
};

class _push : public _X86InstructionOf<_push> {
 public:
  explicit _push(X86Register reg) : immediate(0), reg(reg), immediateWidth(0) {}
  // Width -1 takes the mode at the first emission; else 8, 16 or 32.
  explicit _push(int64_t immediate, int32_t immediateWidth = -1)
      : immediate(immediate), reg(0), immediateWidth(immediateWidth) {}
  void emit(X86Writer& writer) override;
  int64_t immediate;
  uint32_t reg;
  int32_t immediateWidth;  // 0 = register form
};

// Register and immediate (form 0, the only form).
class _or : public _X86InstructionOf<_or> {
 public:
  _or(X86Register reg, int64_t immediate) : form(0), reg(reg), immediate(immediate) {}
  void emit(X86Writer& writer) override;
  int32_t form;
  uint32_t reg;
  int64_t immediate;
};

class _and : public _X86InstructionOf<_and> {
 public:
  _and(X86Register reg, int64_t immediate) : form(0), reg(reg), immediate(immediate) {}
  void emit(X86Writer& writer) override;
  int32_t form;
  uint32_t reg;
  int64_t immediate;
};

// Forms: 0 register <- immediate; 1 memory (operand text) <- immediate;
// 2 register <- register; 3 memory (text: "[EAX]", "[BX]" or a label) <- register;
// 4 register <- memory ("[EAX]", "[label]") or <- the address of a label.
class _mov : public _X86InstructionOf<_mov> {
 public:
  _mov(X86Register destination, int32_t immediate) : _mov(0, destination, 0, immediate, "") {}
  _mov(X86Register destination, uint32_t immediate) : _mov(0, destination, 0, immediate, "") {}
  _mov(X86Register destination, int64_t immediate) : _mov(0, destination, 0, immediate, "") {}
  _mov(X86Register destination, uint64_t immediate)
      : _mov(0, destination, 0, static_cast<int64_t>(immediate), "") {}
  _mov(const char* text, int32_t immediate) : _mov(1, 0, 0, immediate, text) {}
  _mov(const char* text, uint32_t immediate) : _mov(1, 0, 0, immediate, text) {}
  _mov(X86Register destination, X86Register source) : _mov(2, destination, source, 0, "") {}
  _mov(const char* text, X86Register source) : _mov(3, 0, source, 0, text) {}
  // Loads from [EAX].
  explicit _mov(X86Register destination) : _mov(4, destination, 0, 0, "[EAX]") {}
  _mov(X86Register destination, const char* text) : _mov(4, destination, 0, 0, text) {}
  void emit(X86Writer& writer) override;

  int32_t form;
  uint32_t destination;
  uint32_t source;
  int64_t immediate;
  _string<char> text;
  int64_t resolved;  // the label address of the last emission

 private:
  _mov(int32_t form, uint32_t destination, uint32_t source, int64_t immediate, const char* text)
      : form(form), destination(destination), source(source), immediate(immediate), text(text), resolved(0) {}
  void _emitImmediate(X86Writer& writer);
  void _emitMemoryImmediate(X86Writer& writer);
  void _emitRegisterMove(X86Writer& writer);
  void _emitStore(X86Writer& writer);
  void _emitLoad(X86Writer& writer);
};

class _jmp : public _X86InstructionOf<_jmp> {
 public:
  // Relative to the end of the jump.
  explicit _jmp(int64_t displacement) : segment(0), offset(displacement), reg(0) {}
  // Far: segment selector and offset.
  _jmp(uint16_t segment, int64_t offset) : segment(segment), offset(offset), reg(0) {}
  explicit _jmp(X86Register reg) : segment(0), offset(0), reg(reg) {}
  explicit _jmp(const char* label) : label(label), segment(0), offset(0), reg(0) {}
  void emit(X86Writer& writer) override;

  _string<char> label;
  uint16_t segment;  // 0 = not a far jump
  int64_t offset;    // far offset or displacement
  uint32_t reg;
};

// Short conditional jumps to a label.
#define QXC_X86_CONDITIONAL_JUMP(name)                                  \
  class name : public _X86InstructionOf<name> {                         \
   public:                                                              \
    explicit name(const char* label) : label(label) {}                  \
    void emit(X86Writer& writer) override;                              \
    _string<char> label;                                                \
  };
QXC_X86_CONDITIONAL_JUMP(_jc)
QXC_X86_CONDITIONAL_JUMP(_jnc)
QXC_X86_CONDITIONAL_JUMP(_jnz)
#undef QXC_X86_CONDITIONAL_JUMP

// Descriptor-table loads: the 10-byte table operand is placed inline behind a
// short jump and loaded by its address.
class _lgdt : public _X86InstructionOf<_lgdt> {
 public:
  _lgdt(uint16_t limit, uint64_t base) : limit(limit), base(base) {}
  // The base is the label's address.
  _lgdt(uint16_t limit, const char* label) : limit(limit), base(0), label(label) {}
  void emit(X86Writer& writer) override;
  uint16_t limit;
  uint64_t base;
  _string<char> label;  // empty = use base
};

class _lidt : public _X86InstructionOf<_lidt> {
 public:
  _lidt(uint16_t limit, uint64_t base) : limit(limit), base(base) {}
  void emit(X86Writer& writer) override;
  uint16_t limit;
  uint64_t base;
};

}  // namespace QXC
