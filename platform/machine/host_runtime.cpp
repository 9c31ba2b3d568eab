#include "machine/host_runtime.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Defined by a sanitizer runtime when one is linked (statically into the main
// program by clang's fuzzing builds, as a shared object by gcc's).
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace machine::detail {

namespace {

struct CodeRange {
  uintptr_t low, high;
};

// Far more code segments than a test program loads, and room for the runs of
// a runtime linked into the main program; a process with more keeps the
// first ones (the C library and loader come first).
constexpr size_t kMaxRanges = 4096;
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

// The runtime's own function names when it is linked into the main program:
// the sanitizers and libFuzzer, their interceptors, and the allocation
// functions they replace.
bool runtimeFunction(const char* name) {
  static const char* const kPrefixes[] = {
      "__asan", "__lsan", "__ubsan", "__sanitizer", "__interceptor_", "___interceptor_", "__interception",
      "__sancov", "_ZN6__asan", "_ZN6__lsan", "_ZN7__ubsan", "_ZN11__sanitizer", "_ZN14__interception",
      "_ZN6fuzzer", "_ZNK6fuzzer", "_ZNK11__sanitizer", "_ZNK6__asan", "_ZNK7__ubsan", "_Znw", "_Zna", "_Zdl",
      "_Zda"};
  static const char* const kNames[] = {"malloc", "free", "calloc", "realloc", "memalign", "posix_memalign",
                                       "aligned_alloc", "valloc", "pvalloc", "reallocarray", "cfree"};
  for (const char* prefix : kPrefixes) {
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  for (const char* whole : kNames) {
    if (std::strcmp(name, whole) == 0) return true;
  }
  return false;
}

// The runtimes' source files, by the names their objects carry.
bool runtimeSourceFile(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  static const char* const kPrefixes[] = {"asan_", "lsan_", "ubsan_", "sanitizer_", "interception_", "Fuzzer"};
  for (const char* prefix : kPrefixes) {
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

// Adds, as ranges, the runs of runtime functions in the main program's symbol
// table (the functions of one runtime object file lie next to each other).
void collectStaticRuntime(size_t& count) {
  dl_phdr_info main{};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<dl_phdr_info*>(out) = *info;
        return 1;  // the first object is the main program
      },
      &main);
  const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  void* map = fstat(fd, &st) == 0 ? mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  close(fd);
  if (map == MAP_FAILED) return;
  const auto* bytes = static_cast<const uint8_t*>(map);
  const size_t size = size_t(st.st_size);
  const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(bytes);
  struct Function {
    uintptr_t low, high;
    bool runtime;
  };
  std::vector<Function> functions;
  const bool sane = size >= sizeof(ElfW(Ehdr)) && std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 &&
                    header->e_shentsize == sizeof(ElfW(Shdr)) &&
                    header->e_shoff <= size && size_t(header->e_shnum) * sizeof(ElfW(Shdr)) <= size - header->e_shoff;
  if (sane) {
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(bytes + header->e_shoff);
    for (size_t i = 0; i < header->e_shnum; ++i) {
      const ElfW(Shdr)& table = sections[i];
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
      const ElfW(Shdr)& names = sections[table.sh_link];
      if (table.sh_offset > size || table.sh_size > size - table.sh_offset || names.sh_offset > size ||
          names.sh_size > size - names.sh_offset || names.sh_size == 0)
        continue;
      const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(bytes + table.sh_offset);
      const char* text = reinterpret_cast<const char*>(bytes + names.sh_offset);
      // Local symbols follow the file symbol of their source file.
      bool runtimeFile = false;
      for (size_t k = 0; k < table.sh_size / sizeof(ElfW(Sym)); ++k) {
        const ElfW(Sym)& symbol = symbols[k];
        if (ELF64_ST_TYPE(symbol.st_info) == STT_FILE && symbol.st_name < names.sh_size &&
            std::memchr(text + symbol.st_name, 0, names.sh_size - symbol.st_name) != nullptr) {
          runtimeFile = runtimeSourceFile(text + symbol.st_name);
          continue;
        }
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 || symbol.st_name >= names.sh_size)
          continue;
        if (std::memchr(text + symbol.st_name, 0, names.sh_size - symbol.st_name) == nullptr) continue;
        const uintptr_t low = main.dlpi_addr + symbol.st_value;
        const bool local = ELF64_ST_BIND(symbol.st_info) == STB_LOCAL;
        functions.push_back(Function{low, low + std::max<uintptr_t>(symbol.st_size, 1),
                                     runtimeFunction(text + symbol.st_name) || (local && runtimeFile)});
      }
    }
  }
  munmap(map, size);
  std::sort(functions.begin(), functions.end(), [](const Function& a, const Function& b) { return a.low < b.low; });
  for (size_t i = 0; i < functions.size() && count < kMaxRanges;) {
    if (!functions[i].runtime) {
      ++i;
      continue;
    }
    // A run takes in the few unnamed helpers (anonymous namespaces, library
    // templates) that lie between the runtime's own functions.
    constexpr size_t kBridge = 3;
    CodeRange run{functions[i].low, functions[i].high};
    for (++i; i < functions.size();) {
      size_t next = i;
      while (next < functions.size() && next - i < kBridge && !functions[next].runtime) ++next;
      if (next == functions.size() || !functions[next].runtime) break;
      for (; i <= next; ++i) run.high = std::max(run.high, functions[i].high);
    }
    gRanges[count++] = run;
  }
}

}  // namespace

void noteHostRuntimeCode() {
  static std::once_flag once;
  std::call_once(once, [] {
    size_t count = 0;
    dl_iterate_phdr(collect, &count);
    // A sanitizer runtime linked into the main program is host runtime too:
    // its allocator takes locks as the C library's does.
    if (&__sanitizer_print_stack_trace != nullptr) {
      const auto entry = reinterpret_cast<uintptr_t>(&__sanitizer_print_stack_trace);
      const bool inSharedObject = std::any_of(gRanges, gRanges + count, [entry](const CodeRange& r) {
        return entry >= r.low && entry < r.high;
      });
      if (!inSharedObject) collectStaticRuntime(count);
    }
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
