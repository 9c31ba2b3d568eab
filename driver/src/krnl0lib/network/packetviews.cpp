// Views of frame blocks in an application: an MDL over the block, mapped in
// user mode into the calling process, and removed in that process again.
#include "krnl0lib/network/packetviews.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/packetmemory.h"
#include "nt/mm.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "qxerror.h"

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/network/packetviews";
}  // namespace

bool PacketViews::_has(const uint8_t* block) {
  for (int32_t i = 0; i < views_.size(); ++i) {
    if (views_[i].block == block) return true;
  }
  return false;
}

int32_t PacketViews::mapFor(const void* owner) {
  // Read before the blocks are listed: a block that comes in between leaves an older number stored
  // below, so the next call looks again.
  const uint32_t generation = PacketMemory::_generation();
  {
    _SpinGuard guard(lock_);
    if (owner == mappedOwner_ && generation == mappedGeneration_ && views_.size() != 0) return 0;
  }
  _Vector<PacketMemory::FrameBlock> blocks;
  PacketMemory::_frameBlocksOf(owner, &blocks);
  for (int32_t i = 0; i < blocks.size(); ++i) {
    const PacketMemory::FrameBlock& b = blocks[i];
    {
      _SpinGuard guard(lock_);
      // The lock is let go before the mapping, which cannot run at a spin lock's raised level.
      if (_has(b.block)) continue;
    }
    // A block that is being freed is not shown any more.
    if (!PacketMemory::_pin(b.block)) continue;
    MDL* mdl = IoAllocateMdl(b.block, ULONG(b.bytes), FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
      PacketMemory::_unpin(b.block);
      return _reportError(QXERROR_NO_MEMORY, "Failed to map packet memory into the application", kSource, __LINE__);
    }
    // Contiguous memory is never paged out, so the MDL is filled without locking pages.
    MmBuildMdlForNonPagedPool(mdl);
    void* view = nullptr;
    // A failed user-mode mapping raises an exception instead of returning null.
    const NTSTATUS status = SehGuard([&] {
      view = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    });
    if (status != 0 || view == nullptr) {
      // Views made in earlier rounds stay; a later call skips them through _has().
      IoFreeMdl(mdl);
      PacketMemory::_unpin(b.block);
      return _reportError(QXERROR_NO_MEMORY, "Failed to map packet memory into the application", kSource, __LINE__);
    }
    PEPROCESS process = PsGetCurrentProcess();
    // Keeps the process object valid for unmapAll(), which may run in another process.
    ObReferenceObject(process);
    _SpinGuard guard(lock_);
    views_.append(View{b.block, b.bytes, reinterpret_cast<uint64_t>(view), mdl, process});
  }
  _SpinGuard guard(lock_);
  mappedOwner_ = owner;
  mappedGeneration_ = generation;
  return 0;
}

uint64_t PacketViews::toApplication(const uint8_t* frame) {
  _SpinGuard guard(lock_);
  for (int32_t i = 0; i < views_.size(); ++i) {
    const View& v = views_[i];
    // A block at 0x1000 seen at 0x70000 turns frame 0x1840 into 0x70840.
    if (frame >= v.block && frame < v.block + v.bytes) return v.application + uint64_t(frame - v.block);
  }
  return 0;
}

int32_t PacketViews::count() {
  _SpinGuard guard(lock_);
  return views_.size();
}

void PacketViews::unmapAll() {
  for (;;) {
    View v{};
    {
      _SpinGuard guard(lock_);
      // Without this, mapFor() could take its short way out while views are still being removed.
      mappedOwner_ = nullptr;
      if (views_.size() == 0) return;
      v = views_[views_.size() - 1];
      views_.erase(views_.end() - 1);
    }
    // A user address means something only in its own process, so the unmapping has to run attached
    // to it.
    const bool elsewhere = v.process != PsGetCurrentProcess();
    KAPC_STATE attachment;
    if (elsewhere) KeStackAttachProcess(v.process, &attachment);
    MmUnmapLockedPages(reinterpret_cast<void*>(v.application), v.mdl);
    if (elsewhere) KeUnstackDetachProcess(&attachment);
    ObDereferenceObject(v.process);
    IoFreeMdl(v.mdl);
    // Last, because this may free the block that the view and the MDL describe.
    PacketMemory::_unpin(v.block);
  }
}

}  // namespace QXC
