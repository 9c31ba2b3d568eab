/*
 * Hands out the simulated machine's memory and builds the kernel's memory routines on it: pool,
 * MDLs, contiguous blocks, section views, virtual memory, DMA buffers and copies to and from user
 * memory. MemoryManager records what it gives out in tables guarded by lock_, and the freeing
 * routines look addresses up there. Mappings are shared views of the file behind physical memory,
 * so one frame can appear at several addresses with the same contents. The global routines check
 * arguments, resolve process handles and turn a failed lookup into a status or a bug check.
 */
#include "nt/mm.h"
#include "nt/user_range.h"

#include "nt/bugcheck.h"
#include "nt/io.h"
#include "nt/machine_link.h"
#include "nt/object.h"
#include "nt/process.h"
#include "nt/seh.h"
#include "nt/system.h"

#include "machine/code_memory.h"
#include "machine/device_windows.h"
#include "machine/fault.h"
#include "machine/fresh_mapping.h"
#include "machine/machine.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace nt {

namespace {

// Small requests get a power-of-two slot between these bounds; anything larger takes whole pages.
constexpr uint32_t smallestSlot = 16;
constexpr uint32_t largestSlot = 2048;
// Owner of mappings made by ZwAllocateVirtualMemory: their frames are freed
// with the mapping.
char virtualMemoryOwner;

// Doubles from the smallest slot until the size fits: 100 gives 128, and 0 gives 16. Callers send
// only sizes up to largestSlot here, so a slot never exceeds half a page.
uint32_t slotSizeFor(SIZE_T size) {
  uint32_t slot = smallestSlot;
  while (slot < size) slot *= 2;
  return slot;
}

uint8_t* kernelAddress(uint64_t physical) {
  return static_cast<uint8_t*>(physicalMemory().toKernel(physical));
}

}  // namespace

MemoryManager::MemoryManager() = default;

MemoryManager::~MemoryManager() {
  std::lock_guard guard(lock_);
  // Only the address ranges are removed here. The frames behind them are not touched, so this step
  // needs no machine.
  for (auto& [address, mapping] : mappings_) munmap(reinterpret_cast<void*>(address), mapping.size);
}

// Large requests own whole pages; small ones take a slot from a page cut into slots of one size.
// Either way the block is entered in pool_ under its address, which is what poolFree searches.
// Zeroing covers the bytes asked for, not the rest of the slot or page.
void* MemoryManager::poolAllocate(SIZE_T size, ULONG tag, bool zero) {
  if (currentMachine() == nullptr) return nullptr;
  std::lock_guard guard(lock_);
  auto& memory = physicalMemory();
  if (size > largestSlot) {
    // Rounds up to whole pages: 5000 bytes become 8192 with 4 KiB pages.
    uint64_t bytes = (size + PAGE_SIZE - 1) & ~uint64_t{PAGE_SIZE - 1};
    auto physical = memory.allocate(bytes);
    if (!physical) return nullptr;
    uint8_t* address = kernelAddress(*physical);
    // Keeps both sizes: the requested one for the usage report, the rounded one for giving the
    // pages back.
    pool_[reinterpret_cast<uintptr_t>(address)] = PoolBlock{size, tag, *physical, bytes};
    if (zero) std::memset(address, 0, size);
    return address;
  }
  uint32_t slot = slotSizeFor(size);
  auto& free = freeSlots_[slot];
  if (free.empty()) {
    auto page = memory.allocate(PAGE_SIZE);
    if (!page) return nullptr;
    // Keyed by the page's physical address, which poolFree can derive from any slot in it.
    slabs_[*page] = Slab{slot, 0};
    uintptr_t base = reinterpret_cast<uintptr_t>(kernelAddress(*page));
    // Slots are pushed from the top of the page down, so that taking from the back hands out the
    // lowest first. For 2048-byte slots this pushes base + 2048, then base.
    for (uint32_t offset = PAGE_SIZE; offset >= slot; offset -= slot) free.push_back(base + offset - slot);
  }
  uintptr_t address = free.back();
  free.pop_back();
  uint64_t physical = *physicalMemory().toPhysical(reinterpret_cast<void*>(address));
  // Masking finds the slab: a slot at physical 0x12340 lies in page 0x12000. The count of used
  // slots decides when poolFree may return the page.
  ++slabs_[physical & ~uint64_t{PAGE_SIZE - 1}].used;
  pool_[address] = PoolBlock{size, tag, physical, slot};
  if (zero) std::memset(reinterpret_cast<void*>(address), 0, size);
  return reinterpret_cast<void*>(address);
}

// Looks the block up by its exact start, so a pointer into the middle of a block is a bad free as
// well. With checkTag false the block goes whatever its tag.
void MemoryManager::poolFree(void* block, ULONG tag, bool checkTag) {
  std::unique_lock guard(lock_);
  auto it = pool_.find(reinterpret_cast<uintptr_t>(block));
  if (it == pool_.end()) {
    // The lock is dropped first so that code run by the bug check can still enter the memory
    // manager.
    guard.unlock();
    // Freeing what is not (or no longer) a pool block.
    KeBugCheckEx(BAD_POOL_CALLER, 7, 0, reinterpret_cast<ULONG_PTR>(block), 0);
  }
  if (checkTag && it->second.tag != tag) {
    // Read before unlocking, since another thread could remove the entry afterwards.
    ULONG expected = it->second.tag;
    guard.unlock();
    KeBugCheckEx(BAD_POOL_CALLER, 0x0A, reinterpret_cast<ULONG_PTR>(block), tag, expected);
  }
  // Copied out because erasing the entry invalidates the iterator.
  PoolBlock pooled = it->second;
  pool_.erase(it);
  auto& memory = physicalMemory();
  // Slots are at most 2048 bytes, so a page or more here means a block with pages of its own. A
  // 2049-byte request, for example, was recorded with 4096.
  if (pooled.bytes >= PAGE_SIZE) {
    memory.free(pooled.physical, pooled.bytes);
    return;
  }
  uint64_t page = pooled.physical & ~uint64_t{PAGE_SIZE - 1};
  auto slab = slabs_.find(page);
  auto& free = freeSlots_[slab->second.slotSize];
  free.push_back(reinterpret_cast<uintptr_t>(block));
  if (--slab->second.used == 0) {
    // Give an empty page back so that a balanced run leaves memory as it was.
    uintptr_t base = reinterpret_cast<uintptr_t>(kernelAddress(page));
    // The page's free slots must leave the list before the page is freed, or a later allocation
    // would receive an address in memory that now belongs to someone else.
    std::erase_if(free, [&](uintptr_t slot) { return slot >= base && slot < base + PAGE_SIZE; });
    slabs_.erase(slab);
    memory.free(page, PAGE_SIZE);
  }
}

