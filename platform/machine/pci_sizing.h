// BAR sizing as firmware and the PCI bus driver do it: with decoding off,
// each BAR is written all ones and read back; the bits that stay zero give
// its size. Works on any configuration space reached through two functions,
// the simulated PC's own functions and QEMU's alike.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace machine {

struct PciBarRange {
  uint32_t index = 0;  // BAR register number 0-5 (a 64-bit BAR takes index + 1 too)
  bool io = false;
  bool is64 = false;
  bool prefetchable = false;
  uint64_t address = 0;  // as programmed
  uint64_t size = 0;
};

using PciConfigRead = std::function<uint32_t(uint32_t offset, unsigned width)>;
using PciConfigWrite = std::function<void(uint32_t offset, unsigned width, uint32_t value)>;

// The implemented BARs of a type-0 header in register order; the BARs and
// the command register are restored afterwards.
std::vector<PciBarRange> sizePciBars(const PciConfigRead& read, const PciConfigWrite& write);

}  // namespace machine
