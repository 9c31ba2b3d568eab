// The handle object of a classic socket: a socket on the IPv4 layer of an
// adapter handle, configured from the address record, the protocol code and
// the option flags, with the six handler slots of the classic event codes.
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

constexpr int32_t kSocketEventCount = 6;
constexpr int32_t kClassicPoolPackets = 1024;

class KrnlSocket : public KrnlHandle, public _KrnlPrioritized {
 public:
  static constexpr int32_t kType = kTypeSocket;

  KrnlSocket(int32_t type, const _string<char>& name, uint32_t flags, KrnlNetworkIpInterface* adapter,
             const QXSocketAddr* address, int32_t protocol);
  ~KrnlSocket() override;

  // The socket configuration of a classic open.
  static SocketConfig _configFor(const QXSocketAddr& address, int32_t protocol, uint32_t flags);

  int32_t init() override;
  void cleanup() override;
  Task* getPriorityTask() override;
  int32_t installHandler(int32_t eventCode, KrnlObject* signal);
  Socket* getSocket() const { return static_cast<Socket*>(socket.get()); }

  KrnlNetworkIpInterface* adapter;
  // The adapter's handle: an accept finds (and holds) it again through the
  // handle table, as the adapter may have been closed meanwhile.
  int32_t adapterHandle = 0;
  SocketConfig config;
  _NetRef listenSocket;
  _NetRef socket;
  // In the order of the event codes 0xA02, 0xA00, 0xA01, 0xA03, 0xA04, 0xA05.
  SocketContext slots[kSocketEventCount];
};

}  // namespace QXC
