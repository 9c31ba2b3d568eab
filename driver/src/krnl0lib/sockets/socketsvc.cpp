// Dynamic port allocation with atomic bit operations.
#include "krnl0lib/sockets/socketsvc.h"

#include "krnl0lib/sockets/tcpsequence.h"
#include "nt/random.h"

namespace QXC {

PortPool SocketSvc::udpPorts;
PortPool SocketSvc::tcpPorts;

SocketSvc::SocketSvc() : _SingleInstance<SocketSvc>(this) { _makeTcpSequenceKey(); }

namespace {
// Sets the bit of index; true when it was clear.
bool takeBit(PortPool& pool, uint32_t index) {
  const uint64_t mask = uint64_t(1) << (index % 64);
  return (__atomic_fetch_or(&pool.bits[index / 64], mask, __ATOMIC_SEQ_CST) & mask) == 0;
}
}  // namespace

int32_t SocketSvc::allocatePort(PortPool& pool, int32_t requested) {
  if (requested >= kFirstDynamicPort && requested <= kLastDynamicPort) {
    return takeBit(pool, uint32_t(requested - kFirstDynamicPort)) ? requested : 0;
  }
  if (requested != 0) return requested;
  // The search starts at a random place for each socket, so that a blind
  // attacker cannot guess the port of the next connection.
  uint32_t start = 0;
  if (!NT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&start), sizeof start,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    start = __atomic_fetch_add(&pool.start, 7919, __ATOMIC_SEQ_CST);
  }
  for (int32_t attempt = 0; attempt < kDynamicPortCount; ++attempt) {
    const uint32_t index = (start + uint32_t(attempt)) % kDynamicPortCount;
    if (takeBit(pool, index)) return kFirstDynamicPort + int32_t(index);
  }
  return 0;
}

void SocketSvc::releasePort(PortPool& pool, int32_t port) {
  if (port < kFirstDynamicPort || port > kLastDynamicPort) return;
  const uint32_t index = uint32_t(port - kFirstDynamicPort);
  __atomic_fetch_and(&pool.bits[index / 64], ~(uint64_t(1) << (index % 64)), __ATOMIC_SEQ_CST);
}

}  // namespace QXC
