// libFuzzer entry: one received GVCP datagram through every acknowledge and
// event parser of the control channel. The parsers see exactly the received
// bytes (libFuzzer's buffer has that size), so a read past it is reported.
#include "gencp_fuzz_parsers.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gvcp.h"

#include <cstddef>
#include <cstdint>

using namespace QXC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const GenCpProtocol::GenCpPacket packet{const_cast<uint8_t*>(data), uint32_t(size), uint32_t(size)};
  GevProtocol gev;
  // The last byte picks the reader's buffer, as different callers pass different ones.
  fuzzGenCpParsers(gev, packet, size ? int32_t(data[size - 1]) * 2 : 0);
  uint32_t value = 0;
  parseReadRegAck(packet, 5, &value);
  parseWriteRegAck(packet, 5);
  parseActionAck(packet, 5);
  GevDiscoveryInfo info;
  parseDiscoveryAck(packet, &info);
  return 0;
}
