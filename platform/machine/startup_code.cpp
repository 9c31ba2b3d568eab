/*
 * Interprets a CPU's first instructions one at a time, until they halt, fault, are reset or jump
 * to native code. run() polls for a stop and calls step(), which strips prefixes and hands the
 * opcode to execute() or, through it, to execute0F(). General registers, segment bases and the
 * current mode live in the interpreter, while control registers, MSRs and descriptor-table
 * registers live in the Cpu. Memory traffic passes through access(), which translates addresses
 * with translateLinear(), so a change to CR0 or CR3 affects the very next fetch. A false return
 * from a handler means that result_ is already filled in and the run is over.
 */
#include "machine/startup_code.h"

#include "machine/cpu.h"
#include "machine/machine.h"
#include "machine/msr.h"

#include <cstdio>
#include <cstring>

namespace machine {

namespace {

constexpr uint64_t kPresent = 1;
constexpr uint64_t kLargePage = 1u << 7;
constexpr uint64_t kAddressMask = 0x000FFFFFFFFFF000ull;
// Bits 53 and 54 of a code descriptor are its L and D flags, which farJump() uses to pick the
// mode.
constexpr uint64_t kDescriptorLong = 1ull << 53;
constexpr uint64_t kDescriptorDefault32 = 1ull << 54;

// The processor's own register numbers, so a ModRM field or the low opcode bits can index reg_
// directly.
enum Reg { kAx = 0, kCx = 1, kDx = 2, kBx = 3, kSp = 4 };

class Interpreter {
 public:
  // page must lie below 1 MiB for CS to hold it: page 0x8000 gives CS 0x0800 and base 0x8000.
  Interpreter(Cpu& cpu, uint64_t page) : cpu_(cpu), memory_(cpu.machine().memory()) {
    // The state a start-up IPI leaves: real mode, CS = vector << 8, IP = 0.
    cs_ = uint16_t(page >> 4);
    csBase_ = page;
  }

  StartupResult run(const std::function<bool()>& initReset) {
    while (true) {
      // Both checks come before each instruction, so even code that jumps to itself can be ended
      // by an INIT or a machine stop.
      if (initReset()) return finish(StartupResult::End::Reset);
      if (cpu_.machine().stopping()) return finish(StartupResult::End::Halted);
      start_ = rip_;
      if (!step()) return result_;
      // Reached only by instructions that let the run go on; a HLT or the jump into native code is
      // not counted.
      ++result_.instructions;
    }
  }

 private:
  StartupResult finish(StartupResult::End end) {
    result_.end = end;
    result_.rip = linear(start_);
    result_.rsp = reg_[kSp];
    return result_;
  }

  // The constant false lets callers write "return condition || fault(...)" and end the run in one
  // expression.
  bool fault(const char* what) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s at 0x%llx (mode %d)", what,
                  static_cast<unsigned long long>(linear(start_)), mode_);
    result_.fault = text;
    finish(StartupResult::End::Fault);
    return false;
  }

  uint64_t linear(uint64_t ip) const { return mode_ == 64 ? ip : csBase_ + ip; }

