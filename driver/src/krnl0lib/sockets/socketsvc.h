// The socket service: the two pools of dynamic ports (UDP and TCP) from which
// sockets without a fixed port take theirs.
#pragma once

#include "krnl0lib/frame/kernel.h"

#include <cstdint>

namespace QXC {

constexpr int32_t kFirstDynamicPort = 49152;
constexpr int32_t kLastDynamicPort = 65535;
constexpr int32_t kDynamicPortCount = kLastDynamicPort - kFirstDynamicPort + 1;

// One bit per dynamic port and a rotating start for the free-port search;
// changed only with atomic operations.
struct PortPool {
  volatile uint64_t bits[kDynamicPortCount / 64] = {};
  volatile uint32_t start = 0;
};

class SocketSvc final : public Service, public _SingleInstance<SocketSvc> {
 public:
  // The secret of the TCP initial sequence numbers is made with the service,
  // at start-up.
  SocketSvc();
  const char* getName() const override { return "SocketSvc"; }

  // requested in the dynamic range: that port if it was free, else 0; outside
  // it (not 0): unchanged and unreserved; 0: a free dynamic port, else 0.
  static int32_t allocatePort(PortPool& pool, int32_t requested);
  static void releasePort(PortPool& pool, int32_t port);

  // The pools live as long as the driver image: sockets of the tests exist
  // without a Kernel.
  static PortPool udpPorts;
  static PortPool tcpPorts;
};

}  // namespace QXC
