/*
 * Creates, names, maps and frees memory that the kernel and applications both reach.
 * MappedSharedMem allocates the memory and maps it into each attaching process; LockedSharedMem
 * pins a buffer that the application already has. A KrnlUserSharedMem handle keeps one view of
 * such an object and one reference to it, and handles with equal names meet at one ShareMaster,
 * whose mutex guards its object pointer. The interface functions and dispatch entries copy names
 * in, create at Windows level, and write handles and addresses back through checked copies. On the
 * way out a handle releases its view before it drops its reference.
 */
#include "krnl0lib/dataservices/sharedmemsvc.h"

#include "cpl/errorreport.h"
#include "cpl/bucket.h"
#include "hw/memory.h"
#include "hw/percpu.h"
#include "kernel/handle.h"
#include "kksyslib/sysmemory.h"
#include "kksyslib/usertext.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/frame/debugservice.h"
#include "nt/object.h"
#include "nt/seh.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "src/krnl0lib/dataservices/sharedmemsvc";
constexpr ULONG kTagShared = 0x53767251;  // "QrvS"
// MappedSharedMem::create reports kAcquireFailed or kMdlFailed to tell which step failed, but
// returns kNoBlock in both cases.
constexpr int32_t kNoBlock = qxErrorCode(QXERROR_NO_MEMORY, 2);
constexpr int32_t kAcquireFailed = qxErrorCode(QXERROR_NO_MEMORY, 3);
constexpr int32_t kMdlFailed = qxErrorCode(QXERROR_NO_MEMORY, 4);
constexpr int32_t kUseMapped = qxErrorCode(QXERROR_INTERNAL, 1);
constexpr int32_t kMapContiguousFailed = qxErrorCode(QXERROR_APP_MAPPING, 7);
constexpr int32_t kLockedMdlFailed = qxErrorCode(QXERROR_NO_MDL, 1);
constexpr int32_t kMaxName = 256;

bool _quiet(int32_t flags) { return (uint32_t(flags) & QXF_NO_CHECK) != 0; }
// QXF_NO_CHECK silences a call's trace as well as its error reports.
bool _tracing(int32_t flags) { return _tracingOn != 0 && !_quiet(flags); }
int32_t _bad(int32_t code, const char* text, int line) { return _reportError(code, "%s", kSource, line, text); }

template <typename T>
bool _put(T* user, const T& value) {
  // The type of value sets the width written: 4 bytes for a handle, 8 for an address.
  return nt::copyToUser(user, &value, sizeof value) == 0;
}

// The caller's name, copied in and cut at 255 bytes; false for a pointer
// that cannot be read.
bool _copyName(const char* user, char (&name)[kMaxName]) {
  // A null pointer counts as the empty name, which means an unnamed block to createObject.
  name[0] = 0;
  if (user == nullptr) return true;
  // One byte at a time, so nothing past the NUL is read: a short name may end just before an
  // unreadable page. The loop fills indexes 0 to 254 at most, which leaves index 255 for the
  // terminator.
  for (int32_t i = 0; i < kMaxName - 1; ++i) {
    if (nt::copyFromUser(&name[i], user + i, 1) != 0) return false;
    if (name[i] == 0) return true;
  }
  name[kMaxName - 1] = 0;
  return true;
}

bool _atWindowsLevel() { return _executionLevel() == kLevelWindows; }

// Runs work in the caller's application process: at once on a Windows
// thread, on the process's action thread from a task.
template <typename Work>
int32_t _inApplication(const char* name, Work&& work) {
  const uint8_t level = _executionLevel();
  if (level == kLevelWindows) return work();
  if (level == kLevelTask) {
    // Stays in force unless work stores its own code. If the process context cannot be entered,
    // control falls through to the same report as for an unsuitable level.
    int32_t result = QXERROR_WRONG_CONTEXT;
    if (_inProcessContext([&] { result = work(); })) return result;
  }
  return _reportError(QXERROR_WRONG_CONTEXT, "%s not executeable in this context", kSource, __LINE__, name);
}

// Removes view from the process that it was made in.
void _unmapView(const AppView& view, MDL* mdl, bool contiguous) {
  if (view.address == 0) return;
  // A user mapping exists only in the address space it was made in, so the thread attaches to that
  // process for the unmapping when it is running in another one.
  const bool elsewhere = view.process != PsGetCurrentProcess();
  KAPC_STATE attachment;
  if (elsewhere) KeStackAttachProcess(view.process, &attachment);
  if (contiguous) {
    _unmapFromApp(reinterpret_cast<void*>(uintptr_t(view.address)));
  } else {
    MmUnmapLockedPages(reinterpret_cast<void*>(uintptr_t(view.address)), mdl);
  }
  if (elsewhere) KeUnstackDetachProcess(&attachment);
}

