// The socket base: the top consumer of a stack, with its configuration, local
// port, receive and send pools, handler task and the operations through which
// the socket handles reach every socket kind.
#pragma once

#include "kernel/packet.h"
#include "kernel/task.h"
#include "kernel/tasksync.h"
#include "kipaddress.h"
#include "klockfree.h"
#include "krnl0lib/network/ip.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace QXC {

#pragma pack(push, 1)
struct SocketConfig {
  uint8_t broadcast;      // UDP: also receive IPv4 broadcasts to the port
  uint8_t sendChecksum;   // UDP: the IP layer fills the checksum of sent datagrams
  uint8_t checkReceived;  // verify received checksums (when not 0) and UDP lengths
  int32_t recvPacketCount;
  int32_t sendPacketCount;
  int32_t mtu;      // 0: 1500
  int32_t tcpRole;  // 1 client, 2 server, 0 otherwise
  // The IpAddress the socket is bound to, kept as its bytes: at this odd
  // offset an IpAddress object would be misaligned, so it is only ever copied
  // out whole and back.
  uint8_t localAddress[sizeof(IpAddress)];
  int32_t protocol;  // raw: the IP protocol received, 0 every one
  int32_t port;      // 0: a free dynamic port

  IpAddress _getLocalAddress() const {
    IpAddress address;
    std::memcpy(static_cast<void*>(&address), localAddress, sizeof address);
    return address;
  }
  void _setLocalAddress(const IpAddress& address) { std::memcpy(localAddress, &address, sizeof address); }
};
static_assert(sizeof(SocketConfig) == 47);
static_assert(offsetof(SocketConfig, localAddress) == 19);
static_assert(std::is_trivially_copyable_v<SocketConfig>, "copied as bytes, never member by member");

struct SocketAddress {
  IpAddress address;
  int32_t protocol;
  int32_t port;
};
static_assert(sizeof(SocketAddress) == 28);
#pragma pack(pop)

// The MTU bounds of a socket on layer: the least IP datagram every host
// takes, and what one frame buffer of the adapter below holds.
constexpr int32_t kMinIpv4Mtu = 68;
constexpr int32_t kMinIpv6Mtu = 1280;
class NetworkAdapter;
int32_t _mtuLimitOf(NetworkAdapter* adapter);
int32_t _socketMtuLimit(Ip* layer);
bool _socketMtuFits(Ip* layer, int32_t mtu);

constexpr int32_t kSocketTaskPriority = 192;
constexpr int32_t kSocketTaskStack = 0x10000;
constexpr int32_t kSocketStopLimit = 5000000;  // 0.5 s
constexpr uint32_t kUdpHeaderBytes = 8;
// Longest datagrams an IPv4 receiver can reassemble (65,535 less the IP header,
// less the UDP header for UDP).
constexpr int32_t kMaxUdpIpv4Payload = 65507;
constexpr int32_t kMaxRawIpv4Payload = 65515;
constexpr int32_t kMaxUdpPayload = 0xFFF7;
constexpr int32_t kMaxRawPayload = 0xFFFF;
constexpr QXError kSocketBadLength = qxErrorCode(QXERROR_BAD_PARAMETER, 4);
constexpr QXError kSocketNoFragmentPacket = qxErrorCode(QXERROR_NO_PACKETS, 1);

class ProtocolConsumer;

// A consumer that sits on a protocol consumer.
class PortConsumer : public _NetConsumer<ProtocolConsumer> {};

// Datagrams waiting for a receiver: a lock-free queue filled by the receive
// path, and the head that the one receiver under the socket mutex looks at
// before it takes it.
class _DatagramQueue {
 public:
  ~_DatagramQueue();
  void push(IpPacket* datagram) { queue_.push(datagram); }
  // The oldest datagram, left in place (caller holds the socket mutex).
  IpPacket* peek();
  // Removes what peek returned.
  void dropHead() { head_ = nullptr; }
  // Gives every queued datagram's packets back to pool.
  void drain(PacketPool* pool);
  int32_t size() const { return queue_.size() + (head_ != nullptr ? 1 : 0); }

 private:
  _LockFreeQueue<IpPacket*> queue_;
  IpPacket* head_ = nullptr;
};

class Socket : public PortConsumer {
 public:
  Socket(Ip* ipLayer, const SocketConfig& config);
  ~Socket() override;

  Type getType() override { return kSocket; }

  virtual Packet* requestSendPacket();
  virtual int create();
  virtual int sendTo(const SocketAddress& to, const void* data, int length, int* sent);
  virtual int recvFrom(SocketAddress* from, void* buffer, int length, int* received);
  virtual int send(const void* data, int length, int* sent);
  virtual int recv(void* buffer, int length, int* received);
  virtual int connect(const SocketAddress& to);
  virtual int accept(Socket** out);
  virtual bool getState() { return true; }
  virtual void setRecvHandler(const _Delegate<void()>& handler);
  virtual void setEventHandlerA00(const _Delegate<void()>&) {}
  virtual void setEventHandlerA01(const _Delegate<void()>&) {}
  virtual void setEventHandlerA03(const _Delegate<void()>&) {}
  virtual Task* getSignal() { return handlerTask; }

  void setSendCompleteHandler(const _Delegate<void()>& handler);
  // The handle is closing: every call waiting in the socket returns, and
  // none waits any more; the socket itself stays until the calls are gone.
  virtual void _abortCalls() {}
  void shutdown();
  // Stops the handler task (timer, abort, bounded wait, kill).
  void _stopHandlerTask();
  // Requests one run of the receive handler (coalescing).
  void _triggerHandler() { handlerTask->trigger(); }
  // The datagram's fragments now count against the receive pool; false (and
  // nothing kept) when the pool ran out.
  bool _takeIntoRecvPool(IpPacket* datagram);

  int32_t port;
  int32_t mtu;
  SocketConfig config;
  Ip* ipLayer;
  PacketPool recvPool;
  PacketPool sendPool;
  RealTimeTask* handlerTask;
  _Delegate<void()> recvHandler;
  int32_t linkIndex = -1;
  // Arrivals refused because the receive pool was empty.
  volatile uint32_t recvDrops = 0;
  bool shutDown = false;

 protected:
  void _runHandler();
  // Attaches to the parent obtained by the subclass and fills the pools.
  int _createBase(NetConsumer* protocol);
  // The datagram chain of length payload bytes in send packets (first one
  // given), behind header; false with the code when a packet was missing.
  int _fillSendChain(Packet* first, IpPacket** chain, const void* header, uint32_t headerLength,
                     const void* data, uint32_t length);
  // recvFrom of UDP and raw: headerSkip bytes of the first payload are not data.
  int _receiveQueued(_DatagramQueue& queue, TaskMutex& mutex, uint32_t headerSkip, SocketAddress* from,
                     void* buffer, int length, int* received);
  // The IPv4 limit for protocols whose IPv6 limit is general.
  int _maxPayload(int general, int ipv4) const;
};

}  // namespace QXC
