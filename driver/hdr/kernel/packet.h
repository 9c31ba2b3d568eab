// One Ethernet frame buffer with its bookkeeping header, the named pools that
// hand packets out and take them back, and the protocol views that the IP
// layers build inside a packet's header block.
#pragma once

#include "kclosure.h"
#include "kipaddress.h"
#include "klockfree.h"
#include "qxerror.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class NetworkAdapter;
class NetConsumer;
class PacketPool;
class PacketMemory;

constexpr uint32_t kPacketHeaderBytes = 512;
constexpr uint32_t kPacketViewAreaBytes = 369;
constexpr uint32_t kPacketTxClasses = 4;

// The header block of a packet, in driver memory only; its frame buffer lies
// in a block of frame buffers of its own (the part an application may map).
// The fields keep their natural alignment so that the counted and linked
// ones are changed with aligned atomic operations.
class alignas(16) Packet {
 public:
  // Prepares a packet in a fresh header block for the frame buffer data.
  void init(void* header, uint8_t* frame, NetworkAdapter* allocatorAdapter, uint64_t physicalAddress);
  // Gives up the caller's reference and returns one packet to pool: this one
  // when it was the last reference, otherwise a swap packet from its own pool.
  void release(PacketPool* toPool);
  // Keeps this packet (of another pool) by paying its pool with one of pool's.
  bool swap(PacketPool* fromPool);
  // A copy of the frame in a packet of pool.
  bool copy(Packet** out, PacketPool* fromPool);
  // Takes one more holder.
  void addRef() { __atomic_add_fetch(&refCount, 1, __ATOMIC_SEQ_CST); }
  // Drops one holder; the last sends the packet home to its pool.
  void dropRef();
  // size bytes of the view area, or null ("Packet allocator full") when they
  // do not fit.
  void* allocView(uint32_t size);
  // The packet whose frame buffer starts at buffer; null for any address
  // that is not the start of a packet's frame buffer.
  static Packet* fromData(void* buffer);

  void* volatile queueLink;          // the lock-free queues' spare node
  Packet* backlogLink;               // the adapter's transmit backlog lists
  void* kernelAddress;
  uint64_t dataPhysicalAddress;
  uint8_t* data;
  NetworkAdapter* allocator;
  PacketPool* volatile pool;
  volatile int32_t refCount;
  int32_t linkIndex;
  uint64_t userWord;
  uint32_t transmitClass;
  uint32_t length;
  uint64_t timestamp;
  uint32_t vlanLevel;
  uint32_t viewCursor;
  NetConsumer* sender;
  alignas(16) uint8_t viewArea[kPacketViewAreaBytes];
  // The byte flags together after the views, so that the views stay aligned
  // and the header leaves a controller its room.
  uint8_t timestampValid;
  uint8_t checksumError;
  uint8_t flag2;
  uint8_t insertChecksum;
  uint8_t txTimestampRequest;        // the controller latches the send time
  uint8_t poolOwned;                 // memory belongs to a PacketPoolNoReuse
  // The controller driver's own while the packet is in flight (its list
  // link then is backlogLink: a packet on a ring is in no backlog).
  void* driverDescriptor;
};
// A controller may write a descriptor or a receive time stamp into the bytes
// just in front of the frame: the frame block keeps that room.
constexpr uint32_t kPacketControllerHeadroom = 16;
static_assert(sizeof(Packet) <= kPacketHeaderBytes, "the header fits its block");
static_assert(offsetof(Packet, queueLink) == 0, "the queues keep their spare node in the first word");
static_assert(offsetof(Packet, viewArea) % 16 == 0, "the views' chain links are stored through aligned pointers");

// Where packets come from and go back to. Requests and frees never block.
class PacketPool {
 public:
  PacketPool() = default;
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  virtual ~PacketPool();
  virtual int allocateFor(NetConsumer* consumer, int count);
  virtual int allocate(NetworkAdapter* adapter, int count);
  virtual void freeAll();
  virtual void free(Packet* packet);

  // The next packet, reset for use; null when the pool is empty.
  Packet* request();
  void setAllFreeHandler(const _Delegate<void()>& handler);
  void setAboveHalfHandler(const _Delegate<void()>& handler) { aboveHalfHandler = handler; }
  int32_t freeCount() const { return freeQueue.size(); }
  // Names longer than the field are cut.
  void setName(const char* text);

