// A PCI function of the QEMU machine, reached through QEMU's configuration
// mechanism 1 over qtest, and shown on the simulated PC's PCI bus as a
// foreign function: configuration requests of the simulated Windows and the
// HAL for its slot answer from QEMU's device.
#pragma once

#include "machine/pci.h"
#include "qemu/qtest.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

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

  // Makes the function's MSI reach the simulated PC. QEMU delivers a
  // message as a memory write of the guest, which qtest does not report:
  // QEMU's function is given cell (4 bytes of guest RAM, that is of the
  // PC's physical memory, seen here at view) as its message address, while
  // the address and data that the PC programs into the capability are kept
  // here and read back as written. A poller takes each write to the cell
  // and hands the PC's own message to its bus. False without an MSI
  // capability or when not attached.
  bool routeMsi(uint64_t cell, volatile uint32_t* view);
  // Messages handed to the PC so far.
  uint64_t msiDelivered() const { return msiDelivered_.load(); }

 private:
  // The configuration handlers of the PC's bus: the MSI address and data
  // fields answer from the shadow while routeMsi is in force.
  uint32_t _pcRead(uint32_t offset, unsigned width);
  void _pcWrite(uint32_t offset, unsigned width, uint32_t value);
  bool _inShadow(uint32_t offset) const;
  void _pollMsi();

  QtestMachine& qemu_;
  uint32_t bus_, device_, function_;
  machine::PciBus* attached_ = nullptr;
  int intxLine_ = -1;
  std::atomic<int> interruptLine_{0};  // the function's interrupt line register, as last written
  std::mutex lock_;  // the address and data ports form one access

  uint32_t msiCap_ = 0;  // 0: MSI not routed
  bool msi64_ = false;
  std::mutex shadowLock_;
  uint8_t shadow_[16] = {};  // the capability's bytes 4-15 as the PC wrote them (from offset 4)
  volatile uint32_t* cellView_ = nullptr;
  std::thread poller_;
  std::atomic<bool> stopPoller_{false};
  std::atomic<uint64_t> msiDelivered_{0};
};

}  // namespace qemu
