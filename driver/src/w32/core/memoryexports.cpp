/*
 * Serves page-aligned memory from the process heap and describes the calling task's stack to
 * kernel DLLs. VirtualAlloc takes a larger heap block, picks a page boundary inside it and puts a
 * PageBlockHeader directly below; VirtualFree relies on that header to get back to the heap block.
 * VirtualQuery uses none of this and knows only the current real-time task's stack.
 */
#include "w32/core/memoryexports.h"

#include "w32/core/libraryloader.h"
#include "w32/core/w32heap.h"

#include "hw/debuglog.h"
#include "kernel/task.h"

#include <cstring>

namespace QXC::W32 {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemReserve = 0x2000;
constexpr uint32_t kMemRelease = 0x8000;
constexpr uint32_t kMemPrivate = 0x20000;
constexpr uint32_t kPageReadOnly = 2;
constexpr uint32_t kPageReadWrite = 4;
constexpr uint32_t kErrorInvalidAddress = 487;
constexpr uint32_t kCheckConstant = 0x9A6E'B10Cu;

// Covers every field that VirtualAlloc sets before it, with the low 32 bits of the heap address. A
// new header field has to be added here to be covered.
uint32_t _checkWord(const PageBlockHeader& header) {
  return uint32_t(header.heapBlock) ^ header.pageCount ^ header.allocationType ^ header.protection ^ kCheckConstant;
}

W32GlobalMtHeap* _processHeap() {
  W32ProcessHeaps* process = W32ProcessHeaps::current();
  return process != nullptr ? W32GlobalMtHeap::processHeap(*process) : nullptr;
}

}  // namespace

QXC_W32_MS void* ApiCoreMemory::VirtualAlloc(void* address, uint64_t size, uint32_t allocationType,
                                              uint32_t protection) {
  if (address != nullptr) {
    _logWarning("W32::ApiCoreMemory::VirtualAlloc; non-null address not supported, returning failure");
    _setLastError(kErrorInvalidAddress);
    return nullptr;
  }
  if (allocationType != kMemCommit && allocationType != (kMemCommit | kMemReserve)) {
    _logWarning("W32::ApiCoreMemory::VirtualAlloc; unsupported allocation type 0x%X, returning failure",
                allocationType);
    return nullptr;
  }
  W32GlobalMtHeap* heap = _processHeap();
  // Room for the alignment, the header and the area, as one 32-bit request.
  const uint64_t request = size + kPage - 1 + sizeof(PageBlockHeader);
  // The size is tested on its own because the sum can wrap: a size near 2^64 would give a small
  // request. The second test keeps the request within the cast to int32_t.
  if (heap == nullptr || size > uint64_t(kW32LargestRequest) || request > uint64_t(kW32LargestRequest)) {
    return nullptr;
  }
  void* block = heap->alloc(int32_t(request));
  if (block == nullptr) return nullptr;
  const uint64_t start = reinterpret_cast<uint64_t>(block);
  // Rounds up after leaving room for the header: a block at 0x12345010 gives the area 0x12346000,
  // with the header ending right below it.
  const uint64_t area = (start + sizeof(PageBlockHeader) + kPage - 1) & ~(kPage - 1);
  const uint64_t end = start + heap->size(block);
  auto* header = reinterpret_cast<PageBlockHeader*>(area - sizeof(PageBlockHeader));
  header->heapBlock = start;
  header->pageCount = uint32_t((end - area) / kPage);
  header->allocationType = allocationType;
  header->protection = protection;
  // Must come last, as it is computed from the fields above.
  header->check = _checkWord(*header);
  // Whole pages are cleared; a tail shorter than a page is the caller's size.
  const uint64_t cleared = header->pageCount * kPage > size ? header->pageCount * kPage : size;
  // The cap at the block's end keeps the clearing inside the heap block. For size 5000 with one
  // whole page, 5000 bytes are cleared, not 4096.
  std::memset(reinterpret_cast<void*>(area), 0, size_t(cleared < end - area ? cleared : end - area));
  return reinterpret_cast<void*>(area);
}

QXC_W32_MS int32_t ApiCoreMemory::VirtualFree(void* address, uint64_t, uint32_t freeType) {
  const uint64_t area = reinterpret_cast<uint64_t>(address);
  // Alignment is tested before the header is read; the size argument is ignored, and the area is
  // released as a whole.
  if (freeType != kMemRelease || area == 0 || (area & (kPage - 1)) != 0) return 0;
  const auto* header = reinterpret_cast<const PageBlockHeader*>(area - sizeof(PageBlockHeader));
  if (header->check != _checkWord(*header)) return 0;
  W32GlobalMtHeap* heap = _processHeap();
  return heap != nullptr && heap->free(reinterpret_cast<void*>(header->heapBlock)) ? 1 : 0;
}

QXC_W32_MS int32_t ApiCoreMemory::VirtualProtect(void*, uint64_t size, uint32_t newProtection,
                                                 uint32_t* oldProtection) {
  if (!(size == 1 && newProtection == kPageReadOnly && oldProtection != nullptr)) {
    _logWarning("W32::ApiCoreMemory::VirtualProtect; unsupported parameters, returning TRUE");
  }
  return 1;
}

QXC_W32_MS uint64_t ApiCoreMemory::VirtualQuery(const void* address, MemoryBasicInformation* buffer,
                                                uint64_t length) {
  auto* task = dynamic_cast<RealTimeTask*>(Task::current());
  if (task == nullptr || buffer == nullptr || length < sizeof(MemoryBasicInformation)) return 0;
  const uint64_t at = reinterpret_cast<uint64_t>(address);
  const uint64_t lowest = task->stackLimit, end = task->stackTop;
  // The stack's top is exclusive; an address outside the stack gives 0, as does a task that is not
  // a RealTimeTask.
  if (at < lowest || at >= end) return 0;
  const uint64_t base = at & ~(kPage - 1);
  buffer->baseAddress = base;
  buffer->allocationBase = lowest & ~(kPage - 1);
  buffer->allocationProtect = kPageReadWrite;
  // Runs from the address's page to the stack's end: with lowest 0x10000, a stack of 0x4000 bytes
  // and address 0x12345, the base is 0x12000 and the region 0x2000.
  buffer->regionSize = (lowest + uint64_t(task->stackSize()) - base + kPage - 1) & ~(kPage - 1);
  buffer->state = kMemCommit;
  buffer->protect = kPageReadWrite;
  buffer->type = kMemPrivate;
  return sizeof(MemoryBasicInformation);
}

}  // namespace QXC::W32
