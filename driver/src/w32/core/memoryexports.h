// The virtual-memory functions of kernel DLLs: page-aligned areas carved
// from the process heap, and a VirtualQuery that answers for the calling
// task's own stack.
#pragma once

#include "w32/core/w32exports.h"

#include <cstddef>
#include <cstdint>

namespace QXC::W32 {

// The record VirtualQuery fills, as PE code lays it out.
struct MemoryBasicInformation {
  uint64_t baseAddress;
  uint64_t allocationBase;
  uint32_t allocationProtect;
  uint16_t partitionId;
  uint16_t reserved;
  uint64_t regionSize;
  uint32_t state;
  uint32_t protect;
  uint32_t type;
  uint32_t reserved2;
};
static_assert(sizeof(MemoryBasicInformation) == 48 && offsetof(MemoryBasicInformation, regionSize) == 24 &&
              offsetof(MemoryBasicInformation, state) == 32 && offsetof(MemoryBasicInformation, type) == 40);

// The 24 bytes in front of an area VirtualAlloc handed out.
struct PageBlockHeader {
  uint64_t heapBlock;
  uint32_t pageCount;
  uint32_t allocationType;
  uint32_t protection;
  uint32_t check;
};
static_assert(sizeof(PageBlockHeader) == 24);

class ApiCoreMemory : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-memory-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS void* VirtualAlloc(void* address, uint64_t size, uint32_t allocationType, uint32_t protection);
  static QXC_W32_MS int32_t VirtualFree(void* address, uint64_t size, uint32_t freeType);
  static QXC_W32_MS int32_t VirtualProtect(void* address, uint64_t size, uint32_t newProtection,
                                           uint32_t* oldProtection);
  static QXC_W32_MS uint64_t VirtualQuery(const void* address, MemoryBasicInformation* buffer, uint64_t length);

  // Mappings of files that the driver opened itself; a view is the kernel
  // file's own memory (mappingexports.cpp).
  static QXC_W32_MS uint64_t CreateFileMappingW(uint64_t file, void* attributes, uint32_t protection,
                                                uint32_t maximumHigh, uint32_t maximumLow, const char16_t* name);
  static QXC_W32_MS void* MapViewOfFile(uint64_t mapping, uint32_t access, uint32_t offsetHigh, uint32_t offsetLow,
                                        uint64_t bytes);
  static QXC_W32_MS int32_t UnmapViewOfFile(const void* address);
};

}  // namespace QXC::W32
