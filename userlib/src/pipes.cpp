// Pipes on the application side: the pipe memory is a shared-memory block
// that the driver maps into the process (dispatch code 900); the library
// works on its own view of it with the rings the driver uses. The driver is
// reached only to make, free and look up the block and to signal a
// notification object.
#include "OrvaneDrv.h"

#include "kernel/qxflags.h"
#include "krnl_shared/pipememory.h"
#include "nt/process.h"
#include "qxerror.h"
#include "win32/process.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace {

constexpr int32_t kCreateMapped = 900;
constexpr int32_t kFreeSharedMem = QX_API_CODE_CLASSIC(28);

// One process's mapping of a pipe. The shape is worked out once, when the view is remembered, and
// each call gets its own copy of the whole view.
struct View {
  uint8_t* block = nullptr;
  uint32_t size = 0;
  QXC::Pipe::Shape shape;
};

// Guards the map alone. It is let go before driver calls and before work on the rings, so a slow
// pipe call does not hold up lookups of other pipes.
std::mutex viewsLock;
// The views of each process, by pipe handle. Never destroyed: threads may
// still use pipes while the program ends.
auto* views = new std::map<std::pair<EPROCESS*, int32_t>, View>;

EPROCESS* currentProcess() { return win32::Process::current().kernel(); }

class ApplicationSide final : public QXC::PipeSide {
 public:
  void signal(int32_t notifyHandle, void* context) override {
    // Handle 0 means that the pipe has no notification object.
    if (notifyHandle != 0) QX_signalObject(notifyHandle, context, QX_FLAG_QUIET);
  }
  int32_t report(int32_t code, const char*) override { return code; }
};
ApplicationSide applicationSide;

bool remember(int32_t handle, void* block, uint32_t size) {
  // A block whose header yields no kind is not stored; an entry under the same handle is replaced.
  const QXC::Pipe::Shape shape = QXC::Pipe::shapeOf(block, size);
  if (shape.kind < 0) return false;
  std::lock_guard guard(viewsLock);
  (*views)[{currentProcess(), handle}] = View{static_cast<uint8_t*>(block), size, shape};
  return true;
}

// The block size that a header describes: the view of a pipe the library did
// not create (one the driver made for this process) covers that much.
int64_t describedSize(const uint8_t* block) {
  // The kind is the header's first field; the two size fields follow the header. A message pipe
  // with first = 1000 gives 1296 bytes, and an unknown kind gives -1.
  int32_t kind = 0, first = 0, second = 0;
  std::memcpy(&kind, block, 4);
  std::memcpy(&first, block + QXC::kPipeHeaderSize, 4);
  std::memcpy(&second, block + QXC::kPipeHeaderSize + 4, 4);
  switch (kind) {
    case QXC::kPipeItems: return QXC::_pipeBlockSize(kind, first, second);
    case QXC::kPipeMessages: return first > 0 ? int64_t(first) + 296 : -1;
    case QXC::kPipeLockFreeItems: return QXC::_pipeBlockSize(kind, first, second);
    case QXC::kPipeLockFreeMessages: return QXC::_pipeBlockSize(kind, first - 4, second);
    default: return -1;
  }
}

bool find(int32_t handle, View* view) {
  {
    std::lock_guard guard(viewsLock);
    auto it = views->find({currentProcess(), handle});
    if (it != views->end()) {
      *view = it->second;
      return true;
    }
  }
  // Reached on a miss only. The lock is free by now, so two threads may both look the block up;
  // the second just stores the same view again.
  void* block = nullptr;
  if (QX_getSharedMemEx(handle, &block, int32_t(QXC::QXF_USER_EXEC | QXC::QXF_NO_CHECK)) != 0 || block == nullptr)
    return false;
  const int64_t size = describedSize(static_cast<uint8_t*>(block));
  if (size < 0 || !remember(handle, block, uint32_t(size))) return false;
  std::lock_guard guard(viewsLock);
  *view = (*views)[{currentProcess(), handle}];
  return true;
}

}  // namespace