void _recordView(AppView* view, uint64_t address) {
  view->address = address;
  view->process = PsGetCurrentProcess();
  // The reference keeps the process object valid until _forgetView, since _unmapView may have to
  // attach to it much later from another process.
  ObReferenceObject(view->process);
}

void _forgetView(AppView* view) {
  // Balances the reference from _recordView. Clearing the record afterwards keeps a second call
  // from dropping it twice.
  if (view->process != nullptr) ObDereferenceObject(view->process);
  *view = AppView{};
}

}  // namespace

// ---- the shared objects -----------------------------------------------------------

void UserSharedMemory::dropReference() {
  // A named block with one handle has two references, the master's and the handle's. Dropping the
  // handle's leaves 1 and runs the hook; the hook drops the master's, which leaves 0 and deletes
  // the block. An unnamed block has no hook and goes straight to 0.
  const int32_t left = __atomic_sub_fetch(&references, 1, __ATOMIC_ACQ_REL);
  if (left == 0) {
    delete this;
  } else if (left == 1 && !releaseHook.isDefault()) {
    releaseHook(this);
  }
}

MappedSharedMem::~MappedSharedMem() {
  // release() may have freed the block already; _freeBlock clears the pointer, so it is not freed
  // twice.
  if (block != nullptr) _freeBlock();
}

// Gets the memory, then an MDL describing it, then the Block record that owns both. Each failure
// undoes the steps before it, so block stays null and the destructor has nothing to free.
int32_t MappedSharedMem::create(uint32_t bytes, uint32_t flags, uint64_t) {
  if (!_atWindowsLevel()) return QXERROR_WRONG_CONTEXT;
  const bool contiguous = (flags & QXF_CONTIGUOUS) != 0;
  void* memory = contiguous ? Memory::allocContiguous(bytes, ~0ull)
                            : ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagShared);
  if (memory == nullptr) {
    _reportError(kAcquireFailed, "Unable to acquire memory", kSource, __LINE__);
    return kNoBlock;
  }
  MDL* mdl = IoAllocateMdl(memory, bytes, FALSE, FALSE, nullptr);
  if (mdl == nullptr) {
    if (contiguous) {
      Memory::free(_memoryRoot, memory);
    } else {
      ExFreePoolWithTag(memory, kTagShared);
    }
    _reportError(kMdlFailed, "Unable to allocate memory", kSource, __LINE__);
    return kNoBlock;
  }
  if (contiguous) {
    // Contiguous memory comes as it is: it is not cleared.
    const NTSTATUS status = SehGuard([&] { MmProbeAndLockPages(mdl, KernelMode, IoModifyAccess); });
    // MmProbeAndLockPages raises an exception on failure instead of returning a status; SehGuard
    // turns it into one. The pages are not locked then, so the MDL is freed without an unlock.
    if (status != 0) {
      IoFreeMdl(mdl);
      Memory::free(_memoryRoot, memory);
      _reportError(kMdlFailed, "Unable to allocate memory", kSource, __LINE__);
      return kNoBlock;
    }
  } else {
    // Nonpaged pool is always resident, so the MDL is only filled in and no pages are locked. That
    // is why _freeBlock calls MmUnlockPages for contiguous memory alone.
    MmBuildMdlForNonPagedPool(mdl);
    // The pages will be mapped into an application, so earlier pool contents must not show
    // through.
    std::memset(memory, 0, bytes);
  }
  block = static_cast<Block*>(_allocBlock(sizeof(Block)));
  *block = Block{memory, mdl, bytes, flags, 0};
  size = bytes;
  sysAddress = reinterpret_cast<uintptr_t>(memory);
  return 0;
}

