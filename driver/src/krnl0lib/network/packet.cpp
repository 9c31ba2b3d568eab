// Packet operations: preparation in fresh memory, release with the swap that
// keeps every pool complete, keeping and copying packets of other pools, and
// the view area of the IP layers.
#include "kernel/packet.h"

#include "cpl/errorreport.h"
#include "krnl0lib/network/networkadapter.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/network/packet";
}

void Packet::init(void* header, uint8_t* frame, NetworkAdapter* allocatorAdapter, uint64_t physicalAddress) {
  // The header is wiped through its address, so refCount starts at 0; PacketPool::request() sets
  // it to 1 when the packet is handed out.
  std::memset(header, 0, sizeof(Packet));
  queueLink = nullptr;
  backlogLink = nullptr;
  linkIndex = 0;
  kernelAddress = header;
  data = frame;
  dataPhysicalAddress = physicalAddress;
  allocator = allocatorAdapter;
  pool = nullptr;
}

void Packet::dropRef() {
  if (__atomic_sub_fetch(&refCount, 1, __ATOMIC_SEQ_CST) == 0) {
    // Read only after the count reached zero, because the pool may be changed while others hold
    // the packet; null means that its pool has given it up.
    PacketPool* home = __atomic_load_n(&pool, __ATOMIC_ACQUIRE);
    if (home != nullptr) {
      home->free(this);
    } else {
      NetworkAdapter::_takeBackLatePacket(this);
    }
  }
}

void Packet::release(PacketPool* toPool) {
  if (__atomic_sub_fetch(&refCount, 1, __ATOMIC_SEQ_CST) == 0) {
    // Set before free(), so that the packet already names toPool when another caller takes it from
    // there.
    __atomic_store_n(&pool, toPool, __ATOMIC_RELEASE);
    toPool->free(this);
    return;
  }
  // Others still hold this packet: the caller's pool is paid with another
  // packet of the pool this one belongs to.
  Packet* swapPacket = pool != nullptr ? pool->request() : nullptr;
  if (swapPacket == nullptr) {
    _reportError(QXERROR_NO_PACKETS, "No swap packet available", kSource, __LINE__);
    return;
  }
  // The swap packet carries the one reference from request(), so dropRef() sends it straight into
  // toPool. This packet keeps its own pool, to which its last holder returns it: both pools stay
  // complete.
  __atomic_store_n(&swapPacket->pool, toPool, __ATOMIC_RELEASE);
  swapPacket->dropRef();
}

bool Packet::swap(PacketPool* fromPool) {
  Packet* payment = fromPool->request();
  if (payment == nullptr) {
    _reportError(QXERROR_NO_PACKETS, "Packet dropped", kSource, __LINE__);
    return false;
  }
  // The payment goes to this packet's pool in its place, leaving fromPool one short until the
  // caller gives this packet back with release(fromPool).
  __atomic_store_n(&payment->pool, __atomic_load_n(&pool, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
  payment->dropRef();
  addRef();
  return true;
}

bool Packet::copy(Packet** out, PacketPool* fromPool) {
  Packet* p = fromPool->request();
  if (p == nullptr) {
    _reportError(QXERROR_NO_PACKETS, "Packet dropped", kSource, __LINE__);
    return false;
  }
  std::memcpy(p->data, data, length);
  p->length = length;
  p->vlanLevel = vlanLevel;
  // request() cleared timestampValid in the copy, so without a valid stamp here it stays unset.
  if (timestampValid) {
    p->timestamp = timestamp;
    p->timestampValid = 1;
  }
  *out = p;
  return true;
}

void* Packet::allocView(uint32_t size) {
  // Views are cut one after another and not freed singly: sizes 20 and 8 leave viewCursor at 28.
  // request() sets it back to 0, which ends every earlier view.
  if (viewCursor + size > kPacketViewAreaBytes) {
    _reportError(QXERROR_NO_MEMORY, "Packet allocator full", kSource, __LINE__);
    return nullptr;
  }
  void* view = viewArea + viewCursor;
  viewCursor += size;
  return view;
}

IpAddress Ipv4Packet::getSource() { return IpAddress::fromV4(source); }
IpAddress Ipv4Packet::getDestination() { return IpAddress::fromV4(destination); }

IpAddress Ipv6Packet::getSource() {
  uint16_t words[8];
  std::memcpy(words, source, sizeof words);
  return IpAddress::fromV6(words);
}
IpAddress Ipv6Packet::getDestination() {
  uint16_t words[8];
  std::memcpy(words, destination, sizeof words);
  return IpAddress::fromV6(words);
}

}  // namespace QXC
