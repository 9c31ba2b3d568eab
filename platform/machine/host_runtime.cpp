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

bool holdsThisCode(const dl_phdr_info* info) {
  const auto own = reinterpret_cast<uintptr_t>(&noteHostRuntimeCode);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    const uintptr_t low = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD && own >= low && own < low + header.p_memsz) return true;
  }
  return false;
}

int collect(dl_phdr_info* info, size_t, void* data) {
  auto& count = *static_cast<size_t*>(data);
  // The machine's own code is the object this code is in: the main program
  // of a test, or the GenTL producer that a consumer loaded. A consumer's
  // own program then counts as host code, which no dedicated CPU runs.
  if (holdsThisCode(info)) {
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

}  // namespace machine::detail