// Maps the block into the current process and notes the mapping in the handle's view. It must
// therefore run in the context of the process that is to use the address.
int32_t MappedSharedMem::attach(uint32_t, uint32_t, uint64_t, AppView* view) {
  if (block == nullptr) return _reportError(kUseMapped, "Use mapped memory", kSource, __LINE__);
  void* mapping = nullptr;
  if ((block->flags & QXF_CONTIGUOUS) != 0) {
    // Contiguous memory is mapped by its physical start address and size; pool memory goes through
    // its MDL instead.
    const PHYSICAL_ADDRESS physical = MmGetPhysicalAddress(block->system);
    if (_mapIntoApp(physical, block->size, &mapping, false) != 0 || mapping == nullptr) return kMapContiguousFailed;
  } else {
    const NTSTATUS status = SehGuard([&] {
      mapping = MmMapLockedPagesSpecifyCache(block->mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    });
    // A user-mode mapping that fails raises an exception, which arrives here as a status.
    if (status != 0 || mapping == nullptr)
      return _reportError(QXERROR_INVALID_ADDRESS, "Unable to map system memory", kSource, __LINE__);
  }
  _recordView(view, reinterpret_cast<uintptr_t>(mapping));
  // Each process may get a different address. This field keeps the one from the latest attach,
  // while the view holds each handle's own.
  appAddress = view->address;
  __atomic_add_fetch(&block->mapCount, 1, __ATOMIC_ACQ_REL);
  return 0;
}

// Undoes one attach and frees the memory with the last view. With two handles attached, mapCount
// is 2: the first release leaves 1 and returns, the second leaves 0 and goes on to _freeBlock.
void MappedSharedMem::release(AppView* view) {
  if (block == nullptr) return;
  if (view->address != 0) {
    _unmapView(*view, block->mdl, (block->flags & QXF_CONTIGUOUS) != 0);
    // Another handle may have attached since and stored its own address here; that one is left
    // alone.
    if (appAddress == view->address) appAddress = 0;
    _forgetView(view);
    if (__atomic_sub_fetch(&block->mapCount, 1, __ATOMIC_ACQ_REL) > 0) return;
  }
  _freeBlock();
}

void MappedSharedMem::_freeBlock() {
  Block* b = block;
  // Cleared before the teardown, so that release() and the destructor find nothing left to free.
  block = nullptr;
  if ((b->flags & QXF_CONTIGUOUS) != 0) {
    // The pages are unlocked through the MDL, so the MDL has to outlive the unlock, and the memory
    // has to outlive both.
    MmUnlockPages(b->mdl);
    IoFreeMdl(b->mdl);
    Memory::free(_memoryRoot, b->system);
  } else {
    IoFreeMdl(b->mdl);
    ExFreePoolWithTag(b->system, kTagShared);
  }
  // Qualified because the member function of the same name hides the one that frees kernel blocks.
  QXC::_freeBlock(b);
  sysAddress = 0;
}

LockedSharedMem::~LockedSharedMem() { _unlock(); }

int32_t LockedSharedMem::create(uint32_t bytes, uint32_t flags, uint64_t appBuffer) {
  if (!_atWindowsLevel()) return QXERROR_WRONG_CONTEXT;
  // This kind allocates no memory of its own, so without an application buffer there is nothing to
  // lock.
  if (appBuffer == 0) return QXERROR_NOT_IMPLEMENTED;
  mdl = IoAllocateMdl(reinterpret_cast<void*>(uintptr_t(appBuffer)), bytes, FALSE, FALSE, nullptr);
  if (mdl == nullptr) return kLockedMdlFailed;
  void* system = nullptr;
  const int32_t code = Memory::lockMemory(&system, mdl, (flags & QXF_READ_ONLY) != 0);
  if (code != 0) {
    IoFreeMdl(mdl);
    // The destructor calls _unlock, which takes a non-null mdl as pages that are locked and a
    // system mapping to release. Neither exists after a failed lock.
    mdl = nullptr;
    return _reportError(code, "Failed to lock memory.", kSource, __LINE__);
  }
  size = bytes;
  appAddress = appBuffer;
  sysAddress = reinterpret_cast<uintptr_t>(system);
  return 0;
}

// The buffer already lives in the creating application; every handle names
// it there.
int32_t LockedSharedMem::attach(uint32_t, uint32_t, uint64_t, AppView* view) {
  // No mapping is made, so view->process stays unset and release() has only the record to clear.
  view->address = appAddress;
  return 0;
}

// The pages stay locked while any handle refers to the block: the last
// reference's destructor unlocks them.
void LockedSharedMem::release(AppView* view) { *view = AppView{}; }

void LockedSharedMem::_unlock() {
  if (mdl == nullptr) return;
  // The system mapping goes first, sized by the MDL's byte count; then the pages are unlocked, and
  // the MDL is freed last because both earlier steps read it.
  Memory::releaseArea(kBucketLocked, reinterpret_cast<void*>(uintptr_t(sysAddress)), mdl->ByteCount);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  mdl = nullptr;
  sysAddress = 0;
}

// ---- handle objects -------------------------------------------------------------

KrnlUserSharedMem::KrnlUserSharedMem(int32_t type, const _string<char>& name, uint32_t flags, uint32_t size,
                                     bool locked, uint64_t appBuffer)
    : KrnlSharedMem(type, name, flags), size(size), locked(locked), appBuffer(appBuffer) {}

KrnlUserSharedMem::~KrnlUserSharedMem() {
  // A trace channel over this block closes before the block can go.
  if (DebugSvc* debug = DebugSvc::instance()) debug->releaseChannelBlock(this);
  if (object == nullptr) return;
  // The view goes from the process that made it, on a Windows thread.
  if (view.address != 0 && !_atWindowsLevel()) {
    _inProcessContext([this] { object->release(&view); });
  } else {
    object->release(&view);
  }
  // The view went first because release() still works on the shared object, which this drop may
  // delete. The local copy lets the member be cleared before that.
  UserSharedMemory* last = object;
  object = nullptr;
  last->dropReference();
}

UserSharedMemory* KrnlUserSharedMem::_newObject() const {
  if (locked) return new LockedSharedMem();
  return new MappedSharedMem();
}

int32_t KrnlUserSharedMem::createObject() {
  // An unnamed block has no master and no release hook: this handle holds its sole reference, and
  // dropping it deletes the block.
  if (name.isEmpty()) {
    UserSharedMemory* made = _newObject();
    const int32_t code = made->create(size, flags, appBuffer);
    if (code != 0) {
      made->dropReference();
      return code;
    }
    object = made;
    // If attach fails, object stays set, and the handle's destructor releases and drops it.
    return object->attach(size, flags, appBuffer, &view);
  }
  SharedMemSvc* service = SharedMemSvc::instance();
  if (service == nullptr) return QXERROR_FAILED;
  ShareMaster* master = service->master(name);
  // Held across the whole creation, so a second creator of the same name waits and then finds the
  // finished block instead of making another.
  KeWaitForSingleObject(&master->mutex, Executive, KernelMode, FALSE, nullptr);
  int32_t code = 0;
  // Only the creator that finds the master empty builds a block, and its kind, size and flags
  // shape it. Later handles of that name attach to the block as it stands.
  if (master->object == nullptr) {
    UserSharedMemory* made = _newObject();
    code = made->create(size, flags, appBuffer);
    if (code != 0) {
      made->dropReference();
    } else {
      // The master's reference; when only it is left, the block goes and
      // the master is empty again.
      made->releaseHook = [master](UserSharedMemory* memory) {
        // The last reference deletes this closure with the block: nothing
        // of it is read after that.
        ShareMaster* owner = master;
        KeWaitForSingleObject(&owner->mutex, Executive, KernelMode, FALSE, nullptr);
        // The count is read again under the mutex: another creator may have taken a reference
        // after the drop that brought it to 1, and then the block must stay.
        const bool last = owner->object == memory && __atomic_load_n(&memory->references, __ATOMIC_ACQUIRE) == 1;
        // With the slot empty, the next creator of this name builds a new block and cannot pick up
        // the one about to be deleted.
        if (last) owner->object = nullptr;
        KeReleaseMutex(&owner->mutex, FALSE);
        // Takes the count from 1 to 0 and deletes the block, after the mutex has been let go.
        if (last) memory->dropReference();
      };
      master->object = made;
    }
  }
  if (code == 0) {
    object = master->object;
    // Taken before the mutex is released. Otherwise the release hook could find the master's
    // reference alone and delete the block before this handle attaches.
    object->addReference();
  }
  KeReleaseMutex(&master->mutex, FALSE);
  if (code != 0) return _reportError(code, "Failed to create shared memory", kSource, __LINE__);
  // Sharing a name shares the memory, not the address: each handle attaches for itself and keeps
  // its own view.
  return object->attach(size, flags, appBuffer, &view);
}

KrnlLockedSharedMem::KrnlLockedSharedMem(int32_t type, const _string<char>& name, uint32_t flags)
    : KrnlSharedMem(type, name, flags) {
  if (SharedMemSvc* service = SharedMemSvc::instance()) service->add(this);
}

KrnlLockedSharedMem::~KrnlLockedSharedMem() {
  _unlock();
  if (SharedMemSvc* service = SharedMemSvc::instance()) service->remove(this);
}

void KrnlLockedSharedMem::cleanup() {
  // A call that still holds the object may be copying into the locked
  // pages: the destructor, after the last hold, frees them then.
  if ((__atomic_load_n(&holds, __ATOMIC_SEQ_CST) & ~kDeletePending) != 0) return;
  _unlock();
}

void KrnlLockedSharedMem::_unlock() {
  // A null mdl means that nothing is locked. cleanup() and the destructor both come here, and the
  // second call does nothing.
  if (mdl == nullptr) return;
  Memory::releaseArea(kBucketLocked, reinterpret_cast<void*>(uintptr_t(sysAddress)), mdl->ByteCount);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
  mdl = nullptr;
}

int32_t KrnlLockedSharedMem::lock(uint64_t buffer, uint32_t bytes) {
  MDL* made = IoAllocateMdl(reinterpret_cast<void*>(uintptr_t(buffer)), bytes, FALSE, FALSE, nullptr);
  if (made == nullptr) return _reportError(kLockedMdlFailed, "Failed to lock memory.", kSource, __LINE__);
  void* system = nullptr;
  const int32_t code = Memory::lockMemory(&system, made, false);
  if (code != 0) {
    IoFreeMdl(made);
    return _reportError(code, "Failed to lock memory.", kSource, __LINE__);
  }
  // The members are set only once the pages are locked, so after a failure _unlock finds no MDL
  // and has nothing to undo.
  mdl = made;
  appAddress = buffer;
  sysAddress = reinterpret_cast<uintptr_t>(system);
  size = bytes;
  return 0;
}

// ---- the service ----------------------------------------------------------------

namespace {

// Creates a handle object of the mapped or the locked kind for the caller,
// held; empty unless it was made (or, with QXERROR_ALREADY_IN_USE, the name
// was taken: the existing object).
int32_t _createHandle(bool locked, const char* name, uint32_t size, uint32_t flags, uint64_t appBuffer,
                      _Held<KrnlUserSharedMem>* made) {
  if (locked) {
    _Held<KrnlLockedMem> object;
    const int32_t code = _allocHandle(&object, _string<char>(name), flags, size, appBuffer);
    // The base pointer is read before the next statement gives up object's hold to made.
    KrnlUserSharedMem* base = object.get();
    *made = static_cast<_Held<KrnlLockedMem>&&>(object).as(base);
    return code;
  }
  _Held<KrnlMappedMem> object;
  const int32_t code = _allocHandle(&object, _string<char>(name), flags, size);
  KrnlUserSharedMem* base = object.get();
  *made = static_cast<_Held<KrnlMappedMem>&&>(object).as(base);
  return code;
}

// A caller's name for a trace: copied (bounded), empty when unreadable.
struct _TracedText {
  // The text lives inside the temporary, which lasts until the end of the full logging call, so
  // its pointer can be passed as an argument there.
  explicit _TracedText(const char* user) { _copyUserText(user, text, kMaxName); }
  char text[kMaxName];
};

int32_t _createFor(const char* function, bool locked, int32_t* phHandle, const char* name, int32_t size,
                   int32_t flags) {
  const bool quiet = _quiet(flags);
  if (_tracing(flags))
    _logApi(kMsgIdApi, locked ? "QX_createLockedSharedMem(phHandle=%p, name=\"%s\", size=%d, flags=%08X)"
                              : "QX_createMappedSharedMem(phHandle=%p, name=\"%s\", size=%d, flags=%08X)",
            static_cast<void*>(phHandle), _TracedText(name).text, int(size), unsigned(flags));
  if (phHandle == nullptr) {
    return quiet ? qxErrorCode(QXERROR_BAD_PARAMETER, 1)
                 : _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1),
                        "Bad value for 1st parameter 'phHandle' (phHandle == null)", __LINE__);
  }
  // The name is copied in here and the handle is written out below, both on the calling thread:
  // the creation between them may run on the process's action thread.
  char copied[kMaxName];
  if (!_copyName(name, copied)) return QXERROR_INVALID_ADDRESS;
  // QXF_NO_CHECK concerns just the tracing and reporting of this call, so it is not stored with
  // the object.
  uint32_t passed = uint32_t(flags) & ~QXF_NO_CHECK;
  if (locked) passed |= QXF_KERNEL_EXEC;
  int32_t handle = 0;
  const int32_t code = _inApplication(function, [&]() -> int32_t {
    _Held<KrnlUserSharedMem> object;
    const int32_t c = _createHandle(locked, copied, uint32_t(size), passed, 0, &object);
    // A taken name hands back the existing object.
    if (object != nullptr && (c == 0 || c == QXERROR_ALREADY_IN_USE)) handle = object->getHandle();
    return c;
  });
  // Written on failure too: the caller then gets 0, or the existing object's handle when the name
  // was taken.
  if (!_put(phHandle, handle)) return QXERROR_INVALID_ADDRESS;
  if (code != 0 && !quiet) _reportError(code, "%s returned an error", kSource, __LINE__, function);
  return code;
}

