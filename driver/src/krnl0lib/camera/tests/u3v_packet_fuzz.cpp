// libFuzzer entry: one received USB3 Vision control or event transfer
// through every acknowledge and event parser. The parsers see exactly the
// received bytes, so a read past them is reported.
#include "gencp_fuzz_parsers.h"
#include "krnl0lib/camera/u3vprotocol.h"

#include <cstddef>
#include <cstdint>

using namespace QXC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  const GenCpProtocol::GenCpPacket packet{const_cast<uint8_t*>(data), uint32_t(size), uint32_t(size)};
  U3VProtocol u3v;
  // The last byte picks the reader's buffer, as callers pass different ones.
  fuzzGenCpParsers(u3v, packet, size ? int32_t(data[size - 1]) * 4 : 0);
  return 0;
}
