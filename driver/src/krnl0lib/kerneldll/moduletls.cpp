/*
 * Keeps the implicit thread-local storage of kernel DLLs in step with the tasks that run their
 * code. A task holds a block, a slot address and a serial per TLS index; a serial equal to the
 * file's says that the block belongs to that file, and zero says that there is none. Setting up
 * walks the files of the task's process, fills in missing blocks and then runs the TLS callbacks.
 * Thread attach and detach walk the same files for their entry points, paired by a flag in the
 * task.
 */
#include "krnl0lib/kerneldll/moduletls.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "kernel/task.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"
#include "nt/process.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "moduletls.cpp";

typedef void(__attribute__((ms_abi)) * PeTlsCallback)(uint64_t imageBase, uint32_t reason, void* reserved);

// Bounds the index into the task's slot arrays; an index must be checked against it before
// _setUpBlock or _freeSlot uses it.
constexpr uint32_t kTlsSlots = 64;
// A template and zero fill beyond this are refused: the block comes from
// the real-time kernel's pool on every task that runs the image's code.
constexpr uint64_t kTlsBlockLimit = 4 << 20;
// The callback array is read inside the image only, and this far at most.
constexpr uint32_t kTlsCallbackLimit = 64;

// Compares offsets instead of address + bytes, which could wrap. With base 0x10000 and size
// 0x3000, 8 bytes at 0x12FFC fail, since offset 0x2FFC exceeds 0x2FF8.
bool _insideImage(const KrnlRuvFile* file, uint64_t address, uint64_t bytes) {
  return address >= file->imageBase && bytes <= file->imageSize &&
         address - file->imageBase <= file->imageSize - bytes;
}

// The image's TLS callbacks with (image base, reason, null), each checked to
// lie inside the image; a stray entry ends the walk.
void _callTlsCallbacks(KrnlRuvFile* file, uint32_t reason) {
  if (file->tlsCallbacks == 0) return;
  // A null entry is the regular end and returns at once. Leaving the loop otherwise, by a stray
  // address or after 64 entries without a null, leads to the report below; callbacks before that
  // point have already run.
  for (uint32_t i = 0; i < kTlsCallbackLimit; ++i) {
    const uint64_t at = file->tlsCallbacks + uint64_t(i) * 8;
    if (!_insideImage(file, at, 8)) break;
    const uint64_t callback = _peRead<uint64_t>(reinterpret_cast<const void*>(at));
    if (callback == 0) return;
    if (!_insideImage(file, callback, 1)) break;
    // Lives for one iteration, so the kernel mode covers just the callback.
    nt::KernelModeCall kernelCode;
    reinterpret_cast<PeTlsCallback>(callback)(file->imageBase, reason, nullptr);
  }
  _reportError(QXERROR_BAD_IMAGE, "TLS callbacks of %s outside the image", kSource, __LINE__,
               file->fileName().c_str());
}

void _freeSlot(RealTimeTask* task, uint32_t index) {
  _freeBlock(task->tlsAllocations[index]);
  task->tlsAllocations[index] = nullptr;
  task->tlsSlots[index] = nullptr;
  task->tlsSerials[index] = 0;
}

// The task's block of file; false when it cannot have one.
bool _setUpBlock(RealTimeTask* task, KrnlRuvFile* file) {
  const uint32_t index = file->tlsIndex;
  const uint64_t bytes = file->tlsSize + file->tlsZeroFill;
  if (bytes > kTlsBlockLimit || !_insideImage(file, file->tlsStart, file->tlsSize)) {
    _reportError(QXERROR_NO_MEMORY, "TLS block of %s refused", kSource, __LINE__, file->fileName().c_str());
    return false;
  }
  // The caller skips a matching serial, so a nonzero one here belongs to an earlier use of this
  // index, and its block must go before the slot is overwritten.
  if (task->tlsSerials[index] != 0) _freeSlot(task, index);
  // Never empty: the slot's address is what the image's code reads.
  void* block = _allocBlock(size_t(bytes != 0 ? bytes : 8));
  if (block == nullptr) {
    _reportError(QXERROR_NO_MEMORY, "No memory for the TLS block of %s", kSource, __LINE__, file->fileName().c_str());
    return false;
  }
  std::memcpy(block, reinterpret_cast<const void*>(file->tlsStart), size_t(file->tlsSize));
  // A template of 24 bytes with a zero fill of 40 gives a block of 64: 24 copied, the remaining 40
  // cleared.
  std::memset(static_cast<uint8_t*>(block) + file->tlsSize, 0, size_t(bytes - file->tlsSize));
  task->tlsAllocations[index] = block;
  task->tlsSlots[index] = block;
  task->tlsSerials[index] = file->tlsSerial;
  return true;
}

