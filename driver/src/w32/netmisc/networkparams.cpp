/*
 * Makes the DNS server links of a filled FIXED_INFO the caller's, claiming the fixed record before
 * the chain is walked.
 */
#include "w32/netmisc/networkparams.h"

#include "w32/netmisc/adapterinfo.h"
#include "w32/netmisc/partclaims.h"

namespace QXC::W32 {

void _adoptApplicationNetworkParams(uint8_t* info, int32_t bytes, uint64_t remote) {
  if (info == nullptr || bytes < kFixedInfoBytes) return;
  _Claims claims(bytes);
  claims.take(0, kFixedInfoBytes);
  _adoptAddressStringChain(info + kFixedInfoDnsServerList, info, remote, claims);
}

}  // namespace QXC::W32
