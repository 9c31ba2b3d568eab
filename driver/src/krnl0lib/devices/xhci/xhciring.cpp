// TRB rings: DMA memory, the Link TRB, the producer state and the two ways
// of writing TRBs (single with a completion slot, whole packets).
#include "krnl0lib/devices/xhci/xhciring.h"

#include "cpl/errorreport.h"
#include "hw/memory.h"
#include "hw/pager.h"
#include "kernel/task.h"
#include "kernel/tasksync.h"
#include "nt/dispatcher.h"
#include "nt/process.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/xhciprotocol";
constexpr uint64_t k64K = 0x10000;
constexpr int32_t kMutexStep = 1000;  // 100 us
}  // namespace

using namespace xhci;

// ---- register view ----------------------------------------------------------------

bool XhciAccess::bind(PciNode* node) {
  controllerNode = node;
  capabilities = node != nullptr ? node->bars[0] : nullptr;
  if (capabilities == nullptr || capabilities->isIoPort()) return false;
  capabilityBase = capabilities->base;
  const uint32_t capLength = readCapability(kCapLength) & 0xFF;
  // The low bits of both offset registers are reserved and not part of the offset.
  const uint32_t runtime = readCapability(kRtsOff) & ~0x1Fu;
  const uint32_t doorbells = readCapability(kDbOff) & ~0x3u;
  hcsParams1 = readCapability(kHcsParams1);
  // Every register the driver reaches lies inside the BAR: the port
  // registers of all ports, interrupter 0, a doorbell per slot and the
  // command doorbell. A pulled controller reads all ones and fails here.
  const uint64_t length = capabilities->length;
  // The sums are made in 64 bits so that they cannot wrap: an all-ones runtime offset, masked to
  // 0xFFFFFFE0, stays far beyond the BAR length instead of coming out small.
  const uint64_t slots = hcsParams1 & 0xFF, ports = hcsParams1 >> 24;
  if (capLength + uint64_t(kPortSc) + ports * kPortStride > length || uint64_t(runtime) + kErdp + 8 > length ||
      uint64_t(doorbells) + 4 * (slots + 1) > length) {
    capabilities = nullptr;
    return false;
  }
  operationalBase = capabilityBase + capLength;
  runtimeBase = capabilityBase + runtime;
  doorbellBase = capabilityBase + doorbells;
  const uint32_t sizes = readOperational(kPageSize) & 0xFFFF;
  // The lowest set bit n stands for a page of 2^(n+12) bytes: 0x1 gives 4096, 0x2 gives 8192. No
  // bit at all falls back to 4096, which also keeps ctz from being called with 0.
  pageSize = sizes == 0 ? 4096 : 1u << (__builtin_ctz(sizes) + 12);
  return true;
}

uint64_t XhciAccess::readOperational64(uint32_t offset) const {
  return uint64_t(readOperational(offset)) | uint64_t(readOperational(offset + 4)) << 32;
}

// Two 32-bit writes, low half first: the controller can see the new low half with the old high
// half in between.
void XhciAccess::writeOperational64(uint32_t offset, uint64_t value) const {
  writeOperational(offset, uint32_t(value));
  writeOperational(offset + 4, uint32_t(value >> 32));
}

void XhciAccess::writeRuntime64(uint32_t offset, uint64_t value) const {
  writeRuntime(offset, uint32_t(value));
  writeRuntime(offset + 4, uint32_t(value >> 32));
}

// ---- locks and sleeps -------------------------------------------------------------

uint64_t XhciMutex::_caller() {
  if (Task* task = Task::current()) return reinterpret_cast<uint64_t>(task);
  // The set low bit keeps a Windows thread's key apart from an aligned task pointer and from 0,
  // the value of a free lock.
  return reinterpret_cast<uint64_t>(KeGetCurrentThread()) | 1;
}

bool XhciMutex::heldByCaller() const { return __atomic_load_n(&owner_, __ATOMIC_ACQUIRE) == _caller(); }