// The files are held, not locked, while body runs, so body may call into image code; the holds
// keep the files valid until the release at the end.
template <typename Body>
void _forEachFileOf(Process* process, Body body) {
  RuvPlusSvc* service = RuvPlusSvc::instance();
  if (service == nullptr || process == nullptr) return;
  int32_t count = 0;
  KrnlRuvFile** files = service->_holdLoadedModules(&count);
  for (int32_t i = 0; i < count; ++i) {
    if (files[i]->getOwner() == process) body(files[i]);
  }
  if (files != nullptr) RuvPlusSvc::_releaseLoadedModules(files, count);
}

}  // namespace

void _initModuleTls(RealTimeTask* task, bool reset) {
  if (task == nullptr || task->owner == nullptr) return;
  if (reset) {
    // Runs before the early return below, so old blocks are freed even when no image with TLS is
    // left.
    for (uint32_t index = 0; index < kTlsSlots; ++index)
      if (task->tlsSerials[index] != 0) _freeSlot(task, index);
  }
  if (__atomic_load_n(&KrnlRuvFile::tlsImages, __ATOMIC_ACQUIRE) == 0) return;
  _forEachFileOf(static_cast<Process*>(task->owner), [&](KrnlRuvFile* file) {
    if (file->tlsStart == 0 || file->tlsIndex >= kTlsSlots) return;
    // This task already has the file's block, and its callbacks have been called; a repeated call
    // must not run them again.
    if (task->tlsSerials[file->tlsIndex] == file->tlsSerial) return;
    if (!_setUpBlock(task, file)) return;
    // When several tasks arrive together, the exchange hands the old value 0 to just one of them,
    // which makes the process attach call; the others make the thread attach call. The block is in
    // place by then, as the callbacks may use it.
    const bool first = __atomic_exchange_n(&file->tlsAttached, uint8_t(1), __ATOMIC_ACQ_REL) == 0;
    _callTlsCallbacks(file, uint32_t(first ? kDllProcessAttach : kDllThreadAttach));
  });
}

void _attachThreadToModules(Process* process) {
  auto* task = static_cast<RealTimeTask*>(Task::current());
  if (task == nullptr || process == nullptr) return;
  task->dllThreadAttached = 1;
  _forEachFileOf(process, [&](KrnlRuvFile* file) {
    // A file whose process attach has not run must not see a thread attach.
    if (file->attached != 0) file->execEntryPoint(kDllThreadAttach, QXF_TASK_EXEC);
  });
}

void _detachThreadFromModules(Process* process) {
  auto* task = static_cast<RealTimeTask*>(Task::current());
  if (task == nullptr || process == nullptr || task->dllThreadAttached == 0) return;
  // Cleared before the calls, so a second detach on this task does nothing.
  task->dllThreadAttached = 0;
  _forEachFileOf(process, [&](KrnlRuvFile* file) {
    if (file->attached != 0) file->execEntryPoint(kDllThreadDetach, QXF_TASK_EXEC);
    // The callbacks run only where this task holds the file's current block; a leftover serial
    // from another file with the same index does not count.
    if (file->tlsStart != 0 && file->tlsIndex < kTlsSlots && task->tlsSerials[file->tlsIndex] == file->tlsSerial)
      _callTlsCallbacks(file, uint32_t(kDllThreadDetach));
  });
}

}  // namespace QXC