// New code 900 and 456: created for the calling application, the handle and
// addresses written back to it.
int _createMappedEntry(QXCallBlock* block) {
  char name[kMaxName];
  if (!_copyName(reinterpret_cast<const char*>(uintptr_t(block->words[4])), name)) return QXERROR_INVALID_ADDRESS;
  if (!_atWindowsLevel()) return QXERROR_WRONG_CONTEXT;
  _Held<KrnlUserSharedMem> object;
  // QXF_ALTERNATIVE marks the locked kind, as in QX_createSharedMemEx, so it is cleared here and
  // set in _createLockedEntry.
  const uint32_t flags = uint32_t(block->words[6]) & ~QXF_ALTERNATIVE;
  const int32_t code = _createHandle(false, name, uint32_t(block->words[5]), flags, 0, &object);
  // Unlike _createFor, a taken name is a plain failure here and nothing is written back.
  if (code != 0) return code;
  const uint32_t handle = uint32_t(object->getHandle());
  const uint64_t app = object->getAppAddress(), sys = object->getSysAddress();
  if (!_put(reinterpret_cast<uint32_t*>(uintptr_t(block->words[1])), handle) ||
      !_put(reinterpret_cast<uint64_t*>(uintptr_t(block->words[2])), app) ||
      !_put(reinterpret_cast<uint64_t*>(uintptr_t(block->words[3])), sys)) {
    return QXERROR_INVALID_ADDRESS;
  }
  return 0;
}

