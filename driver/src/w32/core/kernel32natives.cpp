// kernel32.dll's own exports without Win32 process or thread state.
#include "w32/core/kernel32natives.h"

#include "hw/cpus.h"
#include "kernel/task.h"
#include "kernel/taskdispatcher.h"

namespace QXC::W32 {

namespace {

// Processors per group.
constexpr int32_t kGroupSize = 64;

// The number of the processor that runs the calling task; 0 outside one.
int32_t _currentProcessorNumber() {
  auto* task = dynamic_cast<RealTimeTask*>(Task::current());
  Cpu* cpu = task != nullptr && task->dispatcher != nullptr ? task->dispatcher->getCpu() : nullptr;
  return cpu != nullptr ? cpu->number : 0;
}

// The default copied as the profile functions answer: at most size - 1
// characters, the rest of the buffer zero; the length copied.
template <typename Char>
uint32_t _copyDefault(const Char* value, Char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  uint32_t length = 0;
  if (value != nullptr) {
    while (length + 1 < size && value[length] != 0) {
      buffer[length] = value[length];
      ++length;
    }
  }
  for (uint32_t i = length; i < size; ++i) buffer[i] = 0;
  return length;
}

}  // namespace

uint32_t Kernel32Natives::GetCurrentProcessorNumber() { return uint32_t(_currentProcessorNumber() % kGroupSize); }

void Kernel32Natives::GetCurrentProcessorNumberEx(ProcessorNumber* number) {
  if (number == nullptr) return;
  const int32_t processor = _currentProcessorNumber();
  number->Group = uint16_t(processor / kGroupSize);
  number->Number = uint8_t(processor % kGroupSize);
}

int32_t Kernel32Natives::GetNumaHighestNodeNumber(uint32_t* node) {
  if (node != nullptr) *node = 0;
  return 1;
}

uint32_t Kernel32Natives::GetCurrentPackageId(uint32_t*, uint8_t*) { return kNoPackage; }

uint32_t Kernel32Natives::GetPrivateProfileIntA(const char*, const char*, int32_t value, const char*) {
  return uint32_t(value);
}

uint32_t Kernel32Natives::GetPrivateProfileStringA(const char*, const char*, const char* value, char* buffer,
                                                   uint32_t size, const char*) {
  return _copyDefault(value, buffer, size);
}

uint32_t Kernel32Natives::GetPrivateProfileStringW(const char16_t*, const char16_t*, const char16_t* value,
                                                   char16_t* buffer, uint32_t size, const char16_t*) {
  return _copyDefault(value, buffer, size);
}

}  // namespace QXC::W32
