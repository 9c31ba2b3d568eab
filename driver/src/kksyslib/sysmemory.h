// Memory that applications see: physical ranges (device registers, camera
// buffers) mapped into the calling application through the physical-memory
// section, and driver memory visible both in system space and in the
// application. Both run in the application's process at Windows level; a
// real-time task has them run on its process's action thread and waits.
//
// Also two small system basics: the cached system-information record and the
// lookup of a Windows driver object by name.
#pragma once

#include "kclosure.h"
#include "hw/processcontext.h"
#include "nt/io.h"
#include "nt/types.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

// Built on first use, kept until _releaseSystemInfo.
struct SystemInfo {
  uint32_t pageSize;  // always 4096
  uint64_t lowestApplicationAddress;
  uint64_t highestApplicationAddress;  // 0 when Windows did not say
  uint32_t activeProcessorCount;       // over all processor groups
  uint64_t activeProcessorMask;
  uint32_t processorSignature;  // CPUID leaf 1 EAX & 0x0FFF3FFF
};
static_assert(offsetof(SystemInfo, lowestApplicationAddress) == 8);
static_assert(offsetof(SystemInfo, highestApplicationAddress) == 16);
static_assert(offsetof(SystemInfo, activeProcessorCount) == 24);
static_assert(offsetof(SystemInfo, activeProcessorMask) == 32);
static_assert(offsetof(SystemInfo, processorSignature) == 40);
static_assert(sizeof(SystemInfo) == 48);

// Bytes in front of a mapped block's system address: {the block, its MDL}.
constexpr uint32_t kMappedBlockHeader = 16;

// Maps [physical, physical + size) into the current application; the
// application address keeps the physical address's offset in its page.
int32_t _mapIntoApp(PHYSICAL_ADDRESS physical, uint32_t size, void** applicationAddress, bool cached);
// Removes a view that _mapIntoApp made.
int32_t _unmapFromApp(void* applicationAddress);
// size bytes of driver memory, seen at systemAddress by the driver (and in
// the real-time address space) and at applicationAddress by the current
// application. False for a null out pointer, size 0 or no memory.
bool _allocMappedMem(void** applicationAddress, void** systemAddress, uint32_t size);
// Removes the application's view, then frees the block. Null does nothing.
void _freeMappedMem(void* systemAddress);

// Null only when there was no memory for the record.
const SystemInfo* _getSystemInfo();
// Frees the record (at driver unload); the next _getSystemInfo builds it anew.
void _releaseSystemInfo();

// A referenced driver object, by its name in the object namespace
// ("\Driver\..."). The caller dereferences it.
int32_t _referenceDriverByName(const char* name, DRIVER_OBJECT** driverObject);

}  // namespace QXC
