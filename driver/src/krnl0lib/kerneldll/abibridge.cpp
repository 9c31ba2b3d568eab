/*
 * Builds small executable stubs that put a target address in rax and jump through r11 to one of
 * two assembly bridges. Each stub stays allocated until its address is handed to _freeAbiStub,
 * which ignores 0.
 */
#include "krnl0lib/kerneldll/abibridge.h"

#include "hw/context.h"

#include <cstring>

extern "C" {
void _qxcMsToSysvBridge();
void _qxcSysvToMsBridge();
}

namespace QXC {

namespace {

constexpr size_t kStubSize = 24;

// mov rax, <target>; mov r11, <bridge>; jmp r11
uint64_t _newStub(uint64_t target, uint64_t bridge) {
  uint8_t* code = _allocCode(kStubSize);
  if (code == nullptr) return 0;
  // The instructions take 10 + 10 + 3 = 23 bytes, so the last byte stays int3.
  std::memset(code, 0xCC, kStubSize);
  code[0] = 0x48;
  code[1] = 0xB8;
  std::memcpy(code + 2, &target, 8);
  code[10] = 0x49;
  code[11] = 0xBB;
  std::memcpy(code + 12, &bridge, 8);
  code[20] = 0x41;
  code[21] = 0xFF;
  code[22] = 0xE3;
  return reinterpret_cast<uint64_t>(code);
}

}  // namespace

uint64_t _newMsAbiStub(uint64_t target) {
  return _newStub(target, reinterpret_cast<uint64_t>(&_qxcMsToSysvBridge));
}

uint64_t _newSysvStub(uint64_t target) {
  return _newStub(target, reinterpret_cast<uint64_t>(&_qxcSysvToMsBridge));
}

void _freeAbiStub(uint64_t stub) {
  if (stub != 0) _freeCode(reinterpret_cast<uint8_t*>(stub), kStubSize);
}

}  // namespace QXC
