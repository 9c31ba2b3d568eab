// Firmware that answers only a processor list (APIC ids 8 and above lie in
// proximity domain 1); tests of the processor inventory build on it.
#pragma once

#include "hw/bios.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace QXC {

class FirmwareList : public _BiosInterface {
 public:
  explicit FirmwareList(std::vector<int32_t> ids) : ids(std::move(ids)) {}
  const char* getName() const override { return "FirmwareList"; }
  int32_t getId() const override { return 5; }
  bool isPresent() override { return true; }
  int32_t getIoApicCount() override { return 0; }
  int32_t getIoApicId(int32_t) override { return 0; }
  uint64_t getIoApicAddress(int32_t) override { return 0; }
  int32_t getCpuCount(bool) override { return int32_t(ids.size()); }
  int32_t getCpuApicId(int32_t n, bool) override { return ids.at(size_t(n)); }
  uint64_t getLocalApicAddress() override { return 0xFEE00000; }
  int32_t getProximityDomain(int32_t apicId, bool) override { return apicId >= 8 ? 1 : 0; }
  bool routeIoApicInput(int32_t, int32_t, int32_t, IrqRoute*) override { return false; }
  bool routeBusIrq(int32_t, int32_t, int32_t, IrqRoute*) override { return false; }
  std::vector<int32_t> ids;
};

}  // namespace QXC
