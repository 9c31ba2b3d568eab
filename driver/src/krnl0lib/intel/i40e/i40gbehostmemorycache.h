// The host memory cache of a 40 GbE function: 2 MB of host memory behind
// segment descriptor 0, holding the contexts of the transmit queue (at 0)
// and the receive queue (at rxBase).
#pragma once

#include "kernel/pcinode.h"
#include "krnl0lib/intel/i40e/i40gbeaccess.h"

namespace QXC {

class I40GbeMac;

class I40GbeHostMemoryCache : public I40GbeAccess {
 public:
  I40GbeHostMemoryCache(PciNode* node, HwAccess* access, I40GbeMac* mac) : I40GbeAccess(node, access), mac(mac) {}

  // Object sizes, one object of each kind, the buffer and segment
  // descriptor 0; 0 or the allocation's code.
  int32_t create(uint32_t pfNumber);

  uint8_t* txContext() { return static_cast<uint8_t*>(buffer.address); }
  uint8_t* rxContext() { return static_cast<uint8_t*>(buffer.address) + rxBase; }

  _DmaBuffer<4096> buffer;
  int32_t queueMax = 0;
  int32_t rxObjectSize = 0;
  int32_t txObjectSize = 0;
  int32_t rxBase = 0;
  I40GbeMac* mac;
};

}  // namespace QXC