// True only for the start address of a live block, not for addresses inside it.
bool MemoryManager::isPoolBlock(const void* block) const {
  std::lock_guard guard(lock_);
  return pool_.count(reinterpret_cast<uintptr_t>(block)) != 0;
}

// Rounds the size up to whole pages and leaves the placement limits to the physical allocator. The
// contents are not cleared here. Null means no machine, a zero size or no fitting range.
void* MemoryManager::contiguousAllocate(SIZE_T size, uint64_t lowest, uint64_t highest,
                                        uint64_t boundary) {
  if (currentMachine() == nullptr || size == 0) return nullptr;
  uint64_t bytes = (size + PAGE_SIZE - 1) & ~uint64_t{PAGE_SIZE - 1};
  machine::AllocationLimits limits;
  limits.lowest = lowest;
  limits.highest = highest;
  limits.boundary = boundary;
  auto physical = physicalMemory().allocate(bytes, limits);
  if (!physical) return nullptr;
  uint8_t* address = kernelAddress(*physical);
  std::lock_guard guard(lock_);
  // The rounded size is stored, so contiguousFree returns exactly what was taken.
  contiguous_[reinterpret_cast<uintptr_t>(address)] = bytes;
  return address;
}

// False for an address that is unknown or already freed; the callers raise the bug check, each
// with its own code. When asked for, size receives the rounded length, not the one first
// requested.
bool MemoryManager::contiguousFree(void* address, SIZE_T* size) {
  std::lock_guard guard(lock_);
  auto it = contiguous_.find(reinterpret_cast<uintptr_t>(address));
  if (it == contiguous_.end()) return false;
  if (size != nullptr) *size = it->second;
  physicalMemory().free(*physicalMemory().toPhysical(address), it->second);
  contiguous_.erase(it);
  return true;
}

// Marks an MDL as owner of its frames, which sets it apart from an MDL that merely describes a
// buffer.
void MemoryManager::notePageSet(MDL* mdl) {
  std::lock_guard guard(lock_);
  pageSets_[mdl] = true;
}

// False when the MDL was never noted or was already forgotten, which is how a second
// MmFreePagesFromMdl is caught.
bool MemoryManager::forgetPageSet(MDL* mdl) {
  std::lock_guard guard(lock_);
  return pageSets_.erase(mdl) != 0;
}

// Makes scattered frames appear as one continuous range, in the order given. A null process marks
// a system mapping. The owner is only compared, never followed, by mappingOf and unmap. Nothing is
// recorded when mapping fails, so the frames then remain the caller's to free.
void* MemoryManager::mapFrames(const std::vector<PFN_NUMBER>& frames, EPROCESS* process, void* owner) {
  if (frames.empty()) return nullptr;
  size_t size = frames.size() * PAGE_SIZE;
  // Reserves the whole range first, so that the fixed mappings below replace only addresses that
  // are already ours.
  void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  int fd = physicalMemory().fd();
  size_t i = 0;
  while (i < frames.size()) {
    // Neighbouring frames share one mmap call: frames 5, 6, 7, 20 need two, for runs of 3 and 1.
    size_t run = 1;
    while (i + run < frames.size() && frames[i + run] == frames[i] + run) ++run;
    void* at = static_cast<uint8_t*>(base) + i * PAGE_SIZE;
    // A frame's offset in the file is its number times the page size. MAP_SHARED makes a write
    // through one mapping visible through the others.
    void* mapped = mmap(at, run * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                        static_cast<off_t>(frames[i] * PAGE_SIZE));
    if (mapped == MAP_FAILED) {
      // Unmapping the full reservation also removes the runs mapped so far.
      munmap(base, size);
      return nullptr;
    }
    i += run;
  }
  machine::clearStalePoison(base, size);
  std::lock_guard guard(lock_);
  mappings_[reinterpret_cast<uintptr_t>(base)] = Mapping{size, frames, process, owner};
  if (process != nullptr) {
    // viewLock is taken while lock_ is held. Code holding viewLock must therefore not call into
    // the memory manager, or two threads could wait for each other.
    std::lock_guard viewGuard(process->viewLock);
    process->views[reinterpret_cast<uintptr_t>(base)] = UserView{reinterpret_cast<uintptr_t>(base), size, owner};
  }
  return base;
}

// Accepts any address inside the mapping, not just its base, so callers can pass a pointer that
// includes an MDL's byte offset. The process must match the one it was mapped for; null matches
// system mappings only.
bool MemoryManager::unmap(const void* address, EPROCESS* process, std::vector<PFN_NUMBER>* frames) {
  Mapping mapping;
  uintptr_t base;
  {
    std::lock_guard guard(lock_);
    // Finds the first mapping that starts above the address; the one before it is the only one
    // that can contain it.
    auto it = mappings_.upper_bound(reinterpret_cast<uintptr_t>(address));
    if (it == mappings_.begin()) return false;
    --it;
    if (reinterpret_cast<uintptr_t>(address) >= it->first + it->second.size ||
        it->second.process != process) {
      return false;
    }
    base = it->first;
    // Taken out of the table under the lock, so of two threads unmapping the same range only one
    // goes on.
    mapping = std::move(it->second);
    mappings_.erase(it);
  }
  // Both table entries are gone before munmap. Afterwards the host may give the same base to a new
  // mapping, and a late erase would remove that mapping's entry.
  if (process != nullptr) {
    std::lock_guard viewGuard(process->viewLock);
    process->views.erase(base);
  }
  munmap(reinterpret_cast<void*>(base), mapping.size);
  // Only frames from ZwAllocateVirtualMemory belong to their mapping. Frames of MDLs and section
  // views outlive it.
  if (mapping.owner == &virtualMemoryOwner) {
    for (PFN_NUMBER frame : mapping.frames) physicalMemory().free(frame * PAGE_SIZE, PAGE_SIZE);
  }
  // Comes last because the move empties the list that the loop above reads.
  if (frames != nullptr) *frames = std::move(mapping.frames);
  return true;
}

// Searches all mappings and returns the matching one with the lowest address, or null. A null
// process asks for a system mapping.
void* MemoryManager::mappingOf(void* owner, EPROCESS* process) const {
  std::lock_guard guard(lock_);
  for (auto& [address, mapping] : mappings_) {
    if (mapping.owner == owner && mapping.process == process) return reinterpret_cast<void*>(address);
  }
  return nullptr;
}

// Gathers the bases first and unmaps afterwards, because unmap takes lock_ itself and erases from
// the table being walked. Frames of virtual memory are freed along the way.
void MemoryManager::releaseProcessViews(EPROCESS* process) {
  std::vector<uintptr_t> bases;
  {
    std::lock_guard guard(lock_);
    for (auto& [address, mapping] : mappings_) {
      if (mapping.process == process) bases.push_back(address);
    }
  }
  for (uintptr_t base : bases) unmap(reinterpret_cast<void*>(base), process);
}

