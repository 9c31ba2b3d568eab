/*
 * Measures the base address registers of a function through two caller-supplied accessors.
 * Decoding is switched off first, so the all-ones probe values never claim addresses, and the
 * command register goes back last, once the BARs hold their old values.
 */
#include "machine/pci_sizing.h"

#include "machine/pci.h"

namespace machine {

std::vector<PciBarRange> sizePciBars(const PciConfigRead& read, const PciConfigWrite& write) {
  std::vector<PciBarRange> bars;
  const uint32_t command = read(pci::kCommand, 2);
  write(pci::kCommand, 2, command & ~uint32_t(pci::kCommandIo | pci::kCommandMemory));
  for (uint32_t index = 0; index < 6; ++index) {
    const uint32_t at = pci::kBar0 + 4 * index;
    const uint32_t original = read(at, 4);
    write(at, 4, 0xFFFFFFFF);
    const uint32_t sized = read(at, 4);
    write(at, 4, original);
    PciBarRange bar;
    bar.index = index;
    bar.io = (original & pci::kBarIo) != 0;
    if (bar.io) {
      // An I/O BAR reading back 0xFFE1 gives mask 0xFFE0 and size 0x1F + 1 = 32; a zero mask means
      // nothing is implemented.
      const uint32_t mask = sized & ~3u & 0xFFFF;
      if (mask == 0) continue;
      bar.address = original & ~3u;
      bar.size = uint64_t(~mask & 0xFFFF) + 1;
      bars.push_back(bar);
      continue;
    }
    bar.is64 = (original & 6u) == pci::kBarMemory64;
    bar.prefetchable = (original & pci::kBarPrefetchable) != 0;
    uint64_t mask = sized & ~0xFu;
    uint64_t address = original & ~0xFu;
    if (bar.is64 && index < 5) {
      const uint32_t upperAt = at + 4;
      const uint32_t upper = read(upperAt, 4);
      write(upperAt, 4, 0xFFFFFFFF);
      mask |= uint64_t(read(upperAt, 4)) << 32;
      write(upperAt, 4, upper);
      address |= uint64_t(upper) << 32;
    } else {
      // Filling the upper half with ones keeps the 64-bit negation below right: 0xFFFFF000 read
      // back yields 0x1000.
      mask |= 0xFFFFFFFF00000000ull;
    }
    if ((mask & 0xFFFFFFFFu) == 0) {
      if (bar.is64) ++index;
      continue;
    }
    bar.address = address;
    bar.size = ~mask + 1;
    bars.push_back(bar);
    // The next register holds the upper address half, so it must not be sized as a BAR.
    if (bar.is64) ++index;
  }
  write(pci::kCommand, 2, command);
  return bars;
}

}  // namespace machine
