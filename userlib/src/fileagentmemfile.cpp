#include "fileagentmemfile.h"

#include "drivercall.h"
#include "kernel/qxflags.h"
#include "krnl0lib/dataservices/fileagententries.h"
#include "krnl0lib/dataservices/krnlmemfile.h"
#include "nt/mm.h"
#include "qxapitable.h"
#include "win32/device_io.h"

#include <algorithm>
#include <cstring>

namespace orvanedrv {

namespace {

constexpr uint32_t kModeWrite = 0x20;
constexpr uint64_t kPage = 4096;
constexpr DWORD kReadChunk = 1u << 20;

// The first page of the allocation: the agent's record, whose field at
// byte 64 names the view, and the two cells classic 12 reads.
struct AgentRecord {
  int64_t size;
  int64_t capacity;
  uint8_t unused[48];
  uint64_t view;
};
static_assert(offsetof(AgentRecord, view) == QXC::KrnlMemFile::kViewAddressOffset);

void* allocate(uint64_t bytes) {
  PVOID base = nullptr;
  SIZE_T length = SIZE_T(bytes);
  if (ZwAllocateVirtualMemory(NtCurrentProcess(), &base, 0, &length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) != 0)
    return nullptr;
  return base;
}

void release(void* base) {
  if (base == nullptr) return;
  SIZE_T length = 0;
  ZwFreeVirtualMemory(NtCurrentProcess(), &base, &length, MEM_RELEASE);
}

// Reads up to size bytes from the start of the file into view; answers the
// count read (less when the file shrank meanwhile), or -1.
int64_t readWhole(HANDLE file, uint8_t* view, int64_t size) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return -1;
  int64_t done = 0;
  while (done < size) {
    const DWORD asked = DWORD(std::min<int64_t>(size - done, kReadChunk));
    DWORD got = 0;
    if (!ReadFile(file, view + done, asked, &got, nullptr)) return -1;
    if (got == 0) break;
    done += std::min<int64_t>(got, asked);
  }
  return done;
}

}  // namespace

bool servesAsMemFile(uint32_t mode, uint32_t flags) {
  return (mode & kModeWrite) == 0 && (flags & QXC::QXF_ALTERNATIVE) == 0;
}

int32_t makeMemFile(HANDLE file, uint32_t mode, MemFileView* out) {
  LARGE_INTEGER length{};
  if (!GetFileSizeEx(file, &length)) return 0;
  const int64_t size = length.QuadPart;
  // An empty file has no view to lock; a large one would hold the machine's
  // memory for as long as it is open.
  if (size <= 0 || size > kMemFileLimit) return 0;
  const uint64_t viewBytes = (uint64_t(size) + kPage - 1) & ~(kPage - 1);
  auto* base = static_cast<uint8_t*>(allocate(kPage + viewBytes));
  if (base == nullptr) return 0;
  uint8_t* view = base + kPage;
  const int64_t read = readWhole(file, view, size);
  // A file that stays a Windows file is read from its start.
  auto windowsFile = [&] {
    release(base);
    LARGE_INTEGER start{};
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    return 0;
  };
  if (read <= 0) return windowsFile();
  auto* record = reinterpret_cast<AgentRecord*>(base);
  record->size = read;
  record->capacity = read;  // read only: the view is the file, nothing grows
  record->view = uint64_t(uintptr_t(view));
  uint32_t handle = 0;
  uint64_t words[5] = {uint64_t(uintptr_t(&handle)), uint64_t(uintptr_t(record)), uint64_t(uintptr_t(&record->size)),
                       uint64_t(uintptr_t(&record->capacity)), mode};
  if (callDriverWords(QX_API_CODE_CLASSIC(QXC::kFileAgentSlotCreateMemFile), words, 5) != 0 || handle == 0)
    return windowsFile();
  out->handle = file;
  out->base = base;
  out->size = read;
  return int32_t(handle);
}

void closeMemFile(MemFileView& view) {
  release(view.base);
  view.base = nullptr;
  if (view.handle != INVALID_HANDLE_VALUE) CloseHandle(view.handle);
  view.handle = INVALID_HANDLE_VALUE;
}

}  // namespace orvanedrv
