// The network handle objects' common core: a packet queue with its own send,
// receive and user-mode receive pools, the receive queue, and the four event
// slots through which stack events reach the application's handlers. An IP
// interface adds the IPv4 and IPv6 accesses of the stack.
#pragma once

#include "kernel/krnlobject.h"
#include "kernel/packet.h"
#include "kernel/tasksync.h"
#include "klockfree.h"
#include "krnl0lib/network/lentpackets.h"
#include "krnl0lib/network/netconsumer.h"
#include "krnl0lib/network/packetviews.h"
#include "qxnetwork.h"

#include <cstdint>

namespace QXC {

class Device;
class NetAccess;
class PacketMemory;

// Result codes of the queue.
constexpr QXError kNoValidAdapterCommand = qxErrorCode(QXERROR_BAD_PARAMETER, 2);
constexpr QXError kPacketSizeOutOfRange = qxErrorCode(QXERROR_BAD_PARAMETER, 3);
constexpr QXError kHandlerAlreadyPresent = qxErrorCode(QXERROR_ALREADY_IN_USE, 3);
constexpr QXError kRecvHandlerPresentReport = qxErrorCode(QXERROR_ALREADY_IN_USE, 6);
constexpr QXError kEventHandlerPresentReport = qxErrorCode(QXERROR_ALREADY_IN_USE, 4);
constexpr int32_t kDefaultNetworkPoolLength = 256;
// Parcel record of a packet the handle dropped.
constexpr uint8_t kParcelPacketDropped = 20;

// One event slot of a network handle: the handler slot with its event code.
class PacketEventContext : public OwnedCallContext {
 public:
  PacketEventContext(int32_t code, KrnlObject* owner) : OwnedCallContext(code, owner) {}
  // The event code and the handle of the object, two 32-bit words.
  void* getContext(void* out) override;
};

class KrnlNetworkInterface : public KrnlHandle {
 public:
  using KrnlHandle::KrnlHandle;
  // The Device part of the adapter below, null for a VLAN.
  virtual Device* getDevice() = 0;
};

class KrnlNetworkQueue : public KrnlNetworkInterface {
 public:
  KrnlNetworkQueue(int32_t type, const _string<char>& name, uint32_t flags);
  ~KrnlNetworkQueue() override;

  int32_t init() override { return createObject(); }
  // A close wakes the callers that wait in the handle; its stack access and
  // pools go with the object, once the last running call has let it go.
  void cleanup() override { _abortWaits(); }

  virtual int32_t createObject() { return 0; }
  Device* getDevice() override { return nullptr; }
  virtual bool isVlan() { return false; }
  virtual NetConsumer* getNetConsumer() = 0;
  // The adapter below lost its device (removed, switched back): packet calls fail.
  bool _adapterGone();
  virtual int32_t requestPacket(QXNetworkPacket* packet, int32_t flags);
  virtual int32_t releasePacket(const QXNetworkPacket* packet, int32_t flags);
  virtual int32_t sendPacket(const QXNetworkPacket* packet, int32_t flags);
  virtual int32_t recvPacket(QXNetworkPacket* packet, int32_t flags);
  virtual int32_t execCommand(int32_t command, void* parameter, int32_t flags);
  virtual int32_t installHandler(int32_t eventCode, KrnlObject* signal, int32_t flags);
  virtual void transmit(Packet* packet) = 0;
  virtual int32_t attachAccess();
  virtual void detachAccess();
  virtual void receive(Packet* packet);
  virtual void pollSend() = 0;
  virtual void pollRecv() = 0;

  // Lends packet to the caller under the frame address the flags select;
  // that address, or 0 when the packet cannot be lent (it is then given back).
  uint64_t _lend(Packet* packet, int32_t flags);
  uint64_t _frameAddress(Packet* packet, int32_t flags);
  // Maps the frame blocks of the adapter below into the calling application
  // (from its own thread); 0 or an error.
  int32_t mapPacketMemory();
  // Gives a packet the caller held back to where it belongs.
  void _giveBack(Packet* packet);
  // Routes the frames and link changes of a handle's stack access to this
  // queue, and back out (under the stack lock, so no frame is in between).
  void _hookAccess(NetAccess* netAccess);
  void _unhookAccess(_NetRef& access);
  // Sends through the handle's access, or drops the frame when it has none.
  static void _sendThrough(_NetRef& access, Packet* packet);

  void _dropPacket();
  // Ends every wait for a send packet now and any that starts later.
  void _abortWaits();
  void _onRecv();
  void _onLinkEvent();
  void _onSendComplete();
  void _onSendAvailable();
  void _onLinkChange();
  // Sets the link-event closure; kHandlerAlreadyPresent when one is set.
  int32_t setEventHandler(const _Delegate<void()>& handler);
  PacketEventContext* _slotFor(int32_t eventCode);

  _SharedLock handlerLock;
  PacketEventContext recvSlot;
  PacketEventContext sendCompleteSlot;
  PacketEventContext sendAvailableSlot;
  PacketEventContext linkChangeSlot;
  _LockFreeQueueEx<Packet> recvQueue;
  PacketPoolNoReuse sendPool;
  PacketPool recvPool;
  PacketPoolNoReuse userRecvPool;
  _Delegate<void()> recvClosure;
  volatile uint8_t recvApiUsed = 0;
  _Delegate<void()> linkEventClosure;
  TaskEvent requestEvent{false};
  volatile uint8_t requesterWaiting = 0;
  int32_t recvPoolLength = 0;
  int32_t sendPoolLength = 0;
  int32_t maxPacketSize = 0;
  uint8_t usesUserPool = 0;
  volatile int32_t dropCount = 0;
  // Every call on the handle holds this shared. An aggregation rebinds the
  // handle's stack access (pools, lent frames and views go and come back)
  // only while no call holds the handle; calls that come meanwhile wait.
  _SharedLock useLock;
  // The packets the caller holds, by the frame address it was given.
  LentPackets lent;
  // The application's views of the frames it may be lent.
  PacketViews views;
};

class KrnlNetworkIpInterface : public KrnlNetworkQueue {
 public:
  using KrnlNetworkQueue::KrnlNetworkQueue;
  ~KrnlNetworkIpInterface() override;

  int32_t execCommand(int32_t command, void* parameter, int32_t flags) override;

  // The handle's IPv4 and IPv6 layers of the stack; null when not configured.
  _NetRef ipv4;
  _NetRef ipv6;
  uint8_t checksumMark = 0;
};

}  // namespace QXC
