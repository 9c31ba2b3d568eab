#include "machine/host_runtime.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <link.h>
#include <mutex>

namespace machine::detail {

namespace {

struct CodeRange {
  uintptr_t low, high;
};

// Far more code segments than a test program loads; a process with more
// keeps the first ones (the C library and loader come first).
constexpr size_t kMaxRanges = 256;
CodeRange gRanges[kMaxRanges];
std::atomic<size_t> gRangeCount{0};

int collect(dl_phdr_info* info, size_t, void* data) {
  auto& count = *static_cast<size_t*>(data);
  // The first object is the main program: the machine's own code.
  const bool mainProgram = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
  if (mainProgram) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum && count < kMaxRanges; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && (header.p_flags & PF_X)) {
      uintptr_t low = info->dlpi_addr + header.p_vaddr;
      gRanges[count++] = CodeRange{low, low + header.p_memsz};
    }
  }
  return 0;
}

}  // namespace

void noteHostRuntimeCode() {
  static std::once_flag once;
  std::call_once(once, [] {
    size_t count = 0;
    dl_iterate_phdr(collect, &count);
    std::sort(gRanges, gRanges + count,
              [](const CodeRange& a, const CodeRange& b) { return a.low < b.low; });
    gRangeCount.store(count, std::memory_order_release);
  });
}

bool inHostRuntimeCode(uintptr_t address) {
  const size_t count = gRangeCount.load(std::memory_order_acquire);
  const CodeRange* begin = gRanges;
  const CodeRange* above = std::upper_bound(
      begin, begin + count, address, [](uintptr_t value, const CodeRange& r) { return value < r.low; });
  return above != begin && address < (above - 1)->high;
}

#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread)) bool inHostRuntimeCodeUninstrumented(uintptr_t address) {
  size_t low = 0;
  size_t high = __atomic_load_n(reinterpret_cast<size_t*>(&gRangeCount), __ATOMIC_ACQUIRE);
  while (low < high) {  // the first range that starts above address
    const size_t middle = low + (high - low) / 2;
    if (address < gRanges[middle].low) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low > 0 && address < gRanges[low - 1].high;
}
#endif

}  // namespace machine::detail