  int32_t total = 0;
  uint32_t vlanLevel = 0;
  _LockFreeQueueEx<Packet> freeQueue;
  _Delegate<void()> allFreeHandler;
  _Delegate<void()> aboveHalfHandler;
  volatile uint8_t aboveHalfFired = 0;
  char name[32] = {};
  // The adapter whose packets fill the pool.
  NetworkAdapter* source = nullptr;
  // Set once freeAll has given the pool's packets away: a packet still out
  // then goes to its adapter's free-packet queue when it comes back.
  volatile uint8_t retired = 0;

 protected:
  // Waits up to 100 x 100 ms for the packets that are out.
  void _awaitHome();
  void _revive();
  // The packets still out after a time-out are re-homed to their adapters.
  void _rehomeLatePackets();
};

// A pool with packet memory of its own.
class PacketPoolNoReuse : public PacketPool {
 public:
  ~PacketPoolNoReuse() override;
  int allocateFor(NetConsumer* consumer, int count) override;
  int allocate(NetworkAdapter* adapter, int count) override;
  void freeAll() override;

  PacketMemory* memory = nullptr;
};

#pragma pack(push, 1)
// A typed view of an IP datagram inside its packet's view area; views die
// with their packet and have no destructor slot.
class IpPacket {
 public:
  virtual int getVersion() = 0;
  virtual int getHeaderLength() = 0;
  virtual int getTotalLength() = 0;
  virtual int getPayloadLength() = 0;
  virtual int getProtocol() = 0;
  virtual IpAddress getSource() = 0;
  virtual IpAddress getDestination() = 0;

  // Where the view's payload starts in its frame.
  uint8_t* payload();
  // Chain operations; every one walks the next-view pointers.
  bool swapChain(PacketPool* pool);
  void releaseChain(PacketPool* pool);
  void freeChain();
  void copyPayload(uint32_t offset, void* buffer);
  // Places prefix, then data, behind first and the views it links on: at most
  // mtu minus the header per packet; further packets come from source.
  static bool fillChain(IpPacket* first, const void* prefix, uint32_t prefixLength, const void* data,
                        uint32_t dataLength, const _Delegate<Packet*()>& source, int mtu);

  IpPacket* queueLink = nullptr;
  IpPacket* nextView = nullptr;  // the fragments of one datagram
  Packet* packet = nullptr;
};

class Ipv4Packet : public IpPacket {
 public:
  explicit Ipv4Packet(Packet* p) { packet = p; }
  int getVersion() override { return 0; }
  int getHeaderLength() override { return (versionIhl & 0xF) * 4; }
  int getTotalLength() override { return totalLength; }
  int getPayloadLength() override { return totalLength - getHeaderLength(); }
  int getProtocol() override { return protocol; }
  IpAddress getSource() override;
  IpAddress getDestination() override;

  // The cached header, in wire order, then the reassembly position.
  uint8_t versionIhl = 0x45;
  uint8_t typeOfService = 0;
  uint16_t totalLength = 0;
  uint16_t identification = 0;
  uint16_t fragment = 0;
  uint8_t timeToLive = 0;
  uint8_t protocol = 0;
  uint16_t checksum = 0;
  uint8_t source[4] = {};
  uint8_t destination[4] = {};
  int32_t fragmentOffset = 0;
  uint16_t payloadOffset = 0;
  uint8_t lastFragment = 0;
};
static_assert(sizeof(Ipv4Packet) == 59);

class Ipv6Packet : public IpPacket {
 public:
  explicit Ipv6Packet(Packet* p) { packet = p; }
  int getVersion() override { return 1; }
  int getHeaderLength() override { return 40; }
  int getTotalLength() override { return payloadLength + 40; }
  int getPayloadLength() override { return payloadLength; }
  int getProtocol() override { return nextHeader; }
  IpAddress getSource() override;
  IpAddress getDestination() override;

  uint32_t versionClassFlow = 0;
  uint16_t payloadLength = 0;
  uint8_t nextHeader = 0;
  uint8_t hopLimit = 0;
  uint8_t source[16] = {};
  uint8_t destination[16] = {};
  int32_t fragmentOffset = 0;
  uint16_t extensionLength = 0;
  uint8_t lastFragment = 0;
};
static_assert(sizeof(Ipv6Packet) == 79);
#pragma pack(pop)

}  // namespace QXC
