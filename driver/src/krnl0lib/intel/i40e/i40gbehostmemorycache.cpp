/*
 * Reads the queue limit and context object sizes, then lays out one transmit and one receive
 * context in a host buffer and points segment descriptor 0 at it.
 */
#include "krnl0lib/intel/i40e/i40gbehostmemorycache.h"

#include "cpl/errorreport.h"
#include "krnl0lib/intel/i40e/i40gberegs.h"

namespace QXC {

using namespace i40gbe;

namespace {
constexpr const char* kSource = "src/krnl0lib/intel/i40e/i40gbehostmemorycache";
}

int32_t I40GbeHostMemoryCache::create(uint32_t pfNumber) {
  queueMax = int32_t(GLHMC_LANQMAX.readDirect() & 0x7FF);
  rxObjectSize = 1 << (GLHMC_LANRXOBJSZ.readDirect() & 0xF);
  txObjectSize = 1 << (GLHMC_LANTXOBJSZ.readDirect() & 0xF);
  const int32_t code = buffer.allocate(pciNode, int32_t(kHmcBytes));
  if (code != 0) return _reportError(code, "Failed to allocate HMC buffer", kSource, __LINE__);

  auto bar = [this](uint32_t offset, uint32_t value) { _barWrite(offset, value); };
  const uint32_t p = 4 * pfNumber;
  bar(kHmcTxBase + p, 0);
  bar(kHmcTxCount + p, 1);
  // The base register counts 512-byte units, so the offset is rounded up: a 128-byte transmit
  // object gives rxBase 512 and register value 1.
  rxBase = (txObjectSize + 511) & ~511;
  bar(kHmcRxBase + p, uint32_t(rxBase) >> 9);
  bar(kHmcRxCount + p, 1);
  PFHMC_SDDATAHIGH.write(uint32_t(buffer.physicalAddress >> 32));
  PFHMC_SDDATALOW.write((uint32_t(buffer.physicalAddress) & kSdDataLowKeep) | kSdDataLowFlags);
  // The command goes last, once both address halves are in place.
  PFHMC_SDCMD.write(kSdCommandWrite);
  GLGEN_STAT.read();
  return 0;
}

}  // namespace QXC
