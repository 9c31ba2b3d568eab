// The function tables of kernel DLLs and the lookup in them.
#include "w32/core/unwindimage.h"

#include "kernel/task.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "w32/core/loadedimages.h"

#include <cstring>

namespace QXC::W32 {

namespace {

// PE32+ header places.
constexpr uint32_t kNtHeadersField = 0x3C;
constexpr uint32_t kPeSignature = 0x00004550;
// Counted from the NT headers: 4 signature bytes and 20 bytes of file header come first.
constexpr uint32_t kOptionalHeader = 24;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// These two offsets hold for the PE32+ layout only, which is why the magic is checked before they
// are used.
constexpr uint32_t kDirectoryCountField = kOptionalHeader + 108;
constexpr uint32_t kDirectories = kOptionalHeader + 112;
constexpr uint32_t kExceptionDirectory = 3;
// Indirect entries name further entries; a loop among them ends here.
constexpr int kIndirectLimit = 16;

// Every header field is read through the range check of at, and copied because its address may be
// unaligned.
template <typename T>
bool _read(const UnwindImage& image, uint64_t rva, T& value) {
  const uint8_t* bytes = image.at(rva, sizeof(T));
  if (bytes == nullptr) return false;
  std::memcpy(&value, bytes, sizeof(T));
  return true;
}

}  // namespace

// On a header that fails a check the result still has its base and size but no table, which
// _lookupEntryIn treats as having no entry.
UnwindImage _unwindImageAt(uint64_t base, uint64_t size) {
  UnwindImage image{base, size, nullptr, 0};
  int32_t nt = 0;
  uint32_t signature = 0;
  uint16_t magic = 0;
  uint32_t directories = 0;
  // The order matters: each test relies on the ones before it. A negative nt must be refused
  // before the cast, which would turn it into a huge offset.
  if (!_read(image, kNtHeadersField, nt) || nt < 0 || !_read(image, uint64_t(nt), signature) ||
      signature != kPeSignature || !_read(image, uint64_t(nt) + kOptionalHeader, magic) || magic != kPe32PlusMagic ||
      !_read(image, uint64_t(nt) + kDirectoryCountField, directories) || directories <= kExceptionDirectory)
    return image;
  uint32_t rva = 0;
  uint32_t bytes = 0;
  // A directory entry is 8 bytes, the RVA and then the size. With nt at 128 the exception entry
  // lies at 128 + 136 + 24 = 288.
  const uint64_t entry = uint64_t(nt) + kDirectories + kExceptionDirectory * 8;
  if (!_read(image, entry, rva) || !_read(image, entry + 4, bytes) || rva == 0) return image;
  const uint32_t count = bytes / sizeof(RUNTIME_FUNCTION);
  // Checking the whole table once lets the search index it without further range checks.
  const uint8_t* table = image.at(rva, uint64_t(count) * sizeof(RUNTIME_FUNCTION));
  // Entries are read in place: the table must keep their alignment.
  if (table == nullptr || (reinterpret_cast<uintptr_t>(table) & 3) != 0) return image;
  image.table = reinterpret_cast<const RUNTIME_FUNCTION*>(table);
  image.count = count;
  return image;
}

bool _findUnwindImage(uint64_t address, UnwindImage& image) {
  const LoadedImages loaded(Process::current());
  KrnlRuvFile* file = loaded.containing(address);
  if (file == nullptr) return false;
  image = _unwindImageAt(file->imageBase, file->imageSize);
  return true;
}

// Only a real-time task with a non-empty stack range has bounds; otherwise bounds is left
// untouched.
bool _currentStackBounds(StackBounds& bounds) {
  auto* task = dynamic_cast<RealTimeTask*>(Task::current());
  if (task == nullptr || task->stackTop <= task->stackLimit) return false;
  bounds = StackBounds{task->stackLimit, task->stackTop};
  return true;
}

// The table must be sorted by BeginAddress. The entry returned points into the image, so it is
// valid only while the image stays loaded.
const RUNTIME_FUNCTION* _lookupEntryIn(const UnwindImage& image, uint64_t address) {
  if (image.table == nullptr || image.count == 0 || !image.contains(address)) return nullptr;
  const uint64_t offset = address - image.base;
  uint32_t low = 0;
  uint32_t high = image.count;
  while (low + 1 < high) {
    const uint32_t mid = low + (high - low) / 2;
    if (offset < image.table[mid].BeginAddress) {
      high = mid;
    } else {
      low = mid;
      if (offset < image.table[mid].EndAddress) break;
    }
  }
  const RUNTIME_FUNCTION* entry = &image.table[low];
  // The search may end on a function that does not cover the offset. With functions at
  // 0x1000-0x1040, 0x1040-0x1100 and 0x1200-0x1280, offset 0x1180 ends on the second and is
  // refused here.
  if (offset < entry->BeginAddress || offset >= entry->EndAddress) return nullptr;
  // A set low bit marks an indirect entry: the rest of UnwindData is the RVA of another entry,
  // hence the minus 1. Sixteen such steps are followed before the lookup gives up.
  for (int i = 0; (entry->UnwindData & 1) != 0; ++i) {
    if (i == kIndirectLimit) return nullptr;
    const uint8_t* next = image.at(entry->UnwindData - 1, sizeof(RUNTIME_FUNCTION));
    if (next == nullptr || (reinterpret_cast<uintptr_t>(next) & 3) != 0) return nullptr;
    entry = reinterpret_cast<const RUNTIME_FUNCTION*>(next);
  }
  return entry;
}

}  // namespace QXC::W32
