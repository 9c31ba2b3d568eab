// kernel32.dll's own exports over the Win32 process state.
#include "w32/core/kernel32process.h"

#include "hw/debuglog.h"
#include "w32/core/coresets.h"
#include "w32/core/synchexports.h"
#include "w32/core/w32process.h"

#include <cstring>

namespace QXC::W32 {

namespace {

// The pseudo handle of the current process.
constexpr uint64_t kCurrentProcess = ~uint64_t(0);

}  // namespace

// A name is kept for OpenSemaphore; creating under a name that exists still
// gives a new semaphore. The task semaphore starts at the smaller of the two
// counts.
uint64_t Kernel32Process::CreateSemaphoreA(void*, int32_t initial, int32_t maximum, const char* name) {
  return _createSemaphore(initial, maximum, name != nullptr ? _string<char>(name) : _string<char>());
}

uint64_t Kernel32Process::CreateSemaphoreW(void*, int32_t initial, int32_t maximum, const char16_t* name) {
  return _createSemaphore(initial, maximum, _objectName(name));
}

uint64_t Kernel32Process::OpenSemaphoreA(uint32_t, int32_t, const char* name) {
  return name != nullptr ? _openSemaphore(_string<char>(name)) : 0;
}

void Kernel32Process::GetNativeSystemInfo(uint8_t* info) { ApiCoreSysinfoV110::GetSystemInfo(info); }

void Kernel32Process::GetStartupInfoA(uint8_t* info) {
  if (info == nullptr) return;
  W32Process* process = W32Process::current();
  if (process == nullptr) {
    std::memset(info, 0, sizeof(W32StartupInfo));
    return;
  }
  std::memcpy(info, &process->startupInfoA, sizeof(W32StartupInfo));
}

int32_t Kernel32Process::GetProcessAffinityMask(uint64_t process, uint64_t* processMask, uint64_t* systemMask) {
  W32Process* state = process == kCurrentProcess ? W32Process::current() : nullptr;
  if (state == nullptr) {
    _logWarning("W32::ApiKernel32::GetProcessAffinityMask; not implemented for non-pseudo hProcess, return FALSE");
    return 0;
  }
  if (processMask != nullptr) *processMask = state->processAffinityMask;
  if (systemMask != nullptr) *systemMask = state->systemAffinityMask;
  return 1;
}

}  // namespace QXC::W32
