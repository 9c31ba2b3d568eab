// Choice of the extended-state routines, the save area, and the copy of the
// interrupt-entry templates.
#include "hw/context.h"

#include "cpl/errorreport.h"
#include "machine/code_memory.h"

#include <cstring>

extern "C" {
QXC::FpuSaveRoutine _fpuSaveRoutine = &QXC::_fpuSaveFnsave;
QXC::FpuRestoreRoutine _fpuRestoreRoutine = &QXC::_fpuRestoreFrstor;
uint32_t _fpuAreaSize = 108;
uint64_t _fpuXfeatureMask = 1;
}

namespace QXC {

FpuMethodInfo _fpuMethod(FpuMethod method, uint32_t xsaveSize) {
  switch (method) {
    case FpuMethod::Xsave:
      return {method, &_fpuSaveXsave, &_fpuRestoreXrstor, xsaveSize};
    case FpuMethod::FxsaveFast:
      return {method, &_fpuSaveFxsaveFast, &_fpuRestoreFxrstorFast, 512};
    case FpuMethod::Fxsave:
      return {method, &_fpuSaveFxsave, &_fpuRestoreFxrstor, 512};
    case FpuMethod::Fnsave:
      break;
  }
  return {FpuMethod::Fnsave, &_fpuSaveFnsave, &_fpuRestoreFrstor, 108};
}

void _setFpuMethod(const FpuMethodInfo& info, uint64_t xfeatureMask) {
  _fpuSaveRoutine = info.save;
  _fpuRestoreRoutine = info.restore;
  _fpuAreaSize = info.size;
  _fpuXfeatureMask = xfeatureMask;
}

void _allocFpuArea(FpuSave& record) {
  size_t size = _fpuAreaSize + 63;
  auto* block = static_cast<uint8_t*>(::operator new(size));
  std::memset(block, 0, size);
  record.allocation = block;
  record.area = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63));
  record.saved = 0;
}

void _freeFpuArea(FpuSave& record) {
  ::operator delete(record.allocation);
  record.allocation = nullptr;
  record.area = nullptr;
  record.saved = 0;
}

int32_t _templateLength(const uint8_t* code) {
  for (uint32_t offset = 0; offset <= kTemplateSearchLimit; ++offset) {
    uint64_t word;
    std::memcpy(&word, code + offset, sizeof word);
    if (word == kTemplateEnd) return int32_t(offset);
  }
  return -1;
}

int32_t _copyTemplate(const uint8_t* code, uint8_t* out, int32_t capacity, const TemplatePatch* patches,
                      int32_t patchCount) {
  int32_t length = _templateLength(code);
  if (length < 0 || length > capacity) {
    _reportError(0x10080000, "End label not found", "krnl0lib\\basics", 684);
    return 0;
  }
  std::memcpy(out, code, size_t(length));
  // A placeholder may sit at any byte offset (it is the immediate of a
  // MOVABS), so every offset is compared.
  for (int32_t offset = 0; offset + 8 <= length; ++offset) {
    uint64_t word;
    std::memcpy(&word, out + offset, sizeof word);
    for (int32_t i = 0; i < patchCount; ++i) {
      if (word == patches[i].placeholder) {
        std::memcpy(out + offset, &patches[i].value, sizeof word);
        offset += 7;
        break;
      }
    }
  }
  return length;
}

uint8_t* _allocCode(size_t size) { return machine::allocateCode(size); }

void _freeCode(uint8_t* code, size_t size) { machine::freeCode(code, size); }

}  // namespace QXC