  // Translates each byte separately, because an operand may cross into a page that maps elsewhere.
  // When a byte fails, those before it have already been copied.
  bool access(uint64_t address, void* data, size_t size, bool write) {
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
      uint64_t physical;
      if (!translateLinear(cpu_, address + i, physical)) return false;
      auto* cell = static_cast<uint8_t*>(memory_.toKernel(physical));
      if (cell == nullptr) return false;
      if (write) {
        *cell = bytes[i];
      } else {
        bytes[i] = *cell;
      }
    }
    return true;
  }

  bool fetch(uint64_t& value, int size) {
    value = 0;
    if (!access(linear(rip_), &value, size_t(size), false)) {
      // byte() and immediate() cannot report a failure and return 0 instead; this flag lets step()
      // find out afterwards. rip_ stays where it was.
      fetchFailed_ = true;
      return false;
    }
    rip_ += uint64_t(size);
    return true;
  }
  uint8_t byte() {
    uint64_t v = 0;
    fetch(v, 1);
    return uint8_t(v);
  }
  uint64_t immediate(int size) {
    uint64_t v = 0;
    fetch(v, size);
    return v;
  }

  // Prefix 0x66 swaps 2 and 4 bytes: it gives 4 in 16-bit mode and 2 in the other modes. REX.W
  // overrides it.
  int operandSize() const {
    if (rexW_) return 8;
    const int natural = mode_ == 16 ? 2 : 4;
    return operand66_ ? (natural == 2 ? 4 : 2) : natural;
  }

  // Writes of 1 and 2 bytes keep the rest of the register, as on the processor.
  void setReg(int r, uint64_t value, int size) {
    switch (size) {
      case 1: reg_[r] = (reg_[r] & ~0xFFull) | (value & 0xFF); break;
      case 2: reg_[r] = (reg_[r] & ~0xFFFFull) | (value & 0xFFFF); break;
      case 4: reg_[r] = value & 0xFFFFFFFF; break;  // 32-bit writes clear the upper half
      default: reg_[r] = value; break;
    }
  }
  uint64_t getReg(int r, int size) const {
    return size == 8 ? reg_[r] : reg_[r] & ((1ull << (8 * size)) - 1);
  }

  bool readDescriptor(uint16_t selector, uint64_t& descriptor) {
    const DescriptorTableRegister gdtr = cpu_.gdtr();
    // Drops the privilege and table bits: selector 0x0B means offset 8. The null selector is
    // refused, and all 8 bytes must lie within the inclusive limit, so offset 0x10 needs a limit
    // of at least 0x17.
    const uint32_t offset = selector & ~7u;
    if (offset == 0 || offset + 7 > gdtr.limit) return false;
    return access(gdtr.base + offset, &descriptor, 8, false);
  }

  // The base is split in the descriptor: bits 0-23 sit at bits 16-39, bits 24-31 at bits 56-63.
  static uint64_t descriptorBase(uint64_t d) {
    return ((d >> 16) & 0xFFFFFF) | (((d >> 56) & 0xFF) << 24);
  }

  // In real mode the base is the selector times 16, so 0x0800 gives 0x8000. In protected mode it
  // comes from the descriptor, and a null selector or 64-bit mode leaves it 0.
  bool loadSegment(int sreg, uint16_t selector) {
    uint64_t base = 0;
    if (!(cpu_.cr0() & cr::kCr0Pe)) {
      base = uint64_t(selector) << 4;
    } else if (mode_ != 64 && (selector & ~3u) != 0) {
      uint64_t d;
      if (!readDescriptor(selector, d)) return fault("segment load outside the GDT");
      base = descriptorBase(d);
    }
    if (sreg == 3) dsBase_ = base;  // DS: the only segment that addresses data here
    return true;
  }

  // The one place where mode_ changes. Setting PE or PG in CR0 does not alter how instructions are
  // decoded; that waits for the far jump that loads a new CS.
  bool farJump(uint16_t selector, uint64_t offset) {
    if (!(cpu_.cr0() & cr::kCr0Pe)) {
      cs_ = selector;
      csBase_ = uint64_t(selector) << 4;
      mode_ = 16;
      rip_ = offset;
      return true;
    }
    uint64_t d;
    if (!readDescriptor(selector, d)) return fault("far jump outside the GDT");
    uint64_t efer = 0;
    cpu_.readMsr(msr::kEfer, efer);
    cs_ = selector;
    // The L flag counts only while long mode is active. Otherwise the D flag chooses between
    // 32-bit and 16-bit code.
    if ((efer & msr::kEferLma) && (d & kDescriptorLong)) {
      mode_ = 64;
      csBase_ = 0;
    } else {
      mode_ = (d & kDescriptorDefault32) ? 32 : 16;
      csBase_ = descriptorBase(d);
    }
    rip_ = offset;
    return true;
  }

  bool writeControl(int n, uint64_t value) {
    switch (n) {
      case 0: {
        // Checked only when paging goes from off to on. LME and PAE must already be set by then,
        // since translateLinear() knows just the 4-level format.
        if ((value & cr::kCr0Pg) && !(cpu_.cr0() & cr::kCr0Pg)) {
          uint64_t efer = 0;
          cpu_.readMsr(msr::kEfer, efer);
          if (!(efer & msr::kEferLme)) return fault("paging without long mode");
          if (!(cpu_.cr4() & cr::kCr4Pae)) return fault("long mode without PAE");
        }
        value |= cr::kCr0Et;  // hard-wired on every processor since the 486
        if (!cpu_.setCr0(value)) return fault("invalid CR0");
        // Paging on with LME set activates long mode.
        uint64_t efer = 0;
        // farJump() takes LMA from EFER to decide on 64-bit mode, so this must follow the CR0
        // change and precede the jump.
        cpu_.readMsr(msr::kEfer, efer);
        cpu_.writeMsr(msr::kEfer, efer);
        return true;
      }
      case 3: cpu_.setCr3(value); return true;
      case 4: return cpu_.setCr4(value) || fault("invalid CR4");
      default: return fault("control register");
    }
  }

  // ModRM memory operand without registers: disp16 (16-bit), disp32 (32-bit),
  // SIB absolute disp32 (64-bit).
  bool absoluteOperand(uint8_t modrm, uint64_t& address) {
    const uint8_t mod = modrm >> 6, rm = modrm & 7;
    if (mod != 0) return fault("memory operand form");
    if (mode_ == 16 && rm == 6) {
      address = dsBase_ + immediate(2);
      return true;
    }
    if (mode_ == 32 && rm == 5) {
      address = dsBase_ + immediate(4);
      return true;
    }
    // The SIB byte 0x25 means no base and no index. The displacement is sign-extended, so
    // 0x80000000 becomes 0xFFFFFFFF80000000, and DS adds nothing in this mode.
    if (mode_ == 64 && rm == 4 && byte() == 0x25) {
      address = uint64_t(int64_t(int32_t(immediate(4))));
      return true;
    }
    return fault("memory operand form");
  }

  bool tableLoad(uint8_t modrm) {
    uint64_t address = 0;
    if (!absoluteOperand(modrm, address)) return false;
    uint8_t operand[10] = {};
    // A 2-byte limit followed by the base, which has 8 bytes in 64-bit mode and 4 otherwise. In
    // the short form the upper half of the base keeps the zero it was initialised with.
    const size_t size = mode_ == 64 ? 10 : 6;
    if (!access(address, operand, size, false)) return fault("descriptor-table operand not mapped");
    DescriptorTableRegister value{};
    std::memcpy(&value.limit, operand, 2);
    std::memcpy(&value.base, operand + 2, size - 2);
    // A 16-bit operand size loads just 24 bits of base; real-mode code needs the 0x66 prefix to
    // load all 32.
    if (mode_ != 64 && operandSize() == 2) value.base &= 0xFFFFFF;
    if (((modrm >> 3) & 7) == 2) {
      cpu_.setGdtr(value);
    } else {
      cpu_.setIdtr(value);
    }
    return true;
  }

  // operation is the reg field of opcodes 0x81 and 0x83, where 1 is OR and 4 is AND. No flags are
  // kept, as no conditional jump is interpreted.
  uint64_t alu(uint8_t operation, uint64_t a, uint64_t b) {
    switch (operation) {
      case 1: return a | b;
      case 4: return a & b;
      default: return a;
    }
  }

  bool step() {
    operand66_ = false;
    rexW_ = false;
    fetchFailed_ = false;
    uint8_t op = byte();
    // Bytes 0x40-0x4F are REX prefixes only in 64-bit mode; elsewhere they are instructions of
    // their own.
    while (!fetchFailed_ && (op == 0x66 || (mode_ == 64 && (op & 0xF0) == 0x40))) {
      if (op == 0x66) {
        operand66_ = true;
      } else {
        rexW_ = op & 8;
        // The low three REX bits reach registers 8-15, which reg_ does not hold: 0x48 passes, 0x41
        // faults.
        if (op & 7) return fault("extended registers");
      }
      op = byte();
    }
    if (fetchFailed_) return fault("instruction fetch from an unmapped address");
    const bool ok = execute(op);
    // Operand bytes are fetched inside execute(), where a failed fetch looks like a 0, so the flag
    // is tested again here.
    if (ok && fetchFailed_) return fault("instruction fetch from an unmapped address");
    return ok;
  }

  bool execute(uint8_t op) {
    const int size = operandSize();
    // Stops at 0xB3 because 0xB4-0xB7 name the high bytes AH to BH, which setReg() cannot address.
    if (op >= 0xB0 && op <= 0xB3) {
      setReg(op - 0xB0, byte(), 1);
      return true;
    }
    if (op >= 0xB8 && op <= 0xBF) {
      // The one immediate that is a full 8 bytes with REX.W; the arithmetic opcodes below carry at
      // most 4.
      setReg(op - 0xB8, immediate(size), size);
      return true;
    }
    switch (op) {
      case 0x90:
      case 0xFA:  // the interrupt flag stays clear all through start-up
        return true;
      case 0xF4:
        finish(StartupResult::End::Halted);
        return false;
      case 0xEB: {
        int8_t displacement = int8_t(byte());
        // Relative to the end of the instruction, which rip_ has reached once the displacement is
        // read: EB FE, a displacement of -2, jumps to itself.
        rip_ += uint64_t(int64_t(displacement));
        return true;
      }
      case 0x8C: {
        uint8_t modrm = byte();
        // Register form with reg field 1, which is CS. Code copies CS to DS this way to address
        // data in its own page.
        if ((modrm >> 6) != 3 || ((modrm >> 3) & 7) != 1) return fault("segment store form");
        setReg(modrm & 7, cs_, 2);
        return true;
      }
      case 0x8E: {
        uint8_t modrm = byte();
        if ((modrm >> 6) != 3) return fault("segment load form");
        return loadSegment((modrm >> 3) & 7, uint16_t(getReg(modrm & 7, 2)));
      }
      case 0x88: {
        uint8_t modrm = byte();
        uint64_t address = 0;
        if (!absoluteOperand(modrm, address)) return false;
        uint8_t value = uint8_t(getReg((modrm >> 3) & 7, 1));
        return access(address, &value, 1, true) || fault("store to an unmapped address");
      }
      case 0x0C: setReg(kAx, getReg(kAx, 1) | byte(), 1); return true;
      case 0x24: setReg(kAx, getReg(kAx, 1) & byte(), 1); return true;
      case 0x0D: {
        const int width = size == 8 ? 4 : size;
        uint64_t value = immediate(width);
        // The immediate stays 4 bytes under REX.W and is sign-extended to 8.
        if (size == 8) value = uint64_t(int64_t(int32_t(value)));
        setReg(kAx, getReg(kAx, size) | value, size);
        return true;
      }
      case 0x81:
      case 0x83: {
        uint8_t modrm = byte();
        if ((modrm >> 6) != 3) return fault("arithmetic on memory");
        const int width = op == 0x83 ? 1 : (size == 8 ? 4 : size);
        uint64_t value = immediate(width);
        // Opcode 0x83 sign-extends its single byte: AND with 0xFE becomes AND with -2 and clears
        // just bit 0. setReg() trims the result to the operand size.
        if (op == 0x83) value = uint64_t(int64_t(int8_t(value)));
        if (width == 4 && size == 8) value = uint64_t(int64_t(int32_t(value)));
        const int r = modrm & 7;
        setReg(r, alu((modrm >> 3) & 7, getReg(r, size), value), size);
        return true;
      }
      case 0xEC:
        setReg(kAx, cpu_.machine().ports().read(uint16_t(reg_[kDx]), 1), 1);
        return true;
      case 0xEE:
        cpu_.machine().ports().write(uint16_t(reg_[kDx]), 1, uint32_t(reg_[kAx] & 0xFF));
        return true;
      case 0xEA: {
        if (mode_ == 64) return fault("far jump in 64-bit mode");
        // The offset precedes the selector in the instruction and follows the operand size, so 66
        // EA in 16-bit mode carries a 32-bit offset.
        uint64_t offset = immediate(size);
        uint16_t selector = uint16_t(immediate(2));
        return farJump(selector, offset);
      }
      case 0xFF: {
        uint8_t modrm = byte();
        if ((modrm >> 6) != 3 || ((modrm >> 3) & 7) != 4 || mode_ != 64) return fault("indirect jump form");
        const uint64_t target = reg_[modrm & 7];
        uint64_t physical;
        // A target that the page tables map to simulated memory stays in the interpreter. This is
        // tested first because such an address need not be one the host could run.
        if (translateLinear(cpu_, target, physical) && memory_.toKernel(physical) != nullptr) {
          rip_ = target;
          return true;
        }
        // The target is a host address of simulated memory, in the kernel view or another view,
        // that the guest's page tables do not reach. Without this test it would pass for native
        // code.
        if (memory_.toPhysical(reinterpret_cast<const void*>(target))) {
          return fault("jump to memory the page tables do not map");
        }
        // Outside simulated memory: the driver image, which runs natively.
        result_.end = StartupResult::End::Native;
        // finish() is not used here because it would report the address of the jump, while the
        // caller needs its target.
        result_.rip = target;
        result_.rsp = reg_[kSp];
        return false;
      }
      case 0x0F:
        return execute0F(byte());
      default:
        return fault("unexpected instruction");
    }
  }

  bool execute0F(uint8_t op) {
    switch (op) {
      case 0x01: {
        uint8_t modrm = byte();
        const int which = (modrm >> 3) & 7;
        if (which != 2 && which != 3) return fault("unexpected 0F 01 instruction");
        return tableLoad(modrm);
      }
      case 0x20:
      case 0x22: {
        uint8_t modrm = byte();
        if ((modrm >> 6) != 3) return fault("control register form");
        const int n = (modrm >> 3) & 7;
        const int r = modrm & 7;
        // Control register moves ignore the operand-size prefix: they are 8 bytes wide in 64-bit
        // mode and 4 elsewhere.
        const int width = mode_ == 64 ? 8 : 4;
        if (op == 0x22) return writeControl(n, getReg(r, width));
        uint64_t value;
        switch (n) {
          case 0: value = cpu_.cr0(); break;
          case 3: value = cpu_.cr3(); break;
          case 4: value = cpu_.cr4(); break;
          default: return fault("control register");
        }
        setReg(r, value, width);
        return true;
      }
      case 0x30: {
        const uint32_t number = uint32_t(reg_[kCx]);
        // The value is EDX:EAX. The shift pushes out the upper half of RDX, and the mask drops
        // that of RAX.
        const uint64_t value = (reg_[kDx] << 32) | (reg_[kAx] & 0xFFFFFFFF);
        if (!cpu_.writeMsr(number, value)) return fault("WRMSR raised #GP");
        // Reported only once the write has been accepted; a refused one ends the run above.
        cpu_.observeMsrWrite(number, value);
        return true;
      }
      case 0x32: {
        uint64_t value = 0;
        if (!cpu_.readMsr(uint32_t(reg_[kCx]), value)) return fault("RDMSR raised #GP");
        setReg(kAx, value & 0xFFFFFFFF, 4);
        setReg(kDx, value >> 32, 4);
        return true;
      }
      default:
        return fault("unexpected 0F instruction");
    }
  }

  Cpu& cpu_;
  PhysicalMemory& memory_;
  StartupResult result_;
  uint64_t reg_[8] = {};
  // An offset from csBase_ outside 64-bit mode; linear() turns it into an address.
  uint64_t rip_ = 0;
  // Where the current instruction begins, prefixes included, for use in results and fault texts.
  uint64_t start_ = 0;
  uint16_t cs_ = 0;
  uint64_t csBase_ = 0;
  uint64_t dsBase_ = 0;
  // 16, 32 or 64: how code is decoded, which can lag behind CR0 until the next far jump.
  int mode_ = 16;
  bool operand66_ = false;
  bool rexW_ = false;
  bool fetchFailed_ = false;
};

}  // namespace