// Tries the mappings made by mapFrames first, then the machine's own translation for addresses
// such as pool blocks. On failure it returns false and leaves the output untouched, which
// MmGetPhysicalAddress relies on.
bool MemoryManager::physicalOf(const void* address, uint64_t* physical) const {
  {
    std::lock_guard guard(lock_);
    auto it = mappings_.upper_bound(reinterpret_cast<uintptr_t>(address));
    if (it != mappings_.begin()) {
      --it;
      // The offset picks the frame and the place in it: 0x2010 is byte 0x10 of frames[2]. An
      // address past the end of this mapping falls through to the second lookup.
      uintptr_t offset = reinterpret_cast<uintptr_t>(address) - it->first;
      if (offset < it->second.size) {
        *physical = it->second.frames[offset / PAGE_SIZE] * PAGE_SIZE + offset % PAGE_SIZE;
        return true;
      }
    }
  }
  // Checked here because physicalMemory throws without a machine.
  if (currentMachine() == nullptr) return false;
  auto found = physicalMemory().toPhysical(address);
  if (!found) return false;
  *physical = *found;
  return true;
}

// Tells whether the range touches a mapping that does not belong to process; system mappings count
// as such for a non-null process.
bool MemoryManager::meetsMappingOutside(uintptr_t start, size_t length, const EPROCESS* process) const {
  // A zero length is treated as one byte, so that the address itself is still tested.
  const uintptr_t end = start + (length != 0 ? length : 1);
  std::lock_guard guard(lock_);
  auto it = mappings_.upper_bound(start);
  // The mapping that starts at or below start may reach into the range, so the walk begins one
  // earlier; the end test in the loop skips it if it does not.
  if (it != mappings_.begin()) --it;
  for (; it != mappings_.end() && it->first < end; ++it) {
    if (it->first + it->second.size > start && it->second.process != process) return true;
  }
  return false;
}

// The table is keyed by address, so adding an adapter twice or removing an unknown one changes
// nothing.
void MemoryManager::noteAdapter(DMA_ADAPTER* adapter, bool add) {
  std::lock_guard guard(lock_);
  if (add) {
    adapters_[adapter] = true;
  } else {
    adapters_.erase(adapter);
  }
}

MemoryUsage MemoryManager::usage() const {
  std::lock_guard guard(lock_);
  MemoryUsage usage;
  usage.poolBlocks = pool_.size();
  for (auto& [address, block] : pool_) {
    // Sums the sizes asked for, not the larger slots or pages that hold them.
    usage.poolBytes += block.size;
    ++usage.poolBlocksByTag[block.tag];
  }
  usage.contiguousBlocks = contiguous_.size();
  usage.mdlPageSets = pageSets_.size();
  for (auto& [address, mapping] : mappings_) {
    if (mapping.process == nullptr) {
      ++usage.systemMappings;
    } else {
      ++usage.userViews;
    }
  }
  usage.dmaAdapters = adapters_.size();
  return usage;
}

std::string MemoryManager::describeUsage() const {
  // Works on a snapshot, so the lock is not held while the text is built.
  MemoryUsage u = usage();
  std::ostringstream out;
  for (auto& [tag, count] : u.poolBlocksByTag) {
    char text[5];
    // The tag's bytes are its characters in memory order: 0x206C644D prints as "Mdl " on a
    // little-endian host.
    std::memcpy(text, &tag, 4);
    text[4] = 0;
    out << "pool '" << text << "': " << count << " blocks\n";
  }
  out << "contiguous blocks: " << u.contiguousBlocks << "\nMDL page sets: " << u.mdlPageSets
      << "\nsystem mappings: " << u.systemMappings << "\nuser views: " << u.userViews
      << "\nDMA adapters: " << u.dmaAdapters << "\n";
  return out.str();
}

}  // namespace nt

// ---------------------------------------------------------------------------
// Pool.

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
  // The pool type makes no difference to where the block comes from, and the contents are left as
  // they are.
  return nt::windows().memory().poolAllocate(size, tag, false);
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size) {
  return ExAllocatePoolWithTag(type, size, 0x656E6F4E);  // "None"
}

namespace {

// Executable blocks by address, with their size for the unmapping.
struct ExecutablePool {
  // Guards blocks, since allocation and freeing may come from several threads.
  std::mutex lock;
  std::map<uintptr_t, SIZE_T> blocks;
};

ExecutablePool& executablePool() {
  static ExecutablePool pool;
  return pool;
}

// Executable blocks come from the machine's code memory and are recorded in this separate table.
// They are therefore not in pool_ and do not show in the usage report.
PVOID allocateExecutable(SIZE_T size) {
  uint8_t* block = machine::allocateCode(size);
  if (block == nullptr) return nullptr;
  ExecutablePool& pool = executablePool();
  std::lock_guard guard(pool.lock);
  pool.blocks[reinterpret_cast<uintptr_t>(block)] = size;
  return block;
}

// False when block is no executable block.
bool freeExecutable(PVOID block) {
  SIZE_T size;
  {
    ExecutablePool& pool = executablePool();
    std::lock_guard guard(pool.lock);
    auto it = pool.blocks.find(reinterpret_cast<uintptr_t>(block));
    if (it == pool.blocks.end()) return false;
    size = it->second;
    // Removing the entry under the lock lets only one caller go on to freeCode. The size has to
    // come from the table because the freeing routines are not given one.
    pool.blocks.erase(it);
  }
  machine::freeCode(static_cast<uint8_t*>(block), size);
  return true;
}

}  // namespace

PVOID ExAllocatePool2(ULONG64 flags, SIZE_T size, ULONG tag) {
  // A zero tag is refused here, unlike in ExAllocatePoolWithTag.
  if (tag == 0) return nullptr;
  if (flags & POOL_FLAG_NON_PAGED_EXECUTE) return allocateExecutable(size);
  // Blocks are cleared unless the caller opts out, the reverse of ExAllocatePoolWithTag, which
  // does not clear them.
  return nt::windows().memory().poolAllocate(size, tag, (flags & POOL_FLAG_UNINITIALIZED) == 0);
}

void ExFreePoolWithTag(PVOID block, ULONG tag) {
  // Executable blocks are tried first, because poolFree would not find them and would bug check.
  // Their tag is not compared.
  if (freeExecutable(block)) return;
  nt::windows().memory().poolFree(block, tag, true);
}

void ExFreePool(PVOID block) {
  if (freeExecutable(block)) return;
  // The 0 is only a filler: with checkTag false no tag is compared.
  nt::windows().memory().poolFree(block, 0, false);
}

// ---------------------------------------------------------------------------
// MDLs.

namespace {

// allocateMdl and IoFreeMdl must use the same tag, or poolFree would bug check on every MDL.
constexpr ULONG mdlTag = 0x206C644D;  // "Mdl "

// Counts the pages touched, not the bytes divided by the page size: 2 bytes at offset 4095 span
// two pages.
ULONG mdlPages(MDL* mdl) { return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), mdl->ByteCount); }

