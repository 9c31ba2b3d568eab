// A PCI serial card: one to eight UART models placed in the BARs of a PCI
// function (offset and register stride per port), their interrupt outputs
// joined into the function's one interrupt: an MSI message when the driver
// enabled MSI, else the INTx line, held while any port has an enabled
// interrupt pending.
//
// The card raises its interrupt from a thread of its own on the first
// Windows processor, as the wire from the card to the processor would: a
// change made by a register access never interrupts the accessing thread
// inside that access (the simulated Windows delivers a message or line
// interrupt synchronously to a thread of the target processor, whatever its
// spin locks have masked).
#pragma once

#include "devices/uart/uart_model.h"
#include "machine/machine.h"
#include "machine/pci.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace uart {

class PciSerialCard {
 public:
  struct Port {
    uint32_t bar;
    uint32_t offset;  // of register 0 inside the BAR
    uint32_t stride;  // bytes between registers
    UartModel* uart;
  };

  PciSerialCard(machine::PciFunctionModel& function, std::vector<Port> ports);
  ~PciSerialCard();
  PciSerialCard(const PciSerialCard&) = delete;
  PciSerialCard& operator=(const PciSerialCard&) = delete;

  // Interrupt messages or line assertions sent so far.
  uint64_t interruptsSent();

 private:
  uint64_t readBar(uint32_t bar, uint64_t offset);
  void writeBar(uint32_t bar, uint64_t offset, uint64_t value);
  void changed();
  void wire();
  void update(bool again);

  machine::PciFunctionModel& function_;
  std::vector<Port> ports_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool dirty_ = false;
  bool level_ = false;
  uint64_t falls_ = 0;  // the ports' interrupt falls at the last look
  uint64_t sent_ = 0;
  machine::Machine* machine_;
  std::thread thread_;
};

}  // namespace uart