// Same layout as _createMappedEntry except for word 2, which is the application buffer to lock and
// not a place for a result.
int _createLockedEntry(QXCallBlock* block) {
  char name[kMaxName];
  if (!_copyName(reinterpret_cast<const char*>(uintptr_t(block->words[4])), name)) return QXERROR_INVALID_ADDRESS;
  if (!_atWindowsLevel()) return QXERROR_WRONG_CONTEXT;
  _Held<KrnlUserSharedMem> object;
  const uint32_t flags = uint32_t(block->words[6]) | QXF_ALTERNATIVE;
  const int32_t code = _createHandle(true, name, uint32_t(block->words[5]), flags, block->words[2], &object);
  if (code != 0) return code;
  const uint32_t handle = uint32_t(object->getHandle());
  const uint64_t sys = object->getSysAddress();
  if (!_put(reinterpret_cast<uint32_t*>(uintptr_t(block->words[1])), handle) ||
      !_put(reinterpret_cast<uint64_t*>(uintptr_t(block->words[3])), sys)) {
    return QXERROR_INVALID_ADDRESS;
  }
  return 0;
}

// Takes one use from the object and terminates it with the last. Of two
// frees that found the same handle at once only the first closes it.
void _free(KrnlSharedMem* object) {
  if (_uninstallSignal(object) == 0) {
    // The exchange returns the old value: the first caller gets 0 and terminates the object, a
    // second gets 1 and leaves.
    if (__atomic_exchange_n(&object->terminated, uint8_t(1), __ATOMIC_SEQ_CST) != 0) return;
    object->terminate();
  }
}