// Copies the frame numbers out of the MDL. They must have been filled in before, since a new MDL's
// array holds nothing useful.
std::vector<PFN_NUMBER> framesOf(MDL* mdl) {
  PFN_NUMBER* pfns = MmGetMdlPfnArray(mdl);
  return std::vector<PFN_NUMBER>(pfns, pfns + mdlPages(mdl));
}

// Describes the buffer only. The frame array is filled later, by MmBuildMdlForNonPagedPool,
// MmProbeAndLockPages or allocatePagesForMdl.
void initializeMdl(MDL* mdl, PVOID va, SIZE_T length) {
  auto address = reinterpret_cast<ULONG_PTR>(va);
  mdl->Next = nullptr;
  // Size is a signed 16-bit field, so large MDLs are capped at 0x7FFF. The page count is therefore
  // always taken from ByteCount and the offset, never from Size.
  mdl->Size = static_cast<CSHORT>(std::min<size_t>(
      sizeof(MDL) + sizeof(PFN_NUMBER) * ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, length), 0x7FFF));
  mdl->MdlFlags = 0;
  mdl->Process = nullptr;
  mdl->MappedSystemVa = nullptr;
  // Splits the address into page and offset: 0x12345 becomes StartVa 0x12000 and ByteOffset 0x345.
  mdl->StartVa = reinterpret_cast<PVOID>(address & ~ULONG_PTR{PAGE_SIZE - 1});
  mdl->ByteCount = static_cast<ULONG>(length);
  mdl->ByteOffset = static_cast<ULONG>(address & (PAGE_SIZE - 1));
}

MDL* allocateMdl(PVOID va, SIZE_T length) {
  ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(va, length);
  // The frame array follows the header in the same block, so the block is sized by the pages
  // spanned.
  auto* mdl = static_cast<MDL*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL) + pages * sizeof(PFN_NUMBER), mdlTag));
  if (mdl != nullptr) initializeMdl(mdl, va, length);
  return mdl;
}

// Gathers single pages between low and high and wraps them in an MDL that owns them. Fewer pages
// than asked are a success unless MM_ALLOCATE_FULLY_REQUIRED is set, so callers must look at
// ByteCount. Null means no machine, a zero size, an unknown node, no page at all or no room for
// the MDL.
MDL* allocatePagesForMdl(uint64_t low, uint64_t high, SIZE_T totalBytes, ULONG flags, bool anyNode,
                         ULONG node) {
  if (nt::currentMachine() == nullptr || totalBytes == 0) return nullptr;
  auto& memory = nt::physicalMemory();
  uint64_t pages = (totalBytes + PAGE_SIZE - 1) / PAGE_SIZE;
  uint64_t lowest = low;
  uint64_t highest = high;
  if (!anyNode) {
    auto& nodes = nt::currentMachine()->config().numaNodes;
    if (node < nodes.size()) {
      // Narrows the caller's limits to the node's memory. The upper limit is inclusive, hence the
      // minus 1.
      lowest = std::max(lowest, nodes[node].memoryBase);
      highest = std::min(highest, nodes[node].memoryBase + nodes[node].memorySize - 1);
    } else if (!nodes.empty() || node != 0) {
      // Without configured nodes all memory counts as node 0, and other numbers have none.
      return nullptr;
    }
  }
  bool fullyRequired = (flags & MM_ALLOCATE_FULLY_REQUIRED) != 0;
  // More than the machine has free cannot be had in full: answered at once,
  // without taking every free page first.
  if (fullyRequired && memory.freeBytes() / PAGE_SIZE < pages) return nullptr;
  std::vector<PFN_NUMBER> frames;
  machine::AllocationLimits limits;
  limits.lowest = lowest;
  limits.highest = highest;
  while (frames.size() < pages) {
    auto page = memory.allocate(PAGE_SIZE, limits);
    if (!page) break;
    frames.push_back(*page / PAGE_SIZE);
    // Pages come from the top down and everything above this one was in use
    // or is now ours: the next search starts below it, not at the top again.
    if (*page == 0 || *page - 1 < limits.lowest) break;
    // After a page at 0x5000 the next search may go up to 0x4FFF.
    limits.highest = *page - 1;
  }
  if (frames.empty() || (fullyRequired && frames.size() < pages)) {
    for (PFN_NUMBER frame : frames) memory.free(frame * PAGE_SIZE, PAGE_SIZE);
    return nullptr;
  }
  // Caps the length when pages ran short: 5 pages asked and 3 found give 12288 bytes. The page
  // count computed from the MDL then matches the frames copied into it.
  SIZE_T bytes = std::min<SIZE_T>(totalBytes, frames.size() * PAGE_SIZE);
  // A null address gives a byte offset of 0, so the span needs no extra page.
  MDL* mdl = allocateMdl(nullptr, bytes);
  if (mdl == nullptr) {
    for (PFN_NUMBER frame : frames) memory.free(frame * PAGE_SIZE, PAGE_SIZE);
    return nullptr;
  }
  std::copy(frames.begin(), frames.end(), MmGetMdlPfnArray(mdl));
  if ((flags & MM_DONT_ZERO_ALLOCATION) == 0) {
    // Cleared through the kernel address, as the pages have no mapping of their own yet.
    for (PFN_NUMBER frame : frames) std::memset(memory.toKernel(frame * PAGE_SIZE), 0, PAGE_SIZE);
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  // Without this note MmFreePagesFromMdl would refuse the MDL and bug check.
  nt::windows().memory().notePageSet(mdl);
  return mdl;
}

}  // namespace

MDL* IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer,
                   BOOLEAN chargeQuota, IRP* irp) {
  if (length == 0) return nullptr;
  MDL* mdl = allocateMdl(virtualAddress, length);
  if (mdl == nullptr) return nullptr;
  if (irp != nullptr) {
    // A primary buffer replaces the IRP's MDL pointer; a secondary one goes to the end of the
    // chain.
    if (!secondaryBuffer) {
      irp->MdlAddress = mdl;
    } else {
      MDL* last = irp->MdlAddress;
      while (last != nullptr && last->Next != nullptr) last = last->Next;
      if (last != nullptr) last->Next = mdl;
    }
  }
  return mdl;
}

// Frees the descriptor only; the buffer it describes stays.
void IoFreeMdl(MDL* mdl) { ExFreePoolWithTag(mdl, mdlTag); }

