// Creation flags that the interface's functions share: where a block or an
// event runs (kernel tasks, Windows threads of an application) and how a
// block of memory is made.
#pragma once

#include <cstdint>

namespace QXC {

constexpr uint32_t QXF_KERNEL_EXEC = 0x00000004;
constexpr uint32_t QXF_USER_EXEC = 0x00000080;
// Run a kernel-DLL function or entry point at real-time task level.
constexpr uint32_t QXF_TASK_EXEC = 0x00000100;
// Call a kernel-DLL function with pArgs alone.
constexpr uint32_t QXF_NO_CONTEXT = 0x00008000;
constexpr uint32_t QXF_CONTIGUOUS = 0x00010000;
constexpr uint32_t QXF_READ_ONLY = 0x00040000;
constexpr uint32_t QXF_ALTERNATIVE = 0x00200000;
constexpr uint32_t QXF_NO_CHECK = 0x40000000;

// Pipes. 0x00008000 and 0x00200000 mean what the function that reads them says.
constexpr uint32_t QXF_MESSAGE_PIPE = 0x00001000;
constexpr uint32_t QXF_SIGNAL_ON_GET = 0x00002000;
constexpr uint32_t QXF_SIGNAL_ON_PUT = 0x00004000;
constexpr uint32_t QXF_OVERWRITE = 0x00008000;
constexpr uint32_t QXF_PEEK = 0x00200000;
constexpr uint32_t QXF_LOCK_FREE_PIPE = 0x00400000;

}  // namespace QXC