int _freeEntry(QXCallBlock* block) {
  // Held through the free: a second free racing this one must not find the
  // object gone under it.
  _Held<KrnlSharedMem> object = _sharedMemOf(int32_t(block->words[1]));
  if (object == nullptr) return QXERROR_INVALID_HANDLE;
  _free(object);
  return 0;
}

// Classic 101: an application buffer locked for the remote-procedure-call
// channel; word 1 receives the handle either way.
int _lockBufferEntry(QXCallBlock* block) {
  KrnlLockedSharedMem* object = nullptr;
  int32_t code = _allocHandle(&object, _string<char>(), 0);
  if (object == nullptr) {
    block->words[1] = 0;
    return code != 0 ? code : QXERROR_FAILED;
  }
  // A failed lock leaves the handle allocated without locked pages. Word 1 still names it, so it
  // can be freed by handle like one that succeeded.
  code = object->lock(block->words[2], uint32_t(block->words[3]));
  block->words[1] = uint64_t(int64_t(object->getHandle()));
  return code;
}

}  // namespace

SharedMemSvc::SharedMemSvc() : _SingleInstance<SharedMemSvc>(this) {
  OldSharedMemList::_onRealTimeMode(_currentRealTimeMode(), true);
  _registerDispatchEntry(171, &QX_getSharedMemEx);
  Kernel* kernel = _kernel();
  kernel->registerDispatch(900, new ClassicDispatchEntry(&_createMappedEntry));
  kernel->registerDispatch(456, new ClassicDispatchEntry(&_createLockedEntry));
  // Both classic codes, 28 and 97, free by handle through the same function.
  kernel->registerDispatch(QX_API_CODE_CLASSIC(28), new ClassicDispatchEntry(&_freeEntry));
  kernel->registerDispatch(QX_API_CODE_CLASSIC(97), new ClassicDispatchEntry(&_freeEntry));
  kernel->registerDispatch(QX_API_CODE_CLASSIC(101), new ClassicDispatchEntry(&_lockBufferEntry));
}

