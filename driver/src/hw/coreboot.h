// The boot of dedicated cores: the start-up page and boot pager of one boot,
// the INIT/start-up IPI sequence and the wait for the core, the core's own
// initialisation (descriptor tables, task-state segment, memory types, control
// registers, execution context, local APIC) and the shut-down of a core.
//
// What runs on a core once it is up
// ----------------------------------
// A booted core ends its initialisation with interrupts enabled and calls
// _dedicatedCpuReady(cpu). Until the real-time dispatcher installs its own
// routine there, the core idles in HLT and only runs what interrupts and
// inter-processor calls bring. The routine runs on the core at execution level
// 5 with the processor's execution context and must never return. Once the
// core's alive flag drops to 0 (a shut-down, made through an inter-processor
// call that returns), it calls _haltCore().
#pragma once

#include "hw/startup.h"

#include <cstdint>

namespace QXC {

class Amd64Pager;
class DedicatedCpu;

// The memory-type registers and time-stamp counter of the booting processor,
// copied onto each new core.
struct _MemoryTypeSnapshot {
  int32_t variableCount;    // MSRs 0x200 upwards that hold values (2 per range)
  uint64_t variable[20];    // 10 base/mask pairs
  uint8_t fixedPresent;
  uint64_t fixed[11];       // 0x250, 0x258, 0x259, 0x268 to 0x26F
  uint64_t defaultType;     // IA32_MTRR_DEF_TYPE
  uint64_t pat;             // IA32_PAT, when the processor has PAT
  uint64_t tsc;
};

// Process-wide values of the boot: one boot at a time.
extern DedicatedCpu* volatile _bootCpu;
extern int32_t _debugSteps;
extern _MemoryTypeSnapshot _memoryTypes;

// What a booted core runs once initialised (see above). Never null.
extern void (*_dedicatedCpuReady)(DedicatedCpu* cpu);
// The default: halts until alive drops, then stops the core.
void _dedicatedCpuIdle(DedicatedCpu* cpu);
// Interrupts off and HLT for good.
[[noreturn]] void _haltCore();

// The processor's local real-time timer and the time-stamp clock's offset
// measurement belong to the real-time timer queue and the clocks; the boot
// calls them through these (null: nothing to do). Each returns 0 or a code.
struct _LocalTimerCalls {
  int32_t (*activate)(int32_t cpuIndex);
  int32_t (*wake)(int32_t cpuIndex);
  void (*probe)(int32_t cpuIndex, bool on);
};
extern _LocalTimerCalls _localTimerCalls;
extern void (*_measureTscOffsets)();

// "DebugSteps" of module "Dedicated": REG_DWORD its value, another type 0,
// missing kAllDebugSteps.
int32_t _readDebugSteps();

// The start-up page of one boot with its boot pager and code blocks.
struct _StartupImage {
  Amd64Pager* pager = nullptr;   // maps the 64-bit stage and the page
  void* block = nullptr;         // contiguous allocation below 1 MB
  uint8_t* page = nullptr;       // the 4096-byte-aligned page inside it
  uint64_t physical = 0;
  uint8_t* saved = nullptr;      // the borrowed page's own bytes
  _CodeBlock stage{0, nullptr};
  _CodeBlock code{0, nullptr};
  uint32_t progressOffset = 0;

  uint8_t progress() const { return page[progressOffset]; }
};

// Boot steps 4, 6, 7 and 9: the boot pager with the 64-bit stage, the page
// below 1 MB (or the borrowed page at 0x1000) and the start-up code in it.
// 0 or QXERROR_NO_MEMORY "Failed to map startup memory".
int32_t _buildStartupImage(_StartupImage& image, int32_t debugSteps, uint64_t realTimeRoot, uint64_t entry,
                           uint64_t stackTop, bool beep);
// Puts a borrowed page back and frees everything of the image.
void _releaseStartupImage(_StartupImage& image);

bool _prepareDedicatedCpu(DedicatedCpu* cpu);
int32_t _bootDedicatedCpu(DedicatedCpu* cpu);
DedicatedCpu* _takeBootCpu();
[[noreturn]] void _dedicatedCpuEntry();
void _initDedicatedCpu(DedicatedCpu* cpu);

}  // namespace QXC
