// Initial sequence numbers: the 4-microsecond clock plus a keyed hash of the
// connection's addresses and ports, so that they cannot be guessed from
// outside (the key is made once, at start-up, from the system's random
// generator).
#pragma once

#include "kipaddress.h"

#include <cstdint>

namespace QXC {

// Makes the secret key (once; later calls keep it).
void _makeTcpSequenceKey();

// The keyed hash of the four values (SipHash-2-4 over their bytes).
uint32_t _tcpSequenceHash(const IpAddress& local, int32_t localPort, const IpAddress& remote, int32_t remotePort);

// clock100ns / 40 + the hash.
uint32_t _tcpInitialSequence(int64_t clock100ns, const IpAddress& local, int32_t localPort,
                             const IpAddress& remote, int32_t remotePort);

}  // namespace QXC