// Translates page by page, because neighbouring virtual pages need not be neighbours in physical
// memory. A page without a translation is a bug check, not an error return.
void MmBuildMdlForNonPagedPool(MDL* mdl) {
  auto& memory = nt::windows().memory();
  PFN_NUMBER* pfns = MmGetMdlPfnArray(mdl);
  ULONG pages = mdlPages(mdl);
  for (ULONG i = 0; i < pages; ++i) {
    uint64_t physical;
    const uint8_t* page = static_cast<const uint8_t*>(mdl->StartVa) + uint64_t{i} * PAGE_SIZE;
    if (!memory.physicalOf(page, &physical)) {
      KeBugCheckEx(0xDA /* SYSTEM_PTE_MISUSE */, 0x2, reinterpret_cast<ULONG_PTR>(mdl),
                   reinterpret_cast<ULONG_PTR>(page), 0);
    }
    pfns[i] = physical / PAGE_SIZE;
  }
  // The buffer already has a kernel address, and the flag makes later mapping calls return it.
  // MDL_MAPPED_TO_SYSTEM_VA stays clear because no mapping was made, so MmUnlockPages has nothing
  // to unmap.
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

// Reports failure by raising a status, so callers need an exception handler around it. The flags
// change only after every page has been translated; a raise midway leaves just some frame numbers
// written.
void MmProbeAndLockPages(MDL* mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation) {
  auto start = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl));
  // The first comparison catches an end that wraps past the top of the address space, which the
  // limit test alone would miss.
  if (accessMode == UserMode &&
      (start + mdl->ByteCount < start || start + mdl->ByteCount > MM_USER_PROBE_ADDRESS)) {
    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
  }
  auto& memory = nt::windows().memory();
  PFN_NUMBER* pfns = MmGetMdlPfnArray(mdl);
  ULONG pages = mdlPages(mdl);
  for (ULONG i = 0; i < pages; ++i) {
    uint64_t physical;
    if (!memory.physicalOf(static_cast<uint8_t*>(mdl->StartVa) + uint64_t{i} * PAGE_SIZE, &physical)) {
      ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    pfns[i] = physical / PAGE_SIZE;
  }
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  // The operation is named from the device's side: IoReadAccess only reads the buffer, the others
  // may write to it.
  if (operation != IoReadAccess) mdl->MdlFlags |= MDL_WRITE_OPERATION;
  if (accessMode == UserMode) mdl->Process = nt::currentProcess();
}

void MmUnlockPages(MDL* mdl) {
  // Unmapping comes first, while the flag and MappedSystemVa still identify the mapping.
  if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0) MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
  mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_WRITE_OPERATION);
  mdl->Process = nullptr;
}

MDL* MmAllocatePagesForMdlEx(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                             PHYSICAL_ADDRESS skipBytes, SIZE_T totalBytes,
                             MEMORY_CACHING_TYPE cacheType, ULONG flags) {
  // Any node will do here. The skip distance and the cache type do not affect the result.
  return allocatePagesForMdl(static_cast<uint64_t>(lowAddress.QuadPart),
                             static_cast<uint64_t>(highAddress.QuadPart), totalBytes, flags, true, 0);
}

MDL* MmAllocateNodePagesForMdlEx(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                                 PHYSICAL_ADDRESS skipBytes, SIZE_T totalBytes,
                                 MEMORY_CACHING_TYPE cacheType, ULONG idealNode, ULONG flags) {
  bool localOnly = (flags & MM_ALLOCATE_FROM_LOCAL_NODE_ONLY) != 0;
  MDL* mdl = allocatePagesForMdl(static_cast<uint64_t>(lowAddress.QuadPart),
                                 static_cast<uint64_t>(highAddress.QuadPart), totalBytes, flags,
                                 false, idealNode);
  // Falls back to all nodes only when the ideal one gave nothing. A partial set from that node
  // counts as success, unless the flags demand the full amount, in which case a shortage there
  // leads to this retry too.
  if (mdl == nullptr && !localOnly) {
    mdl = allocatePagesForMdl(static_cast<uint64_t>(lowAddress.QuadPart),
                              static_cast<uint64_t>(highAddress.QuadPart), totalBytes, flags, true, 0);
  }
  return mdl;
}

MDL* MmAllocatePagesForMdl(PHYSICAL_ADDRESS lowAddress, PHYSICAL_ADDRESS highAddress,
                           PHYSICAL_ADDRESS skipBytes, SIZE_T totalBytes) {
  return MmAllocatePagesForMdlEx(lowAddress, highAddress, skipBytes, totalBytes, MmCached, 0);
}

void MmFreePagesFromMdl(MDL* mdl) {
  // Forgetting the set first makes a second call stop here, before the same frames could be freed
  // twice.
  if (!nt::windows().memory().forgetPageSet(mdl)) {
    KeBugCheckEx(0xDA /* SYSTEM_PTE_MISUSE */, 0x3, reinterpret_cast<ULONG_PTR>(mdl), 0, 0);
  }
  // The mapping must go before the frames, or it would still show pages that may already have a
  // new owner.
  if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0) MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
  for (PFN_NUMBER frame : framesOf(mdl)) nt::physicalMemory().free(frame * PAGE_SIZE, PAGE_SIZE);
  // The MDL itself stays allocated, and its holder frees it separately.
  mdl->MdlFlags &= ~MDL_PAGES_LOCKED;
}