SharedMemSvc::~SharedMemSvc() {
  // The table owns its masters. master() adds entries and erases none, so a pointer it returned,
  // including the one in a release hook, holds until this point.
  for (auto i = names.begin(); i != names.end(); i.increment()) delete i->value;
  names.clear();
  listA.erase(listA.begin(), listA.end());
  listB.erase(listB.begin(), listB.end());
}

ShareMaster* SharedMemSvc::master(const _string<char>& name) {
  // Covers the lookup and the insertion together; otherwise two callers with the same new name
  // could each insert a master and end up with separate blocks.
  namesMutex.request(0);
  auto found = names.find(name);
  ShareMaster* result = found != names.end() ? found->value : nullptr;
  if (result == nullptr) {
    result = new ShareMaster();
    names.insert(name, result);
  }
  namesMutex.release();
  return result;
}

// ---- interface functions ----------------------------------------------------------

int QX_createMappedSharedMem(int32_t* phHandle, const char* name, int32_t size, int32_t flags) {
  return _createFor("QX_createMappedSharedMem", false, phHandle, name, size, flags);
}

int QX_createLockedSharedMem(int32_t* phHandle, const char* name, int32_t size, int32_t flags) {
  return _createFor("QX_createLockedSharedMem", true, phHandle, name, size, flags);
}

int QX_createSharedMemEx(int32_t* phHandle, const char* pName, int32_t size, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_createSharedMemEx(phHandle=%08x pName=\"%s\", size=%d flags=%08x)",
            unsigned(uintptr_t(phHandle)), _TracedText(pName).text, int(size), unsigned(flags));
  if (phHandle == nullptr) return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Wrong parameter 'phHandle'", __LINE__);
  // Tests the output pointer before anything is created, and leaves 0 there if the creation then
  // stops early.
  if (!_put(phHandle, int32_t(0))) return QXERROR_INVALID_ADDRESS;
  // This call has been traced already, so the inner function is told to stay quiet; that also
  // drops its error reports.
  const int32_t passed = int32_t(uint32_t(flags) | QXF_NO_CHECK);
  if ((uint32_t(flags) & QXF_ALTERNATIVE) != 0) return QX_createLockedSharedMem(phHandle, pName, size, passed);
  return QX_createMappedSharedMem(phHandle, pName, size, passed);
}

