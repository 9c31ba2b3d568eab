// The adapter handle of the first-generation adapter functions: an adapter
// handle opened with old open flags, whose frames are handed out either from
// their first byte (raw mode) or from the IPv4 payload behind the Ethernet
// header, and whose receive handler gets each frame's addresses.
#pragma once

#include "krnl0lib/network/krnlnetworkadapter.h"

#include <cstdint>

namespace QXC {

// Old open and packet-call flag: frames from their first byte.
constexpr int32_t kOldRawMode = 0x00100000;
constexpr QXError kNoMorePackets = qxErrorCode(QXERROR_NO_MEMORY, 10);

// The receive slot of an old handle and the values its handler gets.
class PacketRecvContext : public OwnedCallContext {
 public:
  explicit PacketRecvContext(KrnlObject* owner) : OwnedCallContext(QX_NETWORK_RECV, owner) {}
  // Event code, handle, application frame address, kernel frame address,
  // frame length: the record the handler reads.
  void* getContext(void* out) override;

  uint64_t userFrame = 0;
  uint64_t kernelFrame = 0;
  uint32_t length = 0;
};

// The link slot of an old handle with the link word its handler gets.
class PacketLinkChangeContext : public OwnedCallContext {
 public:
  explicit PacketLinkChangeContext(KrnlObject* owner) : OwnedCallContext(QX_NETWORK_LINK_CHANGE, owner) {}
  // Event code, handle, link state word.
  void* getContext(void* out) override;

  uint32_t linkState = 0;
};

#pragma pack(push, 1)
struct PacketRecvRecord {
  int32_t eventCode;
  int32_t handle;
  uint64_t userFrame;
  uint64_t kernelFrame;
  uint32_t length;
};
struct PacketLinkRecord {
  int32_t eventCode;
  int32_t handle;
  uint32_t linkState;
};
#pragma pack(pop)
static_assert(sizeof(PacketRecvRecord) == 28 && sizeof(PacketLinkRecord) == 12);

class KrnlNetworkAdapterOld : public KrnlNetworkAdapter {
 public:
  static constexpr int32_t kType = kTypeNetworkAdapter;

  KrnlNetworkAdapterOld(int32_t type, const _string<char>& name, uint32_t flags, const _string<char>& deviceName,
                        KrnlObject* connection, int32_t recvPoolLength, int32_t sendPoolLength);
  ~KrnlNetworkAdapterOld() override;

  void receive(Packet* packet) override;

  int32_t installHandler(int32_t eventCode, KrnlObject* signal, int32_t flags) override;
  int32_t requestPacket(void** frame, int32_t flags);
  int32_t recvPacket(void** frame, int32_t* length, int32_t flags);
  int32_t sendPacket(void* frame, int32_t size, int32_t flags);
  // Gives back a packet by the pointer the caller was handed.
  int32_t releasePacket(void* frame, int32_t flags);
  // Fills the record by its size (28, 29, 35, 39 or 43); the caller checked it.
  int32_t getState(void* record, uint32_t size);

  // The closure of an installed receive handler: (application frame address,
  // kernel frame address, length).
  void _onRecv(uint64_t userFrame, uint64_t kernelFrame, uint32_t length);
  void _onLinkChange();

  PacketRecvContext recvContext;
  PacketLinkChangeContext linkContext;
  _Delegate<void(uint64_t, uint64_t, uint32_t)> oldRecvClosure;
  uint8_t rawMode = 0;
  uint8_t consume = 0;
  int32_t handlerFlags = 0;

 private:
  // Bytes between the frame start and the pointer a call with flags uses.
  int32_t _offset(int32_t flags) const;
  // The frame start a caller's pointer names, in the space the flags select.
  uint64_t _frameStart(void* pointer, int32_t flags) const;
  static bool _isIpv4(const Packet* packet);
};

}  // namespace QXC
