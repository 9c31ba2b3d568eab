// The machine code that takes a dedicated core from its reset state into the
// real-time kernel: the start-up page (16-bit entry, 32-bit protected mode,
// paging and long mode) and the 64-bit stage that switches to the real-time
// address space and enters the driver.
//
// Both are written at run time with the x86 code writer because they embed the
// start-up page's physical address, the boot pager's root, the boot stack and
// the entry addresses of this very boot.
#pragma once

#include <cstdint>

namespace QXC {

// A generated code block: length bytes, a heap copy of the writer's buffer
// (released with _freeCodeBlock).
struct _CodeBlock {
  uint32_t length;
  uint8_t* bytes;
};

void _freeCodeBlock(_CodeBlock& block);

// Every step of the boot runs.
constexpr int32_t kAllDebugSteps = 0x7fffffff;

// Layout of the start-up page.
constexpr uint32_t kStartupPageSize = 0x1000;
constexpr uint32_t kStartupGdt32Offset = 0x300;
constexpr uint32_t kStartupGdt64Offset = 0x400;
constexpr uint32_t kStartupCode32Offset = 0x500;
constexpr uint32_t kStartupCode64Offset = 0x700;
constexpr uint32_t kStartupStackReserve = 0x30;

// Values of the progress byte.
constexpr uint8_t kProgress16Bit = 1;
constexpr uint8_t kProgressProtected = 2;
constexpr uint8_t kProgressPaging = 5;
constexpr uint8_t kProgressGdt64 = 6;
constexpr uint8_t kProgressLongMode = 0xFF;

// Start-up code for a page at physical address page. root is the boot pager's
// top-level table (below 4 GB), stackTop the end of the boot stack and stage
// the address of the 64-bit stage's bytes; beep sounds the PC speaker once the
// core is in 64-bit mode. Steps beyond debugSteps are left out (the code halts
// there). *progressOffset receives the progress byte's offset in the page.
_CodeBlock _generateStartupCode(int32_t debugSteps, uint64_t page, uint64_t root, uint64_t stackTop,
                                uint64_t stage, bool beep, uint32_t* progressOffset);

// The 64-bit stage: loads the real-time address space root and jumps to entry.
_CodeBlock _generateLongModeStage(int32_t debugSteps, uint64_t root, uint64_t entry);

}  // namespace QXC
