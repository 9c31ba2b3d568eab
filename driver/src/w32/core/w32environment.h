// The environment blocks handed to kernel DLLs: one driver-side copy of the
// application's block, handed out again until SetEnvironmentVariable or the
// last release discards it.
#pragma once

#include "kptr.h"

#include <cstdint>

namespace QXC {

class W32Process;

class W32Environment : public SmartObj {
 public:
  ~W32Environment() override;

  uint64_t remoteBlock = 0;
  void* localBlock = nullptr;
  uint8_t ownsLocal = 0;
  int32_t useCount = 1;
};

namespace W32 {

// The narrow or wide block of the process, or null.
char* GetEnvironmentStrings(W32Process* process);
char16_t* GetEnvironmentStringsW(W32Process* process);
// One release of a block handed out; false for one never handed out or
// already released.
bool releaseEnvironmentStringsA(W32Process* process, const void* block);
bool releaseEnvironmentStringsW(W32Process* process, const void* block);

}  // namespace W32
}  // namespace QXC
