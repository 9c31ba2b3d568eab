// A PCI function of the QEMU machine, reached through QEMU's configuration
// mechanism 1 over qtest, and shown on the simulated PC's PCI bus as a
// foreign function: configuration requests of the simulated Windows and the
// HAL for its slot answer from QEMU's device.
#pragma once

#include "machine/pci.h"
#include "qemu/qtest.h"

#include <cstdint>
#include <mutex>

namespace qemu {

class QemuPciFunction {
 public:
  QemuPciFunction(QtestMachine& qemu, uint32_t bus, uint32_t device, uint32_t function);
  ~QemuPciFunction();
  QemuPciFunction(const QemuPciFunction&) = delete;
  QemuPciFunction& operator=(const QemuPciFunction&) = delete;

  // Width 1, 2 or 4 inside one dword.
  uint32_t readConfig(uint32_t offset, unsigned width);
  void writeConfig(uint32_t offset, unsigned width, uint32_t value);

  // Puts the function on the simulated PC's bus at its own slot; false when
  // the slot is taken.
  bool attach(machine::PciBus& bus);

  // Makes the function's INTx reach the simulated PC: QEMU's I/O APIC input
  // qemuLine (intercepted) drives the line that the function's interrupt
  // line register names on the bus it is attached to. False without qtest's
  // interception.
  bool routeIntx(int qemuLine);
  // Whether the routed INTx is asserted now.
  bool intxAsserted() { return intxLine_ >= 0 && qemu_.lineRaised(intxLine_); }

 private:
  QtestMachine& qemu_;
  uint32_t bus_, device_, function_;
  machine::PciBus* attached_ = nullptr;
  int intxLine_ = -1;
  std::mutex lock_;  // the address and data ports form one access
};

}  // namespace qemu