void XhciMutex::request() {
  const uint64_t me = _caller();
  // This needs no lock: only the caller itself ever stores its own key, so a match cannot appear
  // or vanish meanwhile. depth_ is touched by the owner alone and may be a plain field.
  if (__atomic_load_n(&owner_, __ATOMIC_ACQUIRE) == me) {
    ++depth_;
    return;
  }
  uint64_t expected = 0;
  while (!__atomic_compare_exchange_n(&owner_, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    // A failed exchange leaves the present owner's key in expected. Without the reset the next
    // round would take the lock away from that owner.
    expected = 0;
    _xhciSleep(kMutexStep);
  }
  depth_ = 1;
}

bool XhciMutex::tryRequest() {
  uint64_t expected = 0;
  if (!__atomic_compare_exchange_n(&owner_, &expected, _caller(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return false;
  depth_ = 1;
  return true;
}

void XhciMutex::release() {
  // The owner is cleared only by the outermost release, and with release order, so that the next
  // holder sees everything written under the lock.
  if (--depth_ == 0) __atomic_store_n(&owner_, uint64_t(0), __ATOMIC_RELEASE);
}

void _xhciSleep(int32_t units) {
  if (Task* task = Task::current()) {
    task->waitForWakeup(units);
    return;
  }
  LARGE_INTEGER interval;
  // A negative interval is relative for the kernel: 1000 units become -1000, a wait of 100 us from
  // now.
  interval.QuadPart = -int64_t(units);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// ---- ring memory --------------------------------------------------------------------

XhciRingBase::~XhciRingBase() {
  if (ownsBlock != 0) _freeDmaBlock(block);
}

int32_t XhciRingBase::_allocate(int32_t count) {
  // A repeated call drops the earlier block first, and the fields are cleared so that a failure
  // below leaves no pointer to freed memory.
  if (ownsBlock != 0) _freeDmaBlock(block);
  block = nullptr;
  ownsBlock = 0;
  trbs = nullptr;
  void* address = nullptr;
  uint64_t physical = 0;
  // The block is twice the array, so that a start moved up to the next
  // 64 KB boundary still leaves the whole array inside it.
  const int32_t bytes = count * 2 * kTrbSize + 64;
  if (_allocateDmaBuffer(controllerNode, bytes, 1, &block, &address, &physical) != 0 || block == nullptr)
    return _reportError(QXERROR_NO_MEMORY, "Failed to alloc dma buffer memory", kSource, __LINE__);
  ownsBlock = 1;
  sizeBytes = count * kTrbSize;
  uintptr_t start = (reinterpret_cast<uintptr_t>(block) + 63) & ~uintptr_t(63);
  uint64_t startPhysical = physical + (start - reinterpret_cast<uintptr_t>(address));
  // A ring segment must not cross a 64 KB boundary, so the first and last byte are compared. With
  // 256 TRBs (4096 bytes) at 0x1F800 the last byte is 0x207FF: the start moves by 0x800 to
  // 0x20000, in both the virtual and the physical address.
  if ((startPhysical & ~(k64K - 1)) != ((startPhysical + uint64_t(sizeBytes) - 1) & ~(k64K - 1))) {
    const uint64_t moved = ((startPhysical + k64K - 1) & ~(k64K - 1)) - startPhysical;
    start += moved;
    startPhysical += moved;
  }
  trbs = reinterpret_cast<XhciTrb*>(start);
  trbPhysical = startPhysical;
  std::memset(trbs, 0, size_t(sizeBytes));
  XhciTrb& link = trbs[count - 1];
  link.dw[0] = uint32_t(trbPhysical);
  link.dw[1] = uint32_t(trbPhysical >> 32);
  link.dw[2] = 0;
  // The cycle bit stays 0, so the controller does not follow the link before _linkStep hands it
  // over. Toggle Cycle makes the controller flip its cycle state there, as _linkStep does for the
  // producer.
  link.dw[3] = kTrbLink << kTrbTypeShift | kTrbToggleCycle | kTrbIoc;
  return 0;
}

int32_t XhciRingBase::indexOf(uint64_t physical) const {
  // An address between two TRBs is refused as well, not rounded down to the TRB before it.
  if (physical < trbPhysical || physical >= trbPhysical + uint64_t(sizeBytes) || (physical & 15) != 0) return -1;
  return int32_t((physical - trbPhysical) / kTrbSize);
}

// ---- producer state -----------------------------------------------------------------

int32_t XhciTransferRing::init(int32_t count, int32_t doorbell, int32_t target) {
  doorbellIndex = doorbell;
  doorbellTarget = target;
  trbCount = count;
  enqueue = 0;
  dequeue = 0;
  cycle = 1;
  return _allocate(count);
}

// Only the memory and the producer state go back to the start. The controller keeps its own
// dequeue pointer and cycle state, which must be set to the ring start with cycle 1 before it runs
// the ring again.
void XhciTransferRing::reset() {
  enqueue = 0;
  dequeue = 0;
  cycle = 1;
  std::memset(trbs, 0, size_t(trbCount - 1) * kTrbSize);
  // The Link TRB keeps its target and toggle flag but loses the cycle bit, else the controller
  // could take it as already handed over in the new first lap.
  trbs[trbCount - 1].dw[3] &= ~(kTrbCycle | kTrbChain);
}

int32_t XhciTransferRing::freeTrbs() const {
  const int32_t usable = trbCount - 1;
  // Standing on the Link TRB counts as standing on index 0, so the result is the same before and
  // after _linkStep.
  const int32_t at = enqueue == usable ? 0 : enqueue;
  // One TRB always stays unused, so that enqueue equal to dequeue means empty. With 256 TRBs
  // usable is 255: an empty ring at 0 has 254 free, and enqueue 4 with dequeue 5 has none.
  return (dequeue - at - 1 + usable) % usable;
}

void XhciTransferRing::consumed(int32_t index) {
  // The Link TRB raises events too (it carries IOC); they free nothing and are dropped here, as is
  // the -1 of indexOf.
  if (index < 0 || index >= trbCount - 1) return;
  dequeue = index + 1 == trbCount - 1 ? 0 : index + 1;
}

void XhciTransferRing::_linkStep(bool insideTd) {
  XhciTrb& link = trbs[trbCount - 1];
  uint32_t control = (link.dw[3] & ~(kTrbCycle | kTrbChain)) | (cycle != 0 ? kTrbCycle : 0);
  // A TD that goes on past the Link TRB keeps its chain through it.
  if (insideTd) control |= kTrbChain;
  // The link goes out with the cycle of the lap that ends; only then does the producer's cycle
  // flip for the TRBs of the next lap.
  __atomic_store_n(&link.dw[3], control, __ATOMIC_RELEASE);
  ringDoorbell();
  cycle ^= 1;
  enqueue = 0;
}

bool XhciTransferRing::_put(const XhciTrb& trb, bool insideTd) {
  // The link step comes before the space check. If the ring then proves full, enqueue just rests
  // at index 0 and a later call continues from there.
  if (enqueue == trbCount - 1) _linkStep(insideTd);
  if (freeTrbs() == 0) return false;
  XhciTrb& slot = trbs[enqueue];
  slot.dw[0] = trb.dw[0];
  slot.dw[1] = trb.dw[1];
  slot.dw[2] = trb.dw[2];
  // The cycle bit hands the TRB over: it goes last.
  __atomic_store_n(&slot.dw[3], (trb.dw[3] & ~kTrbCycle) | (cycle != 0 ? kTrbCycle : 0), __ATOMIC_RELEASE);
  ++enqueue;
  return true;
}

// ---- single submissions ---------------------------------------------------------------

XhciSlotRing::~XhciSlotRing() {
  _freeBlock(const_cast<int64_t*>(slots));
  _freeBlock(records);
  _freeBlock(statusStage);
}

int32_t XhciSlotRing::init(int32_t count, int32_t doorbell, int32_t target) {
  const int32_t code = XhciTransferRing::init(count, doorbell, target);
  if (code != 0) return code;
  // A repeated init keeps the arrays of the first one, so its count must not be larger than that
  // one.
  if (slots == nullptr) {
    slots = static_cast<int64_t*>(_allocBlock(sizeof(int64_t) * size_t(count)));
    records = static_cast<XhciTrb**>(_allocBlock(sizeof(XhciTrb*) * size_t(count)));
    statusStage = static_cast<uint8_t*>(_allocBlock(size_t(count)));
  }
  std::memset(const_cast<int64_t*>(slots), 0, sizeof(int64_t) * size_t(count));
  std::memset(records, 0, sizeof(XhciTrb*) * size_t(count));
  std::memset(statusStage, 0, size_t(count));
  return 0;
}

// Waiting submissions are forgotten, not signalled, and a late event for them makes complete
// return false. The slots need no clearing, since enqueueSingle clears each one before use.
void XhciSlotRing::reset() {
  XhciTransferRing::reset();
  std::memset(records, 0, sizeof(XhciTrb*) * size_t(trbCount));
  std::memset(statusStage, 0, size_t(trbCount));
}

volatile int64_t* XhciSlotRing::enqueueSingle(XhciTrb* record) {
  // The link step is taken before index is read; otherwise the slot and record would be filed
  // under the Link TRB while _put wrote to index 0.
  if (enqueue == trbCount - 1) _linkStep(false);
  if (freeTrbs() == 0) return nullptr;
  const int32_t index = enqueue;
  // Slot, record and stage are set before _put hands over the TRB, because its event may arrive at
  // once. The record must stay valid until the slot is signalled; ringing the doorbell is left to
  // the caller.
  __atomic_store_n(&slots[index], int64_t(0), __ATOMIC_RELEASE);
  records[index] = record;
  statusStage[index] = record->type() == kTrbStatus ? 1 : 0;
  _put(*record);
  return &slots[index];
}

bool XhciSlotRing::complete(const XhciTrb& event) {
  int32_t index = indexOf(event.pointer());
  if (index < 0) return false;
  consumed(index);
  const uint8_t code = event.completionCode();
  // An error ends the whole control transfer: the caller waits on its
  // Status TRB only, so the event goes there as well.
  if (code != kCodeSuccess && code != kCodeShortPacket && statusStage[index] == 0) {
    if (XhciTrb* record = records[index]) *record = event;
    // With Setup, Data and Status at 10, 11 and 12, a stall at 11 is copied to the record of 11
    // and then completes 12. The modulo skips the Link TRB. A command ring holds no Status TRBs,
    // so a failed command completes its own slot.
    for (int32_t i = 1; i < 4; ++i) {
      int32_t next = (index + i) % (trbCount - 1);
      if (records[next] != nullptr && statusStage[next] != 0) {
        index = next;
        break;
      }
    }
  }
  XhciTrb* record = records[index];
  if (record == nullptr) return false;
  *record = event;
  // The record is filled and forgotten before the signal: once woken, the waiter may reuse or drop
  // it.
  records[index] = nullptr;
  TaskSignal::signal(&slots[index]);
  return true;
}

// ---- packets ----------------------------------------------------------------------------

bool XhciNormalTransferRing::queuePacket(XhciPacket* packet) {
  const int32_t length = packet->length;
  // Rounded up: one byte more than kMaxPieceLength makes two pieces, the second of 1 byte. A
  // length of 0 makes none and is refused below.
  const int32_t pieces = int32_t((int64_t(length) + kMaxPieceLength - 1) / kMaxPieceLength);
  if (pieces == 0 || pieces >= trbCount) return false;
  // Room for all pieces is checked before the first is written, so a packet is queued whole or not
  // at all and the results of _put below need no check.
  if (freeTrbs() < pieces) return false;
  for (int32_t i = 0; i < pieces; ++i) {
    const uint32_t remaining = uint32_t(pieces - 1 - i);
    const uint32_t pieceLength =
        i == pieces - 1 ? uint32_t(length) - uint32_t(i) * kMaxPieceLength : kMaxPieceLength;
    const uint64_t address = packet->dataPhysical + uint64_t(i) * kMaxPieceLength;
    XhciTrb trb;
    trb.dw[0] = uint32_t(address);
    trb.dw[1] = uint32_t(address >> 32);
    // The TD size field counts the pieces still to come, capped at its maximum: three pieces carry
    // 2, 1 and 0.
    trb.dw[2] = (remaining < kTrbTdSizeMax ? remaining : kTrbTdSizeMax) << kTrbTdSizeShift | pieceLength;
    trb.dw[3] = _typeWord() | kTrbIsp | kTrbIoc | (i < pieces - 1 ? kTrbChain : 0);
    // Stepping over the link here rather than inside _put makes firstTrb the index the first piece
    // really gets. From the second piece on the link lies inside the TD and must carry the chain
    // bit.
    if (enqueue == trbCount - 1) _linkStep(i != 0);
    if (i == 0) {
      packet->firstTrb = enqueue;
      packet->trbCount = pieces;
    }
    _put(trb, i != 0);
  }
  return true;
}

}  // namespace QXC
