// Emulation of the privileged instructions that generated and template code
// may contain. At user level each of them raises #GP, which arrives here as
// SIGSEGV; the instruction is decoded at rip, carried out on the CPU's
// register file and stepped over.
#include "machine/cpu.h"
#include "machine/machine.h"
#include "machine/thread_state.h"

#include <cstring>

namespace machine::detail {

namespace {

constexpr int kGprIndex[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP,
                               REG_RSI, REG_RDI, REG_R8,  REG_R9,  REG_R10, REG_R11,
                               REG_R12, REG_R13, REG_R14, REG_R15};

struct Decoder {
  const uint8_t* code;
  size_t length = 0;
  uint8_t rex = 0;
  bool operandSize16 = false;

  uint8_t next() { return code[length++]; }
  bool rexW() const { return rex & 8; }
  bool rexR() const { return rex & 4; }
  bool rexX() const { return rex & 2; }
  bool rexB() const { return rex & 1; }
};

// Reads guest memory without risking an unhandled fault inside the fault
// handler (which takes signals again: a fault here goes to the copy's fixup).
bool readMemory(uint64_t address, void* out, size_t size) {
  return copyGuarded(out, reinterpret_cast<const void*>(address), size);
}

// Effective address of a ModRM memory operand (mod != 3). RIP-relative
// displacements count from the end of the instruction, which for the
// instructions decoded here is the end of the displacement.
uint64_t effectiveAddress(Decoder& d, const greg_t* g, uint8_t modrm) {
  const uint8_t mod = modrm >> 6;
  uint8_t rm = modrm & 7;
  uint64_t address = 0;
  bool ripRelative = false;
  if (rm == 4) {
    uint8_t sib = d.next();
    uint8_t scale = sib >> 6;
    uint8_t index = ((sib >> 3) & 7) | (d.rexX() ? 8 : 0);
    uint8_t base = (sib & 7) | (d.rexB() ? 8 : 0);
    if (index != 4) {
      address += static_cast<uint64_t>(g[kGprIndex[index]]) << scale;
    }
    if ((sib & 7) == 5 && mod == 0) {
      int32_t disp;
      std::memcpy(&disp, d.code + d.length, 4);
      d.length += 4;
      return address + static_cast<int64_t>(disp);
    }
    address += g[kGprIndex[base]];
  } else if (rm == 5 && mod == 0) {
    ripRelative = true;
  } else {
    address = g[kGprIndex[rm | (d.rexB() ? 8 : 0)]];
  }
  if (mod == 1) {
    address += static_cast<int64_t>(static_cast<int8_t>(d.next()));
  } else if (mod == 2 || ripRelative) {
    int32_t disp;
    std::memcpy(&disp, d.code + d.length, 4);
    d.length += 4;
    address += static_cast<int64_t>(disp);
  }
  if (ripRelative) {
    address += g[REG_RIP] + d.length;
  }
  return address;
}

void setGeneralProtection(ProcessorException& e) {
  e = ProcessorException{};
  e.vector = 13;
  e.hasErrorCode = true;
}

void setInvalidOpcode(ProcessorException& e) {
  e = ProcessorException{};
  e.vector = 6;
}

void setPageFault(ProcessorException& e, uint64_t address) {
  e = ProcessorException{};
  e.vector = 14;
  e.hasErrorCode = true;
  e.errorCode = 0;  // read of a not-present page
  e.address = address;
}

void writePartial(greg_t* g, int reg, unsigned width, uint32_t value) {
  uint64_t old = g[reg];
  if (width == 4) {
    g[reg] = value;  // a 32-bit write clears the upper half
  } else if (width == 2) {
    g[reg] = (old & ~0xFFFFull) | (value & 0xFFFF);
  } else {
    g[reg] = (old & ~0xFFull) | (value & 0xFF);
  }
}

}  // namespace

Emulation emulatePrivileged(ThreadState& ts, ucontext_t* context, ProcessorException& raised) {
  greg_t* g = context->uc_mcontext.gregs;
  Cpu& cpu = *ts.cpu;
  Decoder d{reinterpret_cast<const uint8_t*>(g[REG_RIP])};
  uint8_t op;
  for (;;) {
    if (d.length >= 14) {
      return Emulation::NotPrivileged;
    }
    op = d.next();
    if (op == 0x66) {
      d.operandSize16 = true;
    } else if (op == 0x2E || op == 0x3E || op == 0x26 || op == 0x36) {
      // segment overrides without meaning in 64-bit mode
    } else if (op >= 0x40 && op <= 0x4F) {
      d.rex = op;
      op = d.next();
      break;
    } else {
      break;
    }
  }

  auto done = [&] {
    g[REG_RIP] += d.length;
    return Emulation::Done;
  };
  auto portWidth = [&](uint8_t opcode) -> unsigned {
    return (opcode & 1) ? (d.operandSize16 ? 2 : 4) : 1;
  };
  PortBus& ports = cpu.machine().ports();

  switch (op) {
    case 0xFA:  // CLI
      ts.interruptFlag = false;
      return done();
    case 0xFB:  // STI
      ts.interruptFlag = true;
      return done();
    case 0xF4:  // HLT: wait for the next interrupt, delivered after the HLT
      g[REG_RIP] += d.length;
      haltThread(ts, context);
      return Emulation::Done;
    case 0xE4:
    case 0xE5: {  // IN AL/eAX, imm8
      uint16_t port = d.next();
      unsigned width = portWidth(op);
      writePartial(g, REG_RAX, width, ports.read(port, width));
      return done();
    }
    case 0xEC:
    case 0xED: {  // IN AL/eAX, DX
      unsigned width = portWidth(op);
      writePartial(g, REG_RAX, width, ports.read(static_cast<uint16_t>(g[REG_RDX]), width));
      return done();
    }
    case 0xE6:
    case 0xE7: {  // OUT imm8, AL/eAX
      uint16_t port = d.next();
      ports.write(port, portWidth(op), static_cast<uint32_t>(g[REG_RAX]));
      return done();
    }
    case 0xEE:
    case 0xEF:  // OUT DX, AL/eAX
      ports.write(static_cast<uint16_t>(g[REG_RDX]), portWidth(op),
                  static_cast<uint32_t>(g[REG_RAX]));
      return done();
    case 0x0F:
      break;
    default:
      return Emulation::NotPrivileged;
  }

  const uint8_t op2 = d.next();
  switch (op2) {
    case 0x30: {  // WRMSR
      uint64_t value = (static_cast<uint64_t>(g[REG_RDX]) << 32) | static_cast<uint32_t>(g[REG_RAX]);
      if (!threadWriteMsr(ts, static_cast<uint32_t>(g[REG_RCX]), value)) {
        setGeneralProtection(raised);
        return Emulation::Raised;
      }
      return done();
    }
    case 0x32: {  // RDMSR
      uint64_t value;
      if (!threadReadMsr(ts, static_cast<uint32_t>(g[REG_RCX]), value)) {
        setGeneralProtection(raised);
        return Emulation::Raised;
      }
      g[REG_RAX] = static_cast<uint32_t>(value);
      g[REG_RDX] = value >> 32;
      return done();
    }
    case 0x20:
    case 0x22: {  // MOV r64, CRn / MOV CRn, r64 (the mod bits are ignored)
      uint8_t modrm = d.next();
      unsigned crNumber = ((modrm >> 3) & 7) | (d.rexR() ? 8 : 0);
      int reg = kGprIndex[(modrm & 7) | (d.rexB() ? 8 : 0)];
      if (op2 == 0x20) {
        uint64_t value;
        switch (crNumber) {
          case 0: value = cpu.cr0(); break;
          case 2: value = cpu.cr2(); break;
          case 3: value = cpu.cr3(); break;
          case 4: value = cpu.cr4(); break;
          case 8: value = threadReadCr8(ts); break;
          default: setInvalidOpcode(raised); return Emulation::Raised;
        }
        g[reg] = value;
        return done();
      }
      uint64_t value = g[reg];
      bool ok = true;
      switch (crNumber) {
        case 0: ok = cpu.setCr0(value); break;
        case 2: cpu.setCr2(value); break;
        case 3: cpu.setCr3(value); break;
        case 4: ok = cpu.setCr4(value); break;
        case 8: ok = threadWriteCr8(ts, value); break;
        default: setInvalidOpcode(raised); return Emulation::Raised;
      }
      if (!ok) {
        setGeneralProtection(raised);
        return Emulation::Raised;
      }
      return done();
    }
    case 0x01: {  // group 7: LGDT /2, LIDT /3 with a memory operand
      uint8_t modrm = d.next();
      uint8_t sub = (modrm >> 3) & 7;
      if ((modrm >> 6) == 3 || (sub != 2 && sub != 3)) {
        return Emulation::NotPrivileged;
      }
      uint64_t address = effectiveAddress(d, g, modrm);
      DescriptorTableRegister value;
      if (!readMemory(address, &value, sizeof(value))) {
        setPageFault(raised, address);
        return Emulation::Raised;
      }
      if (sub == 2) {
        cpu.setGdtr(value);
      } else {
        cpu.setIdtr(value);
      }
      return done();
    }
    case 0x00: {  // group 6: LTR /3
      uint8_t modrm = d.next();
      if (((modrm >> 3) & 7) != 3) {
        return Emulation::NotPrivileged;
      }
      uint16_t selector;
      if ((modrm >> 6) == 3) {
        selector = static_cast<uint16_t>(g[kGprIndex[(modrm & 7) | (d.rexB() ? 8 : 0)]]);
      } else {
        uint64_t address = effectiveAddress(d, g, modrm);
        if (!readMemory(address, &selector, sizeof(selector))) {
          setPageFault(raised, address);
          return Emulation::Raised;
        }
      }
      if ((selector & ~3) == 0) {
        setGeneralProtection(raised);  // a null selector
        return Emulation::Raised;
      }
      cpu.setTr(selector);
      return done();
    }
    default:
      return Emulation::NotPrivileged;
  }
}

}  // namespace machine::detail
