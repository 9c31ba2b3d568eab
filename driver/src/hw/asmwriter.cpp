#include "kasmwriter.h"

#include "cpl/exception.h"
#include "kscopeguard.h"

namespace QXC {

namespace {

constexpr const char* kSourceFile = "hw\\asmwriter";

// --- register operands ---------------------------------------------------------

constexpr uint32_t kClassSegment = 0x10;
constexpr uint32_t kClassControl = 0;

uint32_t _regClass(uint32_t reg) { return (reg >> 16) & 0x1F; }
uint32_t _regNumber(uint32_t reg) { return reg & 0xF; }
bool _regCodeClean(uint32_t reg) { return (reg & ~0x1F000Fu) == 0; }

// The width in bits of a general register, 0 when reg is none.
int _generalWidth(uint32_t reg) {
  if (!_regCodeClean(reg) || _regNumber(reg) > 7) return 0;
  switch (_regClass(reg)) {
    case 1: return 8;
    case 2: return 16;
    case 4: return 32;
    case 8: return 64;
    default: return 0;
  }
}

bool _isSegment(uint32_t reg) {
  return _regCodeClean(reg) && _regClass(reg) == kClassSegment && _regNumber(reg) <= 5;
}

// CR0, CR2, CR3 and CR4: the others fault or need a REX prefix.
bool _isControl(uint32_t reg) {
  if (!_regCodeClean(reg) || _regClass(reg) != kClassControl) return false;
  const uint32_t n = _regNumber(reg);
  return n == 0 || n == 2 || n == 3 || n == 4;
}

uint8_t _modrmRegister(uint32_t reg, uint32_t rm) {
  return static_cast<uint8_t>(0xC0 + (_regNumber(reg) << 3) + _regNumber(rm));
}

// A value fits a width-bit field when it is its signed or its unsigned reading.
bool _fits(int64_t value, int width) {
  if (width >= 64) return true;
  const int64_t low = -(int64_t{1} << (width - 1));
  const int64_t high = (int64_t{1} << width) - 1;
  return value >= low && value <= high;
}

bool _fitsSigned(int64_t value, int width) {
  const int64_t low = -(int64_t{1} << (width - 1));
  const int64_t high = (int64_t{1} << (width - 1)) - 1;
  return value >= low && value <= high;
}

int64_t _abs(int64_t v) { return v < 0 ? -v : v; }

// A short jump with opcode to a label, for the conditional jumps and _jmp.
// Returns false when the target is known but out of short range.
bool _emitShortToLabel(X86Writer& writer, uint8_t opcode, const _string<char>& label) {
  const int64_t start = writer.currentOffset();
  int64_t address = 0;
  if (!writer._lookUp(label, &address)) {
    // Placeholder of the size of the short form that the next pass writes.
    writer.emitByte(0xCC);
    writer.emitByte(0xCC);
    ++writer.unresolved;
    return true;
  }
  const int64_t d = address - writer.base - start - 2;
  if (_abs(d) >= 126) return false;
  writer.emitByte(opcode);
  writer.emitByte(static_cast<uint8_t>(d));
  return true;
}

// The address of a memory operand in the mode's absolute form: disp16 in mode
// 16, disp32 in mode 32, and in mode 64 a SIB byte without base or index
// followed by a sign-extended disp32.
void _emitAbsoluteOperand(X86Writer& writer, uint32_t reg, int64_t address, int line) {
  const uint8_t regField = static_cast<uint8_t>(_regNumber(reg) << 3);
  switch (writer.bits) {
    case 16:
      if (address < 0 || address > 0xFFFF) writer._illegal(line);
      writer.emitByte(regField + 6);
      writer._emitValue(static_cast<uint64_t>(address), 2);
      break;
    case 32:
      if (address < 0 || address > 0xFFFFFFFFll) writer._illegal(line);
      writer.emitByte(regField + 5);
      writer._emitValue(static_cast<uint64_t>(address), 4);
      break;
    default:
      if (!_fitsSigned(address, 32)) writer._illegal(line);
      writer.emitByte(regField + 4);
      writer.emitByte(0x25);
      writer._emitValue(static_cast<uint64_t>(address), 4);
      break;
  }
}

// Width rules of push and pop of a register: 64-bit registers only in mode 64,
// 32-bit ones never there, 8-bit ones nowhere.
bool _stackWidthAllowed(int width, int mode) {
  switch (width) {
    case 16: return true;
    case 32: return mode != 64;
    case 64: return mode == 64;
    default: return false;
  }
}

// lgdt (/2) and lidt (/3): the 10-byte operand inline behind a short jump over
// it, then the load by the operand's address.
void _emitTableLoad(X86Writer& writer, uint8_t regField, uint16_t limit, uint64_t base, int line) {
  const int64_t start = writer.currentOffset();
  const int64_t operand = writer.base + start + 2;
  if (writer.bits == 16 && (operand < 0 || operand > 0xFFFF)) writer._illegal(line);
  if (writer.bits == 32 && (operand < 0 || operand > 0xFFFFFFFFll)) writer._illegal(line);
  writer.emitByte(0xEB);
  writer.emitByte(0x0A);
  writer._emitValue(limit, 2);
  writer._emitValue(base, 8);
  writer.emitByte(0x0F);
  writer.emitByte(0x01);
  switch (writer.bits) {
    case 16:
      writer.emitByte(static_cast<uint8_t>((regField << 3) + 6));
      writer._emitValue(static_cast<uint64_t>(operand), 2);
      break;
    case 32:
      writer.emitByte(static_cast<uint8_t>((regField << 3) + 5));
      writer._emitValue(static_cast<uint64_t>(operand), 4);
      break;
    default:
      // RIP-relative: back over the 7 bytes of this instruction and the 10 of
      // the operand.
      writer.emitByte(static_cast<uint8_t>((regField << 3) + 5));
      writer._emitValue(static_cast<uint64_t>(int64_t{-17}), 4);
      break;
  }
}

}  // namespace

// --- the writer ------------------------------------------------------------------

X86Writer::X86Writer(Buffer* target)
    : target(target), stream(target), program(true), labels(), base(0), bits(64), unresolved(-1), defined() {}

X86Writer::~X86Writer() {
  program.deleteAll();
  labels.clear();
  defined.clear();
}

X86Writer& X86Writer::append(X86Instruction* instruction) {
  if (instruction == nullptr) return *this;
  ScopeGuard deleteInstruction([instruction] { delete instruction; });
  program.append(instruction);
  deleteInstruction.dismiss();
  return *this;
}

void X86Writer::assemble() {
  for (int pass = 0; pass < 2 && unresolved != 0; ++pass) {
    unresolved = 0;
    for (X86Instruction* instruction : program) {
      instruction->emit(*this);
    }
    // A borrowed Buffer too small for the code refuses the rest: no code then,
    // rather than a cut-off one.
    const bool complete = stream.flush();
    if (unresolved > 0 || !complete) {
      target->size = 0;
      target->position = 0;
      stream.count = 0;
      delete stream.target;
      stream.target = nullptr;
      stream.target = new _StreamTarget<Buffer>(target);
      if (!complete) return;
    }
  }
}

namespace {

// The label that a text names: "[name]" or name.
_string<char> _labelName(const _string<char>& text, bool* bracketed) {
  const int32_t n = text.length();
  const bool inBrackets = n >= 2 && text.startsWith("[") && text.endsWith("]");
  if (bracketed != nullptr) *bracketed = inBrackets;
  return inBrackets ? text.mid(1, n - 2) : text;
}

}  // namespace

int64_t X86Writer::addressOf(const _string<char>& text, bool* bracketed) {
  const _string<char> name = _labelName(text, bracketed);
  auto found = labels.find(name);
  if (found == labels.end()) {
    labels.insert(name, 0);
    return 0;
  }
  return found->value;
}

bool X86Writer::_lookUp(const _string<char>& text, int64_t* address, bool* bracketed) {
  *address = addressOf(text, bracketed);
  return defined.find(_labelName(text, nullptr)) != defined.end();
}

void X86Writer::_defineLabel(const _string<char>& name, int64_t address) {
  labels[name] = address;
  defined.insert(name);
}

void X86Writer::_rebase(int64_t newBase) {
  for (auto& item : labels) {
    if (defined.find(item.key) != defined.end()) item.value = newBase + (item.value - base);
  }
  base = newBase;
}

int64_t X86Writer::currentOffset() const { return int64_t{target->size} + stream.count; }

void X86Writer::emitByte(uint8_t byte) {
  if (stream.count >= stream.bufferCapacity) stream.flush();
  // A refusing target leaves the buffer full; assemble sees the failed flush.
  if (stream.count < stream.bufferCapacity) stream.buffer[stream.count++] = byte;
}

void X86Writer::_emitValue(uint64_t value, int size) {
  uint8_t bytes[8];
  for (int i = 0; i < size; ++i) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  stream.write(bytes, size);
}

void X86Writer::_emitOperandPrefix(int width) {
  if ((width == 16 && bits != 16) || (width == 32 && bits == 16)) emitByte(0x66);
}

void X86Writer::_illegal(int line) {
  SourcePosition position(kSourceFile, line);
  XInvalidArgument error;
  _throwException(position, error);
}

// --- pseudo-instructions ------------------------------------------------------------

void _bits::emit(X86Writer& writer) {
  if (width != 16 && width != 32 && width != 64) writer._illegal(__LINE__);
  writer.bits = width;
}

void _base::emit(X86Writer& writer) { writer._rebase(address); }

void _offset::emit(X86Writer& writer) {
  // Code already beyond the fixed offset would overlap what is placed there.
  if (writer.currentOffset() > int64_t{target}) writer._illegal(__LINE__);
  while (writer.currentOffset() < int64_t{target}) writer.emitByte(0x90);
}

void _label::emit(X86Writer& writer) {
  if (offset == 0) offset = writer.currentOffset();
  writer._defineLabel(name, writer.base + offset);
}

// --- plain instructions -----------------------------------------------------------

void _cli::emit(X86Writer& writer) { writer.emitByte(0xFA); }
void _hlt::emit(X86Writer& writer) { writer.emitByte(0xF4); }
void _iret::emit(X86Writer& writer) { writer.emitByte(0xCF); }

void _wrmsr::emit(X86Writer& writer) {
  writer.emitByte(0x0F);
  writer.emitByte(0x30);
}

void _rdmsr::emit(X86Writer& writer) {
  writer.emitByte(0x0F);
  writer.emitByte(0x32);
}

void _loop::emit(X86Writer& writer) {
  writer.emitByte(0xE2);
  writer.emitByte(0xFE);
}

// --- one register -----------------------------------------------------------------

namespace {

// in/out through DX: the accumulator of 8, 16 or 32 bits.
void _emitPortAccess(X86Writer& writer, uint32_t reg, uint8_t byteOpcode, int line) {
  const int width = _generalWidth(reg);
  if (_regNumber(reg) != 0 || (width != 8 && width != 16 && width != 32)) writer._illegal(line);
  if (width == 8) {
    writer.emitByte(byteOpcode);
    return;
  }
  writer._emitOperandPrefix(width);
  writer.emitByte(static_cast<uint8_t>(byteOpcode + 1));
}

}  // namespace

void _in::emit(X86Writer& writer) { _emitPortAccess(writer, reg, 0xEC, __LINE__); }
void _out::emit(X86Writer& writer) { _emitPortAccess(writer, reg, 0xEE, __LINE__); }

void _ltr::emit(X86Writer& writer) {
  const int width = _generalWidth(reg);
  if (width == 0 || width == 8) writer._illegal(__LINE__);
  writer.emitByte(0x0F);
  writer.emitByte(0x00);
  writer.emitByte(static_cast<uint8_t>(0xD8 + _regNumber(reg)));
}

void _pop::emit(X86Writer& writer) {
  const int width = _generalWidth(reg);
  if (!_stackWidthAllowed(width, writer.bits)) writer._illegal(__LINE__);
  writer._emitOperandPrefix(width);
  writer.emitByte(0x8F);
  writer.emitByte(static_cast<uint8_t>(0xC0 + _regNumber(reg)));
}

void _test::emit(X86Writer& writer) {
  if (_generalWidth(reg) != 32) writer._illegal(__LINE__);
  writer._emitOperandPrefix(32);
  writer.emitByte(0xF7);
  writer.emitByte(static_cast<uint8_t>(0xC0 + _regNumber(reg)));
  writer._emitValue(immediate, 4);
}

void _bt::emit(X86Writer& writer) {
  // [EAX] addresses through EAX only in mode 32; the bit of a dword is 0-31.
  if (!(text == "dword[EAX]") || writer.bits != 32 || bit < 0 || bit > 31) writer._illegal(__LINE__);
  writer.emitByte(0x0F);
  writer.emitByte(0xBA);
  writer.emitByte(0x20);
  writer.emitByte(static_cast<uint8_t>(bit));
}

void _push::emit(X86Writer& writer) {
  if (immediateWidth == 0) {
    const int width = _generalWidth(reg);
    if (!_stackWidthAllowed(width, writer.bits)) writer._illegal(__LINE__);
    writer._emitOperandPrefix(width);
    writer.emitByte(0xFF);
    writer.emitByte(static_cast<uint8_t>(0xF0 + _regNumber(reg)));
    return;
  }
  if (immediateWidth == -1) immediateWidth = writer.bits;
  switch (immediateWidth) {
    case 8:
      // Sign-extended by the processor.
      if (!_fitsSigned(immediate, 8)) writer._illegal(__LINE__);
      writer.emitByte(0x6A);
      writer._emitValue(static_cast<uint64_t>(immediate), 1);
      return;
    case 16:
      if (!_fits(immediate, 16)) writer._illegal(__LINE__);
      writer._emitOperandPrefix(16);
      writer.emitByte(0x68);
      writer._emitValue(static_cast<uint64_t>(immediate), 2);
      return;
    case 32:
      // Mode 64 has no 32-bit push.
      if (writer.bits == 64 || !_fits(immediate, 32)) writer._illegal(__LINE__);
      writer._emitOperandPrefix(32);
      writer.emitByte(0x68);
      writer._emitValue(static_cast<uint64_t>(immediate), 4);
      return;
    case 64:
      // A 64-bit push takes a sign-extended 32-bit immediate.
      if (writer.bits != 64 || !_fitsSigned(immediate, 32)) writer._illegal(__LINE__);
      writer.emitByte(0x68);
      writer._emitValue(static_cast<uint64_t>(immediate), 4);
      return;
    default:
      writer._illegal(__LINE__);
  }
}

namespace {

// or (/1) and and (/4) of a register with an immediate.
void _emitLogical(X86Writer& writer, int32_t form, uint32_t reg, int64_t immediate, uint8_t regField, int line) {
  const int width = _generalWidth(reg);
  if (form != 0 || width == 0 || width == 64 || !_fits(immediate, width)) writer._illegal(line);
  const bool accumulator = _regNumber(reg) == 0;
  const uint8_t accumulatorOpcode = static_cast<uint8_t>(regField << 3);  // 08 = or, 20 = and
  if (width == 8) {
    if (accumulator) {
      writer.emitByte(static_cast<uint8_t>(accumulatorOpcode + 4));
    } else {
      writer.emitByte(0x80);
      writer.emitByte(static_cast<uint8_t>(0xC0 + (regField << 3) + _regNumber(reg)));
    }
    writer._emitValue(static_cast<uint64_t>(immediate), 1);
    return;
  }
  writer._emitOperandPrefix(width);
  if (accumulator) {
    writer.emitByte(static_cast<uint8_t>(accumulatorOpcode + 5));
  } else {
    writer.emitByte(0x81);
    writer.emitByte(static_cast<uint8_t>(0xC0 + (regField << 3) + _regNumber(reg)));
  }
  writer._emitValue(static_cast<uint64_t>(immediate), width / 8);
}

}  // namespace

void _or::emit(X86Writer& writer) { _emitLogical(writer, form, reg, immediate, 1, __LINE__); }
void _and::emit(X86Writer& writer) { _emitLogical(writer, form, reg, immediate, 4, __LINE__); }

// --- mov --------------------------------------------------------------------------

void _mov::emit(X86Writer& writer) {
  switch (form) {
    case 0: _emitImmediate(writer); return;
    case 1: _emitMemoryImmediate(writer); return;
    case 2: _emitRegisterMove(writer); return;
    case 3: _emitStore(writer); return;
    case 4: _emitLoad(writer); return;
    default: writer._illegal(__LINE__);
  }
}

void _mov::_emitImmediate(X86Writer& writer) {
  const int width = _generalWidth(destination);
  if (width == 0 || !_fits(immediate, width)) writer._illegal(__LINE__);
  const uint8_t number = static_cast<uint8_t>(_regNumber(destination));
  if (width == 8) {
    writer.emitByte(0xB0 + number);
    writer._emitValue(static_cast<uint64_t>(immediate), 1);
    return;
  }
  if (width == 64) {
    if (writer.bits != 64) writer._illegal(__LINE__);
    writer.emitByte(0x48);
  }
  writer._emitOperandPrefix(width);
  writer.emitByte(0xB8 + number);
  writer._emitValue(static_cast<uint64_t>(immediate), width / 8);
}

void _mov::_emitMemoryImmediate(X86Writer& writer) {
  int width = 0;
  if (writer.bits == 32 && text == "byte[EAX]") {
    writer.emitByte(0xC6);
    writer.emitByte(0x00);
    width = 8;
  } else if (writer.bits == 32 && text == "dword[EAX]") {
    writer.emitByte(0xC7);
    writer.emitByte(0x00);
    width = 32;
  } else if (writer.bits == 16 && text == "byte[0]") {
    writer.emitByte(0xC6);
    writer.emitByte(0x06);
    writer._emitValue(0, 2);
    width = 8;
  } else if (writer.bits == 16 && text == "word[0]") {
    writer.emitByte(0xC7);
    writer.emitByte(0x06);
    writer._emitValue(0, 2);
    width = 16;
  } else {
    writer._illegal(__LINE__);
  }
  if (!_fits(immediate, width)) writer._illegal(__LINE__);
  writer._emitValue(static_cast<uint64_t>(immediate), width / 8);
}

void _mov::_emitRegisterMove(X86Writer& writer) {
  // Control registers move to and from a general register of the mode's full
  // width (32 bits outside mode 64).
  const int controlWidth = writer.bits == 64 ? 64 : 32;
  const bool toControl = _isControl(destination);
  if (toControl || _isControl(source)) {
    const uint32_t control = toControl ? destination : source;
    const uint32_t general = toControl ? source : destination;
    if (_generalWidth(general) != controlWidth) writer._illegal(__LINE__);
    writer.emitByte(0x0F);
    writer.emitByte(toControl ? 0x22 : 0x20);
    writer.emitByte(_modrmRegister(control, general));
    return;
  }
  const bool toSegment = _isSegment(destination);
  if (toSegment || _isSegment(source)) {
    const uint32_t segment = toSegment ? destination : source;
    const uint32_t general = toSegment ? source : destination;
    const int width = _generalWidth(general);
    // Loading the code segment this way is undefined.
    if ((toSegment && segment == X86_CS) || (width != 16 && width != 32)) writer._illegal(__LINE__);
    writer.emitByte(toSegment ? 0x8E : 0x8C);
    writer.emitByte(_modrmRegister(segment, general));
    return;
  }
  const int width = _generalWidth(destination);
  if ((width != 32 && width != 64) || _generalWidth(source) != width) writer._illegal(__LINE__);
  if (width == 64) {
    if (writer.bits != 64) writer._illegal(__LINE__);
    writer.emitByte(0x48);
  }
  writer._emitOperandPrefix(width);
  writer.emitByte(0x89);
  writer.emitByte(_modrmRegister(source, destination));
}

void _mov::_emitStore(X86Writer& writer) {
  const int width = _generalWidth(source);
  if (text == "[EAX]") {
    if (writer.bits != 32 || (width != 16 && width != 32)) writer._illegal(__LINE__);
    writer._emitOperandPrefix(width);
    writer.emitByte(0x89);
    writer.emitByte(static_cast<uint8_t>(_regNumber(source) << 3));
    return;
  }
  if (text == "[BX]") {
    if (writer.bits != 16 || width != 16) writer._illegal(__LINE__);
    writer.emitByte(0x89);
    writer.emitByte(static_cast<uint8_t>((_regNumber(source) << 3) + 7));
    return;
  }
  // A byte store to a label.
  if (width != 8) writer._illegal(__LINE__);
  resolved = 0;
  if (!text.isEmpty() && !writer._lookUp(text, &resolved)) {
    // The store has the same size with any address: the next pass fills it in.
    ++writer.unresolved;
  }
  writer.emitByte(0x88);
  _emitAbsoluteOperand(writer, source, resolved, __LINE__);
}

void _mov::_emitLoad(X86Writer& writer) {
  const int width = _generalWidth(destination);
  const uint8_t number = static_cast<uint8_t>(_regNumber(destination));
  if (text == "[EAX]") {
    if (writer.bits != 32 || (width != 16 && width != 32)) writer._illegal(__LINE__);
    writer._emitOperandPrefix(width);
    writer.emitByte(0x8B);
    writer.emitByte(static_cast<uint8_t>(number << 3));
    return;
  }
  if (width == 0 || text.isEmpty() || text == "[BX]") writer._illegal(__LINE__);
  bool bracketed = false;
  if (!writer._lookUp(text, &resolved, &bracketed)) ++writer.unresolved;
  if (bracketed) {
    // A load from the label's address.
    if (width == 64) {
      if (writer.bits != 64) writer._illegal(__LINE__);
      writer.emitByte(0x48);
    }
    writer._emitOperandPrefix(width);
    writer.emitByte(width == 8 ? 0x8A : 0x8B);
    _emitAbsoluteOperand(writer, destination, resolved, __LINE__);
    return;
  }
  // The label's address itself, in a register of the mode's width (or a 32-bit
  // register in mode 64 when the address fits).
  if (writer.bits == 64 && width == 64) {
    writer.emitByte(0x48);
    writer.emitByte(0xB8 + number);
    writer._emitValue(static_cast<uint64_t>(resolved), 8);
    return;
  }
  const int addressWidth = writer.bits == 64 ? 32 : writer.bits;
  if (width != addressWidth || resolved < 0 || resolved > (int64_t{1} << addressWidth) - 1) {
    writer._illegal(__LINE__);
  }
  writer.emitByte(0xB8 + number);
  writer._emitValue(static_cast<uint64_t>(resolved), addressWidth / 8);
}

// --- jumps -------------------------------------------------------------------------

void _jmp::emit(X86Writer& writer) {
  if (segment != 0) {
    // No direct far jump exists in mode 64.
    if (writer.bits == 64 || offset < 0 || offset > 0xFFFFFFFFll) writer._illegal(__LINE__);
    const int offsetWidth = offset < 0x10000 ? 16 : 32;
    if (offsetWidth != writer.bits) writer.emitByte(0x66);
    writer.emitByte(0xEA);
    writer._emitValue(static_cast<uint64_t>(offset), offsetWidth / 8);
    writer._emitValue(segment, 2);
    return;
  }
  if (!label.isEmpty()) {
    const int64_t start = writer.currentOffset();
    int64_t address = 0;
    if (!writer._lookUp(label, &address) || _abs(address - writer.base - start - 2) < 126) {
      _emitShortToLabel(writer, 0xEB, label);
      return;
    }
    const int64_t d = address - writer.base - start - 2;
    // A known target ahead was a 2-byte placeholder in the first pass: a longer
    // jump now would move every label behind it.
    if (d > 0) writer._illegal(__LINE__);
    writer.emitByte(0xE9);
    if (writer.bits == 16) {
      if (!_fitsSigned(d - 1, 16)) writer._illegal(__LINE__);
      writer._emitValue(static_cast<uint64_t>(d - 1), 2);
    } else {
      if (!_fitsSigned(d - 3, 32)) writer._illegal(__LINE__);
      writer._emitValue(static_cast<uint64_t>(d - 3), 4);
    }
    return;
  }
  if (offset != 0) {
    if (_abs(offset) < 127) {
      writer.emitByte(0xEB);
      writer._emitValue(static_cast<uint64_t>(offset), 1);
      return;
    }
    const int width = writer.bits == 16 ? 16 : 32;
    if (!_fitsSigned(offset, width)) writer._illegal(__LINE__);
    writer.emitByte(0xE9);
    writer._emitValue(static_cast<uint64_t>(offset), width / 8);
    return;
  }
  // Near jump through a register of the mode's width (64 bits in mode 64).
  const int width = _generalWidth(reg);
  if (writer.bits == 64 ? width != 64 : (width != 16 && width != 32)) writer._illegal(__LINE__);
  writer._emitOperandPrefix(width);
  writer.emitByte(0xFF);
  writer.emitByte(static_cast<uint8_t>(0xE0 + _regNumber(reg)));
}

// Conditional jumps have only the short form: a farther target is refused
// rather than dropped from the code.
void _jc::emit(X86Writer& writer) {
  if (!_emitShortToLabel(writer, 0x72, label)) writer._illegal(__LINE__);
}

void _jnc::emit(X86Writer& writer) {
  if (!_emitShortToLabel(writer, 0x73, label)) writer._illegal(__LINE__);
}

void _jnz::emit(X86Writer& writer) {
  if (!_emitShortToLabel(writer, 0x75, label)) writer._illegal(__LINE__);
}

// --- descriptor tables -----------------------------------------------------------------

void _lgdt::emit(X86Writer& writer) {
  uint64_t tableBase = base;
  if (!label.isEmpty()) {
    int64_t address = 0;
    // The operand has the same size with any base: the next pass fills it in.
    if (!writer._lookUp(label, &address)) ++writer.unresolved;
    tableBase = static_cast<uint64_t>(address);
  }
  _emitTableLoad(writer, 2, limit, tableBase, __LINE__);
}

void _lidt::emit(X86Writer& writer) { _emitTableLoad(writer, 3, limit, base, __LINE__); }

}  // namespace QXC