int32_t QX_createPipe(int32_t* phPipe, const char* name, int32_t itemSize, int32_t itemCount, int32_t hNotify,
                      int32_t flags) {
  if (phPipe == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  *phPipe = 0;
  if (itemSize <= 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  if (itemCount <= 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 4);
  // These two flags take no part in choosing the pipe's kind and go neither to the driver nor to
  // _initPipe.
  const uint32_t passed = uint32_t(flags) & ~QXC::QXF_NO_CHECK & ~QXC::QXF_ALTERNATIVE;
  const int32_t kind = QXC::_pipeKindOf(passed);
  const int64_t bytes = QXC::_pipeBlockSize(kind, itemSize, itemCount);
  if (bytes < 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 3);
  uint32_t handle = 0;
  uint64_t app = 0, sys = 0;
  const uint64_t words[6] = {uint64_t(reinterpret_cast<uintptr_t>(&handle)), uint64_t(reinterpret_cast<uintptr_t>(&app)),
                             uint64_t(reinterpret_cast<uintptr_t>(&sys)), uint64_t(reinterpret_cast<uintptr_t>(name)),
                             uint64_t(bytes), passed};
  if (int32_t code = QX_callDriver(kCreateMapped, words, 6)) return code;
  auto* block = reinterpret_cast<uint8_t*>(uintptr_t(app));
  // The acquire load keeps the header reads below from being done ahead of the flag test, so the
  // fields of a marked block are read after its mark.
  const uint32_t mark = __atomic_load_n(&reinterpret_cast<QXC::PipeHeader*>(block)->flags, __ATOMIC_ACQUIRE);
  // A block that holds a pipe already (another process's of this name) stays
  // as its creator made it.
  uint32_t size = uint32_t(bytes);
  if ((mark & QXC::kPipeInitialised) == 0) {
    QXC::_initPipe(block, kind, itemSize, itemCount, int32_t(handle), hNotify, passed);
  } else {
    // An existing pipe may be smaller than the one asked for. The view takes its described size
    // but no more than was asked: for bytes = 4096, a described 2000 gives 2000 and 5000 gives
    // 4096.
    const int64_t described = describedSize(block);
    if (described < 0 || described > bytes) size = uint32_t(bytes);
    else size = uint32_t(described);
  }
  // Without a view the handle is of no use to the caller, so the block is given back and *phPipe
  // stays 0.
  if (!remember(int32_t(handle), block, size)) {
    const uint64_t freeWords[1] = {handle};
    QX_callDriver(kFreeSharedMem, freeWords, 1);
    return QXERROR_INTERNAL;
  }
  *phPipe = int32_t(handle);
  return 0;
}

int32_t QX_removePipe(int32_t hPipe) {
  const int32_t handle = hPipe & ~QX_FLAG_QUIET;
  if (handle == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  {
    // The cached view goes before the block, whose address means nothing afterwards. Calls in
    // progress hold copies of the view, so the pipe must be out of use by now.
    std::lock_guard guard(viewsLock);
    views->erase({currentProcess(), handle});
  }
  const uint64_t words[1] = {uint32_t(handle)};
  const int32_t code = QX_callDriver(kFreeSharedMem, words, 1);
  return code == 0 ? 0 : qxErrorCode(QXERROR_INVALID_HANDLE, 1);
}

// *pLength is zeroed before the lookup, so an unknown handle reports 0 moved. The Pipe object
// lasts for this call; the ring state is in the shared block.
int32_t QX_getPipe(int32_t hPipe, void* pBuffer, int32_t length, int32_t* pLength, int32_t flags) {
  if (hPipe == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (length != 0 && pBuffer == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  if (pLength != nullptr) *pLength = 0;
  View view;
  if (!find(hPipe & ~QX_FLAG_QUIET, &view)) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  return QXC::Pipe(view.block, view.size, view.shape, &applicationSide).get(pBuffer, length, pLength, uint32_t(flags));
}

int32_t QX_putPipe(int32_t hPipe, const void* pBuffer, int32_t length, int32_t* pLength, int32_t flags) {
  if (hPipe == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (length != 0 && pBuffer == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  if (pLength != nullptr) *pLength = 0;
  View view;
  if (!find(hPipe & ~QX_FLAG_QUIET, &view)) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  return QXC::Pipe(view.block, view.size, view.shape, &applicationSide).put(pBuffer, length, pLength, uint32_t(flags));
}

int32_t QX_flushPipe(int32_t hPipe, int32_t flags) {
  if (hPipe == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  View view;
  if (!find(hPipe & ~QX_FLAG_QUIET, &view)) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  return QXC::Pipe(view.block, view.size, view.shape, &applicationSide).flush();
}

// Gives out the mapped block itself, so the pointer holds only until the pipe is removed; null
// when the lookup fails.
void* QX_getPipeView(int32_t hPipe) {
  View view;
  return find(hPipe & ~QX_FLAG_QUIET, &view) ? view.block : nullptr;
}