// In kernel mode an MDL has at most one system address, which repeated calls return again. In user
// mode each call makes a new view in the current process. Failure differs as well: kernel mode
// returns null or bug checks as asked, user mode raises a status.
PVOID MmMapLockedPagesSpecifyCache(MDL* mdl, KPROCESSOR_MODE accessMode,
                                   MEMORY_CACHING_TYPE cacheType, PVOID requestedAddress,
                                   ULONG bugCheckOnFailure, ULONG priority) {
  auto& memory = nt::windows().memory();
  if (accessMode == KernelMode) {
    if ((mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
      return mdl->MappedSystemVa;
    }
    void* base = memory.mapFrames(framesOf(mdl), nullptr, mdl);
    if (base == nullptr) {
      if (bugCheckOnFailure) KeBugCheckEx(0xDA, 0x4, reinterpret_cast<ULONG_PTR>(mdl), 0, 0);
      return nullptr;
    }
    // The mapping starts on a page boundary, so the buffer's offset in its first page is added
    // back.
    mdl->MappedSystemVa = static_cast<uint8_t*>(base) + mdl->ByteOffset;
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
  }
  // The MDL's flags and MappedSystemVa are not changed for a user view; MmUnmapLockedPages finds
  // it by address and process.
  void* base = memory.mapFrames(framesOf(mdl), nt::currentProcess(), mdl);
  if (base == nullptr) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
  return static_cast<uint8_t*>(base) + mdl->ByteOffset;
}

PVOID MmMapLockedPages(MDL* mdl, KPROCESSOR_MODE accessMode) {
  return MmMapLockedPagesSpecifyCache(mdl, accessMode, MmCached, nullptr, TRUE, NormalPagePriority);
}

void MmUnmapLockedPages(PVOID baseAddress, MDL* mdl) {
  auto& memory = nt::windows().memory();
  // The recorded address tells the system mapping from a user view of the same MDL.
  if ((mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0 && baseAddress == mdl->MappedSystemVa) {
    memory.unmap(baseAddress, nullptr);
    mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
    mdl->MappedSystemVa = nullptr;
    return;
  }
  // A user view can only be removed while its own process is current, because unmap compares the
  // two.
  if (!memory.unmap(baseAddress, nt::currentProcess())) {
    KeBugCheckEx(0xDA /* SYSTEM_PTE_MISUSE */, 0x5, reinterpret_cast<ULONG_PTR>(baseAddress),
                 reinterpret_cast<ULONG_PTR>(mdl), 0);
  }
}

PVOID MmGetSystemAddressForMdlSafe(MDL* mdl, ULONG priority) {
  // FALSE makes a failed mapping return null, where MmMapLockedPages would bug check in kernel
  // mode.
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

// ---------------------------------------------------------------------------
// Contiguous and physical memory.

PVOID MmAllocateContiguousMemory(SIZE_T numberOfBytes, PHYSICAL_ADDRESS highestAcceptableAddress) {
  return nt::windows().memory().contiguousAllocate(
      numberOfBytes, 0, static_cast<uint64_t>(highestAcceptableAddress.QuadPart), 0);
}

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T numberOfBytes, PHYSICAL_ADDRESS lowest,
                                             PHYSICAL_ADDRESS highest, PHYSICAL_ADDRESS boundary,
                                             MEMORY_CACHING_TYPE cacheType) {
  return nt::windows().memory().contiguousAllocate(numberOfBytes, static_cast<uint64_t>(lowest.QuadPart),
                                                   static_cast<uint64_t>(highest.QuadPart),
                                                   static_cast<uint64_t>(boundary.QuadPart));
}

void MmFreeContiguousMemory(PVOID baseAddress) {
  // Unknown and already freed addresses both end here, as the table no longer has them.
  if (!nt::windows().memory().contiguousFree(baseAddress, nullptr)) {
    KeBugCheckEx(BAD_POOL_CALLER, 0x60, reinterpret_cast<ULONG_PTR>(baseAddress), 0, 0);
  }
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID baseAddress) {
  PHYSICAL_ADDRESS result;
  // Stays 0 when the address has no translation, so 0 is also the answer for failure.
  uint64_t physical = 0;
  nt::windows().memory().physicalOf(baseAddress, &physical);
  result.QuadPart = static_cast<LONGLONG>(physical);
  return result;
}

PVOID MmGetVirtualForPhysical(PHYSICAL_ADDRESS physicalAddress) {
  if (nt::currentMachine() == nullptr) return nullptr;
  return nt::physicalMemory().toKernel(static_cast<uint64_t>(physicalAddress.QuadPart));
}

// Valid means that physicalOf can translate the address; it says nothing about access rights.
BOOLEAN MmIsAddressValid(PVOID virtualAddress) {
  uint64_t physical;
  return nt::windows().memory().physicalOf(virtualAddress, &physical) ? TRUE : FALSE;
}

PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType) {
  if (nt::currentMachine() == nullptr || numberOfBytes == 0) return nullptr;
  auto& memory = nt::physicalMemory();
  uint64_t start = static_cast<uint64_t>(physicalAddress.QuadPart);
  // The range must lie wholly in RAM. Subtracting avoids an overflow in start plus length: with
  // 0x10000 bytes of memory, 0x2000 bytes at 0xF000 exceed the 0x1000 left and go to the device
  // windows.
  if (start >= memory.size() || numberOfBytes > memory.size() - start)
    return machine::DeviceWindows::map(start, numberOfBytes);  // device registers, or null
  return memory.toKernel(start);
}

void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes) { machine::DeviceWindows::unmap(baseAddress); }

// ---------------------------------------------------------------------------
// Sections and process memory.

namespace {

struct SectionObject {
  bool physicalMemory;
};

// Turns a process handle into its process. The current-process pseudo handle takes no reference
// and leaves referenced null; otherwise the caller must hand referenced to releaseReference when
// done with the process.
NTSTATUS processOf(HANDLE handle, EPROCESS** process, void** referenced) {
  *referenced = nullptr;
  if (handle == NtCurrentProcess()) {
    *process = nt::currentProcess();
    return STATUS_SUCCESS;
  }
  NTSTATUS status = nt::windows().objects().referenceByHandle(handle, 0, &nt::processObjectType, referenced);
  if (!NT_SUCCESS(status)) return status;
  *process = static_cast<EPROCESS*>(*referenced);
  return STATUS_SUCCESS;
}

// Accepts null, so callers need not know which kind of handle they had.
void releaseReference(void* referenced) {
  if (referenced != nullptr) nt::windows().objects().dereference(referenced);
}

}  // namespace

namespace nt {
// Names the physical-memory section in the object namespace; the caller
// holds its one reference.
void* createPhysicalMemorySection() {
  auto* section = new SectionObject{true};
  auto& objects = windows().objects();
  objects.insert(section, &sectionObjectType, [](void* body) { delete static_cast<SectionObject*>(body); });
  objects.name(section, u"\\Device\\PhysicalMemory");
  return section;
}
}  // namespace nt

NTSTATUS ZwOpenSection(HANDLE* sectionHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes) {
  if (sectionHandle == nullptr || attributes == nullptr) return STATUS_INVALID_PARAMETER;
  auto& objects = nt::windows().objects();
  NTSTATUS status;
  void* section = objects.lookup(nt::fromCounted(attributes->ObjectName), &nt::sectionObjectType, &status);
  if (section == nullptr) return status;
  *sectionHandle = objects.open(section, desiredAccess, (attributes->Attributes & OBJ_KERNEL_HANDLE) != 0);
  // Drops the reference that came with the lookup; the handle now stands for the section.
  objects.dereference(section);
  return STATUS_SUCCESS;
}

