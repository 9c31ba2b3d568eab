// What a PCI node gets when Windows starts its device (the DMA adapter, its
// register windows mapped whole), for fixtures that build the node themselves.
#pragma once

#include "hw/memory.h"
#include "hw/standins.h"
#include "kernel/pcinode.h"

#include <gtest/gtest.h>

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

// Maps the memory window at physical (size bytes) as the node's BAR index,
// as the resources of Windows' start describe it. A node built from the
// configuration space alone maps only the first pages of each BAR, so a
// driver's register beyond them would land in whatever memory follows the
// mapping. The node's own mappings go first (releaseResources).
inline void mapWholeBar(PciNode& node, uint32_t index, uint64_t physical, uint64_t size) {
  void* window = Memory::mapPhysical(physical, size);
  ASSERT_NE(window, nullptr);
  node.barMappings[index] = {reinterpret_cast<uint64_t>(window), uint32_t(size)};
  node.bars[index] = new MemoryAccess(reinterpret_cast<uint64_t>(window), uint32_t(size), 4);
}

}  // namespace QXC
