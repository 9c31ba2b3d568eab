// The secret of the initial sequence numbers and the keyed hash over a
// connection's addresses and ports.
#include "krnl0lib/sockets/tcpsequence.h"

#include "nt/random.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace QXC {

namespace {

// Computes the number at which a new TCP connection starts counting. _tcpInitialSequence adds a
// part that advances with time to _tcpSequenceHash, which packs both endpoints into a byte buffer
// and hashes it under sequenceKey. Every hash first goes through _makeTcpSequenceKey, so the key
// is filled before its first use and stays fixed afterwards. The same endpoints therefore keep the
// same hash while the driver stays loaded.
uint64_t sequenceKey[2];
std::once_flag keyMade;

// b must lie between 1 and 63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

void sipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
  v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
  v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
  v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
}

uint64_t sipHash24(const uint64_t key[2], const uint8_t* in, size_t length) {
  uint64_t v0 = 0x736f6d6570736575ull ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dull ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ull ^ key[0];
  uint64_t v3 = 0x7465646279746573ull ^ key[1];
  const size_t whole = length & ~size_t(7);
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m;
    std::memcpy(&m, in + i, 8);
    v3 ^= m;
    sipRound(v0, v1, v2, v3);
    sipRound(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last word carries the length in its top byte and up to seven leftover bytes below: 28
  // input bytes leave four after three whole words.
  uint64_t last = uint64_t(length) << 56;
  for (size_t i = whole; i < length; ++i) last |= uint64_t(in[i]) << (8 * (i - whole));
  v3 ^= last;
  sipRound(v0, v1, v2, v3);
  sipRound(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) sipRound(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

size_t putAddress(uint8_t* at, const IpAddress& a) {
  if (a.kind == IpAddress::V4) {
    std::memcpy(at, a.ipv4(), 4);
    return 4;
  }
  if (a.kind == IpAddress::V6) {
    std::memcpy(at, a.ipv6(), 16);
    return 16;
  }
  // An address of another kind adds no bytes.
  return 0;
}

}  // namespace

void _makeTcpSequenceKey() {
  std::call_once(keyMade, [] {
    uint64_t key[2] = {};
    if (!NT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(key), sizeof key,
                                    BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      // No generator: the clock and the key's address still differ per boot.
      key[0] = uint64_t(reinterpret_cast<uintptr_t>(&key)) * 0x9E3779B97F4A7C15ull;
      key[1] = ~key[0];
    }
    std::memcpy(sequenceKey, key, sizeof key);
  });
}

uint32_t _tcpSequenceHash(const IpAddress& local, int32_t localPort, const IpAddress& remote, int32_t remotePort) {
  _makeTcpSequenceKey();
  // Two IPv6 addresses and two ports fill it exactly: 16 + 4 + 16 + 4.
  uint8_t bytes[40];
  size_t n = putAddress(bytes, local);
  std::memcpy(bytes + n, &localPort, 4), n += 4;
  n += putAddress(bytes + n, remote);
  std::memcpy(bytes + n, &remotePort, 4), n += 4;
  return uint32_t(sipHash24(sequenceKey, bytes, n));
}

uint32_t _tcpInitialSequence(int64_t clock100ns, const IpAddress& local, int32_t localPort,
                             const IpAddress& remote, int32_t remotePort) {
  // One second is 10,000,000 clock units and adds 250,000; the sum wraps modulo 2^32, as sequence
  // numbers do.
  return uint32_t(clock100ns / 40) + _tcpSequenceHash(local, localPort, remote, remotePort);
}

}  // namespace QXC