int QX_getSharedMemEx(int32_t handle, void** ppPtr, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_getSharedMemEx(handle=%08x ppPtr=%p, flags=%08x)", unsigned(handle),
            static_cast<void*>(ppPtr), unsigned(flags));
  if (handle == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (ppPtr == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  // Held while the addresses are read: a close meanwhile leaves it alive.
  _Held<KrnlSharedMem> object = _sharedMemOf(handle);
  if (object == nullptr) return QXERROR_INVALID_HANDLE;
  // Without QXF_USER_EXEC, for example with flags 0, the caller gets the kernel address.
  const uint64_t address = (uint32_t(flags) & QXF_USER_EXEC) != 0 ? object->getAppAddress() : object->getSysAddress();
  return _put(ppPtr, reinterpret_cast<void*>(uintptr_t(address))) ? 0 : QXERROR_INVALID_ADDRESS;
}

int QX_getSharedMem(void** ppPtr, const char* pName) {
  if (_tracingOn != 0)
    _logApi(kMsgIdApi, "QX_getSharedMem(ppPtr=%p, pName=\"%s\")", static_cast<void*>(ppPtr), _TracedText(pName).text);
  if (ppPtr == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  char name[kMaxName];
  if (!_copyName(pName, name)) return QXERROR_INVALID_ADDRESS;
  // A null pName ends here too, since _copyName turns it into an empty name.
  if (name[0] == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  HandleSvc* table = _handleSvc();
  // Held while its address is read: a close meanwhile leaves it alive.
  _HandleRef held = table != nullptr ? table->referenceNamed(kTypeSharedMem, _string<char>(name)) : _HandleRef();
  KrnlObject* object = held.get();
  if (object == nullptr) {
    _reportError(QXERROR_NOT_AN_OBJECT, "Name does not refer to an object.", kSource, __LINE__);
    return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  }
  // A hold keeps the object in memory but does not keep it open, so an object found by name may
  // already be terminated.
  if (__atomic_load_n(&object->terminated, __ATOMIC_SEQ_CST)) {
    _reportError(kHandleTerminated, "Handle object is already terminated.", kSource, __LINE__);
    return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  }
  auto* memory = dynamic_cast<KrnlSharedMem*>(object);
  if (memory == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  // The hold ends on return, so nothing in this call keeps the block alive for as long as the
  // caller uses the address.
  const uint64_t address = memory->getSysAddress();
  return _put(ppPtr, reinterpret_cast<void*>(uintptr_t(address))) ? 0 : QXERROR_INVALID_ADDRESS;
}

int QX_freeSharedMemEx(int32_t handle, int32_t flags) {
  if (_tracing(flags))
    _logApi(kMsgIdApi, "QX_freeSharedMemEx(handle=%08x, flags=%08x)", unsigned(handle), unsigned(flags));
  _Held<KrnlSharedMem> object = _sharedMemOf(handle);
  // An unknown handle is not an error here: the function returns 0, where _freeEntry returns
  // QXERROR_INVALID_HANDLE.
  if (object != nullptr) _free(object);
  return 0;
}

// Kept for kernel DLLs that import it; the information is not offered.
int QX_querySharedMemInfo(int32_t, void*, int32_t) { return QXERROR_NOT_SUPPORTED; }

namespace {

int32_t _copyChecks(const char* name, void* pBuffer, void* pAppPtr, int32_t size, int32_t offset) {
  if (_tracingOn != 0)
    _logApi(kMsgIdApi, "%s(pBuffer=%p, pAppPtr=%p, size=%d, offset=%d)", name, pBuffer, pAppPtr, int(size), int(offset));
  if (pBuffer == nullptr)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 1), "Bad value for 1st parameter 'pBuffer' (pBuffer == null)",
                __LINE__);
  if (pAppPtr == nullptr)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 2), "Bad value for 2nd parameter 'pAppPtr' (pAppPtr == null)",
                __LINE__);
  // Must come before the size is widened to size_t, where -1 would turn into the largest possible
  // count.
  if (size <= 0)
    return _bad(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Bad value for 3rd parameter 'size' (size <= 0)", __LINE__);
  return 0;
}

// The checked copy of size bytes between the caller's buffer and the
// application address; a range that is not mapped fails instead of faulting.
int32_t _copyApp(void* to, const void* from, int32_t size, bool toApp) {
  // The direction decides which pointer is checked as the application's: the destination for a
  // write, the source for a read.
  const NTSTATUS status = toApp ? nt::copyToUser(to, from, size_t(size)) : nt::copyFromUser(to, from, size_t(size));
  return status == 0 ? 0 : QXERROR_INVALID_ADDRESS;
}

}  // namespace

int QX_readMem(void* pBuffer, void* pAppPtr, int32_t size, int32_t offset) {
  if (int32_t code = _copyChecks("QX_readMem", pBuffer, pAppPtr, size, offset)) return code;
  // The offset counts bytes and may be negative: 0x1000 with -16 reads from 0xFF0.
  auto* source = static_cast<uint8_t*>(pAppPtr) + offset;
  if (source == nullptr) return 0;
  return _copyApp(pBuffer, source, size, false);
}

int QX_writeMem(void* pBuffer, void* pAppPtr, int32_t size, int32_t offset) {
  if (int32_t code = _copyChecks("QX_writeMem", pBuffer, pAppPtr, size, offset)) return code;
  // Here pBuffer is the source and the application address the destination, the reverse of
  // QX_readMem with the same parameter order.
  auto* target = static_cast<uint8_t*>(pAppPtr) + offset;
  if (target == nullptr) return 0;
  return _copyApp(target, pBuffer, size, true);
}

}  // namespace QXC
