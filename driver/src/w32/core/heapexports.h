// The heap handle functions of kernel DLLs over the Win32 heaps. A heap
// handle is the heap's address; it passes the validation-word test before
// every use and is never entered in the handle table.
#pragma once

#include "w32/core/w32exports.h"

#include "kptr.h"

#include <cstdint>

class W32GlobalMtHeap;

namespace QXC::W32 {

class ApiCoreHeap : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"api-ms-win-core-heap-l1-1-0.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS void* GetProcessHeap();
  static QXC_W32_MS void* HeapAlloc(void* heap, uint32_t flags, uint64_t bytes);
  static QXC_W32_MS void* HeapCreate(uint32_t options, uint64_t initialSize, uint64_t maximumSize);
  static QXC_W32_MS int32_t HeapDestroy(void* heap);
  static QXC_W32_MS int32_t HeapFree(void* heap, uint32_t flags, void* pointer);
  static QXC_W32_MS void* HeapReAlloc(void* heap, uint32_t flags, void* pointer, uint64_t bytes);
  static QXC_W32_MS uint64_t HeapSize(void* heap, uint32_t flags, const void* pointer);
};

// The heap that handle names, held for the call; null when it names none.
_Ptr<W32GlobalMtHeap> _heapOfHandle(void* handle);

}  // namespace QXC::W32
