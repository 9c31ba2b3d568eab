// The interlocked and singly-linked-list exports of kernel DLLs. They touch
// only the memory they are given, with locked instructions, and so run at
// any execution level without a Win32 thread record.
#pragma once

#include "w32/core/w32exports.h"

#include <cstddef>
#include <cstdint>

namespace QXC::W32 {

// The 16-byte SList header as PE code lays it out; the whole header is one
// 16-byte compare-exchange, so it must be 16-byte aligned.
struct alignas(16) SListHeader {
  uint64_t first;     // the first entry, 0 when empty
  uint32_t sequence;  // grows on every change, so a popped and re-pushed top compares unequal
  uint32_t depth;
};
static_assert(sizeof(SListHeader) == 16 && offsetof(SListHeader, sequence) == 8 &&
              offsetof(SListHeader, depth) == 12);

// An entry is caller memory whose first 8 bytes link to the next entry.
struct SListEntry {
  SListEntry* next;
};

class ApiCoreInterlocked : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-interlocked-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS void InitializeSListHead(SListHeader* header);
  static QXC_W32_MS int32_t InterlockedCompareExchange(volatile int32_t* target, int32_t exchange,
                                                       int32_t comparand);
  static QXC_W32_MS int32_t InterlockedDecrement(volatile int32_t* target);
  static QXC_W32_MS int32_t InterlockedExchange(volatile int32_t* target, int32_t value);
  static QXC_W32_MS int32_t InterlockedExchangeAdd(volatile int32_t* target, int32_t addend);
  static QXC_W32_MS SListEntry* InterlockedFlushSList(SListHeader* header);
  static QXC_W32_MS int32_t InterlockedIncrement(volatile int32_t* target);
  static QXC_W32_MS SListEntry* InterlockedPopEntrySList(SListHeader* header);
  static QXC_W32_MS SListEntry* InterlockedPushEntrySList(SListHeader* header, SListEntry* entry);
  static QXC_W32_MS uint16_t QueryDepthSList(SListHeader* header);
};

}  // namespace QXC::W32
