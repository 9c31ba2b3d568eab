// The DMA adapter a PCI node gets when Windows starts its device, for
// fixtures that build the node themselves.
#pragma once

#include "hw/standins.h"
#include "kernel/pcinode.h"

namespace QXC {

// A bus-master adapter reaching addressWidth bits (32 or 64), owned by node.
inline void giveDmaAdapter(PciNode& node, ULONG addressWidth) {
  DEVICE_DESCRIPTION description{};
  description.Version = 3;
  description.Master = TRUE;
  description.Dma32BitAddresses = TRUE;
  description.Dma64BitAddresses = addressWidth > 32 ? TRUE : FALSE;
  description.DmaAddressWidth = addressWidth;
  ULONG mapRegisters = 0;
  node.dmaAdapter = new (_allocBlock(sizeof(DmaAdapter))) DmaAdapter();
  node.dmaAdapter->windowsAdapter = IoGetDmaAdapter(nullptr, &description, &mapRegisters);
  node.dmaAdapterOwned = 1;
}

}  // namespace QXC
