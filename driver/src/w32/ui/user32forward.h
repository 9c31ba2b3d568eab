// The forwarded calls of user32.dll's exports: the library name, and the
// check that every block a call needs could be had before it is sent.
#pragma once

#include "w32/core/w32forward.h"

#include <cstdint>
#include <initializer_list>

namespace QXC::W32 {

inline constexpr const char* kUser32Dll = "user32.dll";

inline bool _blocksValid(std::initializer_list<const RpcBuffer*> buffers) {
  for (const RpcBuffer* buffer : buffers) {
    if (!buffer->valid()) return false;
  }
  return true;
}

// user32.dll!name in the application; 0 when it was not reached.
inline uint64_t _user32(const char* name, std::initializer_list<RpcArg> arguments) {
  return _forward(kUser32Dll, name, arguments);
}

}  // namespace QXC::W32
