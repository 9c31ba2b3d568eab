// The handle object of an IP socket: one raw, UDP, TCP client, TCP server or
// TCP listen socket on the IPv4 or IPv6 layer of an adapter, VLAN or IP
// interface handle, with the six handler slots of the socket events.
#pragma once

#include "kernel/krnlobject.h"
#include "kernel/krnlprioritized.h"
#include "krnl0lib/network/netconsumer.h"
#include "krnl0lib/sockets/socket.h"
#include "krnl0lib/sockets/socketcontext.h"
#include "qxsocket.h"

#include <cstdint>

namespace QXC {

class KrnlNetworkIpInterface;

constexpr int32_t kIpSocketEventFirst = 0xB00;
constexpr int32_t kIpSocketEventCount = 6;

class KrnlIpSocket : public KrnlHandle, public _KrnlPrioritized {
 public:
  static constexpr int32_t kType = kTypeSocket;

  // address and config may be null (config only in unchecked calls).
  KrnlIpSocket(int32_t type, const _string<char>& name, uint32_t flags, KrnlNetworkIpInterface* connection,
               const QXIpSocketAddress* address, const QXIpSocketConfig* config);
  ~KrnlIpSocket() override;

  int32_t init() override;
  void cleanup() override;
  // The task whose priority follows the handle's: the socket's handler task.
  Task* getPriorityTask() override;
  // Installs signal (null: removes) for the event code and hands the
  // socket's hook the slot's closure.
  int32_t installHandler(int32_t eventCode, KrnlObject* signal);
  Socket* getSocket() const { return static_cast<Socket*>(socket.get()); }

  QXIpSocketAddress address = {};
  QXIpSocketConfig config = {};
  uint8_t hasConfig = 0;
  KrnlNetworkIpInterface* connection;
  // The connection's handle: an accept finds (and holds) it again through
  // the handle table, as the connection may have been closed meanwhile.
  int32_t connectionHandle = 0;
  _NetRef socket;
  IpSocketContext slots[kIpSocketEventCount];
};

// The layer-neutral address of a record: family 4 the first 4 bytes, any
// other family all 16 as IPv6 words.
IpAddress _recordAddress(int32_t family, const uint8_t* bytes);
// family and address bytes of an address, as the records carry them.
void _recordFromAddress(const IpAddress& address, int32_t* family, uint8_t* bytes);

}  // namespace QXC