// Maps a piece of physical memory into a process, with the section offset taken as a physical
// address. The caller cannot choose the address: baseAddress must point to null.
NTSTATUS ZwMapViewOfSection(HANDLE sectionHandle, HANDLE processHandle, PVOID* baseAddress,
                            ULONG_PTR zeroBits, SIZE_T commitSize, LARGE_INTEGER* sectionOffset,
                            SIZE_T* viewSize, SECTION_INHERIT inheritDisposition,
                            ULONG allocationType, ULONG win32Protect) {
  if (baseAddress == nullptr || viewSize == nullptr) return STATUS_INVALID_PARAMETER;
  auto& windows = nt::windows();
  void* section;
  NTSTATUS status = windows.objects().referenceByHandle(sectionHandle, 0, &nt::sectionObjectType, &section);
  if (!NT_SUCCESS(status)) return status;
  // The reference only checks the handle. From here on the section pointer serves as the mapping's
  // owner key and is not followed.
  releaseReference(section);
  if (*baseAddress != nullptr) return STATUS_CONFLICTING_ADDRESSES;
  EPROCESS* process;
  void* referenced;
  status = processOf(processHandle, &process, &referenced);
  if (!NT_SUCCESS(status)) return status;
  uint64_t offset = sectionOffset != nullptr ? static_cast<uint64_t>(sectionOffset->QuadPart) : 0;
  // The offset is rounded down and the skipped part added to the length. With a granularity of 64
  // KiB, offset 0x12345 and size 0x100 start at 0x10000 and map 0x3000 bytes.
  uint64_t rounded = offset & ~uint64_t{kAllocationGranularity - 1};
  uint64_t total = (*viewSize + (offset - rounded) + PAGE_SIZE - 1) & ~uint64_t{PAGE_SIZE - 1};
  uint64_t memorySize = nt::physicalMemory().size();
  // Compares with what is left after rounded, so that the sum cannot overflow.
  if (*viewSize == 0 || rounded >= memorySize || total > memorySize - rounded) {
    releaseReference(referenced);
    return ntStatus(0xC000001F);  // STATUS_INVALID_VIEW_SIZE
  }
  std::vector<PFN_NUMBER> frames;
  for (uint64_t page = 0; page < total / PAGE_SIZE; ++page) frames.push_back(rounded / PAGE_SIZE + page);
  // The view does not own its frames: with the section as owner, unmap leaves them alone.
  void* base = windows.memory().mapFrames(frames, process, section);
  releaseReference(referenced);
  if (base == nullptr) return STATUS_NO_MEMORY;
  *baseAddress = base;
  *viewSize = total;
  // Tells the caller where the view really starts, so it can work out where its own offset lies.
  if (sectionOffset != nullptr) sectionOffset->QuadPart = static_cast<LONGLONG>(rounded);
  return STATUS_SUCCESS;
}

NTSTATUS ZwUnmapViewOfSection(HANDLE processHandle, PVOID baseAddress) {
  EPROCESS* process;
  void* referenced;
  NTSTATUS status = processOf(processHandle, &process, &referenced);
  if (!NT_SUCCESS(status)) return status;
  // Any address inside the view will do. The process reference is held until the unmapping is
  // done.
  bool found = nt::windows().memory().unmap(baseAddress, process);
  releaseReference(referenced);
  return found ? STATUS_SUCCESS : STATUS_NOT_MAPPED_VIEW;
}

// Takes frames, clears them and maps them into the process at an address of the host's choosing.
// Reserving and committing are not told apart: either flag gives usable memory at once.
NTSTATUS ZwAllocateVirtualMemory(HANDLE processHandle, PVOID* baseAddress, ULONG_PTR zeroBits,
                                 SIZE_T* regionSize, ULONG allocationType, ULONG protect) {
  if (baseAddress == nullptr || regionSize == nullptr || *regionSize == 0) return STATUS_INVALID_PARAMETER;
  if (*baseAddress != nullptr) return STATUS_CONFLICTING_ADDRESSES;
  if ((allocationType & (MEM_COMMIT | MEM_RESERVE)) == 0) return STATUS_INVALID_PARAMETER;
  EPROCESS* process;
  void* referenced;
  NTSTATUS status = processOf(processHandle, &process, &referenced);
  if (!NT_SUCCESS(status)) return status;
  // Rounds up to pages, and the caller is told the rounded size: 5000 bytes give 2 pages, or 8192
  // bytes.
  uint64_t pages = (*regionSize + PAGE_SIZE - 1) / PAGE_SIZE;
  auto ranges = nt::physicalMemory().allocatePages(pages);
  std::vector<PFN_NUMBER> frames;
  for (auto& range : ranges) {
    // The ranges may be scattered; listing them frame by frame lets mapFrames join them into one
    // view.
    for (uint64_t p = 0; p < range.size / PAGE_SIZE; ++p) frames.push_back(range.address / PAGE_SIZE + p);
  }
  if (frames.size() < pages) {
    // A partial result is given back whole, since no mapping owns these frames yet.
    for (auto& range : ranges) nt::physicalMemory().free(range.address, range.size);
    releaseReference(referenced);
    return STATUS_NO_MEMORY;
  }
  // Cleared before the view exists, so the process cannot see what the frames held earlier.
  for (PFN_NUMBER frame : frames) std::memset(nt::physicalMemory().toKernel(frame * PAGE_SIZE), 0, PAGE_SIZE);
  // This owner makes unmap free the frames together with the mapping, also when
  // releaseProcessViews removes it.
  void* base = nt::windows().memory().mapFrames(frames, process, &nt::virtualMemoryOwner);
  releaseReference(referenced);
  if (base == nullptr) {
    // A failed mapFrames records no owner, so the frames must be freed here.
    for (PFN_NUMBER frame : frames) nt::physicalMemory().free(frame * PAGE_SIZE, PAGE_SIZE);
    return STATUS_NO_MEMORY;
  }
  *baseAddress = base;
  *regionSize = pages * PAGE_SIZE;
  return STATUS_SUCCESS;
}

NTSTATUS ZwFreeVirtualMemory(HANDLE processHandle, PVOID* baseAddress, SIZE_T* regionSize,
                             ULONG freeType) {
  if (baseAddress == nullptr || (freeType & MEM_RELEASE) == 0) return STATUS_INVALID_PARAMETER;
  EPROCESS* process;
  void* referenced;
  NTSTATUS status = processOf(processHandle, &process, &referenced);
  if (!NT_SUCCESS(status)) return status;
  // Releases the whole mapping around the address and, through its owner, the frames; regionSize
  // is not consulted.
  bool found = nt::windows().memory().unmap(*baseAddress, process);
  releaseReference(referenced);
  return found ? STATUS_SUCCESS : ntStatus(0xC000009F);  // STATUS_MEMORY_NOT_ALLOCATED
}

// ---------------------------------------------------------------------------
// DMA adapters: bus addresses equal physical addresses (no remapping).