bool translateLinear(Cpu& cpu, uint64_t linear, uint64_t& physical) {
  if (!(cpu.cr0() & cr::kCr0Pg)) {
    // Without paging, addresses are 32 bits wide and wrap at 4 GiB.
    physical = linear & 0xFFFFFFFF;
    return true;
  }
  PhysicalMemory& memory = cpu.machine().memory();
  uint64_t table = cpu.cr3() & kAddressMask;
  // PML4, PDPT, page directory, page table: 9 bits each above the 12-bit offset.
  for (int level = 3; level >= 0; --level) {
    // Linear address 0x201000 has index 0 at levels 3 and 2, then 1 at level 1 and 1 at level 0.
    const uint64_t index = (linear >> (12 + 9 * level)) & 0x1FF;
    const auto* entries = static_cast<const uint64_t*>(memory.toKernel(table));
    if (entries == nullptr) return false;
    const uint64_t entry = entries[index];
    if (!(entry & kPresent)) return false;
    // A large page ends the walk early: 1 GiB at level 2, 2 MiB at level 1. Bit 7 has another
    // meaning in a last-level entry, so level 0 is left out. With a 2 MiB page at 0x600000, linear
    // 0x212345 gives 0x612345.
    if (level > 0 && level < 3 && (entry & kLargePage)) {
      const uint64_t span = 1ull << (12 + 9 * level);
      physical = (entry & kAddressMask & ~(span - 1)) | (linear & (span - 1));
      return true;
    }
    table = entry & kAddressMask;
  }
  physical = table | (linear & 0xFFF);
  return true;
}

StartupResult runStartupCode(Cpu& cpu, uint64_t startPage, const std::function<bool()>& initReset) {
  // A new interpreter for each start, so general registers begin at zero; what the code puts in
  // control registers and MSRs stays in cpu.
  Interpreter interpreter(cpu, startPage);
  return interpreter.run(initReset);
}

}  // namespace machine