namespace {

// The DMA_ADAPTER has to stay the first member, because adapterOf casts its address back to the
// whole record. The operations table lives in the same record, so one delete releases both. The
// highest member is the last bus address the device can reach, inclusive.
struct Adapter {
  DMA_ADAPTER adapter;
  DMA_OPERATIONS operations;
  uint64_t highest;
};

Adapter* adapterOf(DMA_ADAPTER* adapter) { return reinterpret_cast<Adapter*>(adapter); }

PVOID allocateCommonBufferEx(DMA_ADAPTER* adapter, PHYSICAL_ADDRESS* maximumAddress, ULONG length,
                             PHYSICAL_ADDRESS* logicalAddress, BOOLEAN cacheEnabled, ULONG preferredNode) {
  uint64_t highest = adapterOf(adapter)->highest;
  // The caller can lower the adapter's limit but not raise it; null or zero keeps it.
  if (maximumAddress != nullptr && maximumAddress->QuadPart > 0) {
    highest = std::min<uint64_t>(highest, static_cast<uint64_t>(maximumAddress->QuadPart));
  }
  void* buffer = nt::windows().memory().contiguousAllocate(length, 0, highest, 0);
  if (buffer == nullptr) return nullptr;
  *logicalAddress = MmGetPhysicalAddress(buffer);
  return buffer;
}

PVOID allocateCommonBuffer(DMA_ADAPTER* adapter, ULONG length, PHYSICAL_ADDRESS* logicalAddress,
                           BOOLEAN cacheEnabled) {
  return allocateCommonBufferEx(adapter, nullptr, length, logicalAddress, cacheEnabled, 0);
}

void freeCommonBuffer(DMA_ADAPTER* adapter, ULONG length, PHYSICAL_ADDRESS logicalAddress,
                      PVOID virtualAddress, BOOLEAN cacheEnabled) {
  // The buffer is found by its virtual address alone; the length serves only as a bug check
  // parameter.
  if (!nt::windows().memory().contiguousFree(virtualAddress, nullptr)) {
    KeBugCheckEx(BAD_POOL_CALLER, 0x61, reinterpret_cast<ULONG_PTR>(virtualAddress), length, 0);
  }
}

void putDmaAdapter(DMA_ADAPTER* adapter) {
  // Leaves the table before the memory is freed, as the address is the key. The operations table
  // goes with the adapter, so no routine may be called through it afterwards.
  nt::windows().memory().noteAdapter(adapter, false);
  delete adapterOf(adapter);
}

}  // namespace

DMA_ADAPTER* IoGetDmaAdapter(DEVICE_OBJECT* physicalDeviceObject, DEVICE_DESCRIPTION* description,
                             ULONG* numberOfMapRegisters) {
  if (description == nullptr) return nullptr;
  auto* adapter = new Adapter{};
  adapter->adapter.Version = 3;
  adapter->adapter.Size = sizeof(DMA_ADAPTER);
  adapter->adapter.DmaOperations = &adapter->operations;
  adapter->operations.Size = sizeof(DMA_OPERATIONS);
  adapter->operations.PutDmaAdapter = putDmaAdapter;
  adapter->operations.AllocateCommonBuffer = allocateCommonBuffer;
  adapter->operations.FreeCommonBuffer = freeCommonBuffer;
  adapter->operations.AllocateCommonBufferEx = allocateCommonBufferEx;
  // The width field is read only from version 3 on, here and below.
  bool wide = description->Dma64BitAddresses ||
              (description->Version >= 3 && description->DmaAddressWidth > 32);
  adapter->highest = wide ? UINT64_MAX : 0xFFFFFFFFull;
  // An explicit width overrides the 32-bit or 64-bit default: 39 bits give 0x7FFFFFFFFF. A width
  // of 64 is left out because shifting by 64 is undefined; it keeps the unlimited value set above.
  if (description->Version >= 3 && description->DmaAddressWidth > 0 && description->DmaAddressWidth < 64) {
    adapter->highest = (uint64_t{1} << description->DmaAddressWidth) - 1;
  }
  // The extra register covers a transfer that starts in the middle of a page: 65536 bytes need up
  // to 17 pages.
  if (numberOfMapRegisters != nullptr) {
    *numberOfMapRegisters = description->MaximumLength / PAGE_SIZE + 1;
  }
  nt::windows().memory().noteAdapter(&adapter->adapter, true);
  return &adapter->adapter;
}

// ---------------------------------------------------------------------------
// User memory.

namespace {

pid_t hostPidOfCaller() {
  EPROCESS* process = nt::currentProcess();
  // A process without a host process of its own counts as living in this one.
  return process != nullptr && process->hostPid != 0 ? process->hostPid : getpid();
}

}  // namespace

// Checks alignment and address range only and does not touch the memory, so a later access can
// still fail. A zero length passes with any address.
void ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
  if (length == 0) return;
  // The mask works for powers of two: with alignment 4, address 0x1002 leaves 2 and is refused.
  if (alignment != 0 && (reinterpret_cast<ULONG_PTR>(address) & (alignment - 1)) != 0) {
    ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
  }
  if (!nt::userMayName(address, length)) ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}

void ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
  // The range check alone: whether the pages take writes shows in the copy
  // that follows (copyToUser), which fails cleanly instead of faulting.
  ProbeForRead(address, length, alignment);
}

namespace nt {

namespace {

// A plain copy loop whose faults the machine's fault handler turns into a
// failed copy (no system call per copy). A caller in another host process
// has no mapping here: its memory goes through the kernel's cross-process
// copy instead.
bool copyUserBytes(void* destination, const void* source, size_t length, bool toUser) {
  // getpid is a system call of its own: asked once.
  static const pid_t self = getpid();
  const pid_t owner = hostPidOfCaller();
  if (owner == self) return machine::copyGuarded(destination, source, length);
  // The local side is always the buffer in this process, the remote side the caller's. The casts
  // are needed because iovec has no const form; the source is still only read.
  iovec local{toUser ? const_cast<void*>(source) : destination, length};
  iovec remote{toUser ? destination : const_cast<void*>(source), length};
  const ssize_t done = toUser ? process_vm_writev(owner, &local, 1, &remote, 1, 0)
                              : process_vm_readv(owner, &local, 1, &remote, 1, 0);
  // A short transfer counts as failure, as does -1, though some bytes may already have been
  // copied.
  return done == static_cast<ssize_t>(length);
}

}  // namespace

namespace {
// Atomic, so the observer can be changed while other threads are copying.
std::atomic<UserReadObserver> userReadObserver{nullptr};
}  // namespace

void setUserReadObserver(UserReadObserver observer) { userReadObserver.store(observer); }

// The range is checked before any byte moves, so an address outside the user range never reaches
// the copy. After a failure the destination may be partly written.
NTSTATUS copyFromUser(void* kernelDestination, const void* userSource, size_t length) {
  if (length == 0) return STATUS_SUCCESS;
  if (!userMayName(userSource, length)) return STATUS_ACCESS_VIOLATION;
  if (!copyUserBytes(kernelDestination, userSource, length, false)) return STATUS_ACCESS_VIOLATION;
  // Called only after a successful copy. The pointer is loaded once, so a concurrent reset to null
  // cannot fall between the test and the call.
  if (UserReadObserver observer = userReadObserver.load(std::memory_order_relaxed)) observer(userSource, length);
  return STATUS_SUCCESS;
}

// The counterpart of copyFromUser, with the same checks on the destination; writes are not
// reported to the observer.
NTSTATUS copyToUser(void* userDestination, const void* kernelSource, size_t length) {
  if (length == 0) return STATUS_SUCCESS;
  if (!userMayName(userDestination, length)) return STATUS_ACCESS_VIOLATION;
  return copyUserBytes(userDestination, kernelSource, length, true) ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

}  // namespace nt
