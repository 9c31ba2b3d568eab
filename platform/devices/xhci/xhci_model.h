// A register model of an XHCI host controller on the simulated PCI bus:
// capability, operational, runtime (one interrupter) and doorbell registers
// in BAR 0 with the MSI-X table at its end; the command ring, the event ring
// and the transfer rings are read and written in physical memory as the
// controller would by DMA. Commands and transfers run when their doorbell is
// written (or when a device kicks an IN endpoint), under the model's lock.
// The interrupt goes out once that lock is let go: the driver's routine
// reads the registers again, maybe on another thread.
// Device contexts are 32 bytes; one event ring segment; no scratchpads.
#pragma once

#include "machine/machine.h"
#include "machine/pci.h"
#include "usb_device_model.h"
#include "usbmon_capture.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace devices {

namespace xhci_model {
constexpr uint64_t kBarSize = 0x4000;
constexpr uint32_t kMsixTable = 0x3000;
constexpr uint32_t kMsixPba = 0x3800;
constexpr uint32_t kMaxSlots = 8;
constexpr uint32_t kMaxPorts = 4;
constexpr uint32_t kCapLength = 0x20;
constexpr uint32_t kRuntime = 0x600;
constexpr uint32_t kDoorbells = 0x800;
}  // namespace xhci_model

class XhciModel {
 public:
  // Puts the model behind BAR 0 of function (whose spec must have BAR 0 of
  // kBarSize and its MSI-X table in BAR 0 at kMsixTable).
  XhciModel(machine::Machine& machine, machine::PciFunctionModel& function);
  ~XhciModel();
  XhciModel(const XhciModel&) = delete;
  XhciModel& operator=(const XhciModel&) = delete;

  // The PCI function (slot, ids, BAR and interrupt resources) the model runs as.
  static machine::PciDeviceSpec spec(uint8_t device, uint64_t bar0);

  // Plugs a device into root port 1..kMaxPorts (a port status change event
  // follows when the controller runs); null unplugs.
  void attach(uint32_t port, UsbDeviceModel* device);

  // Test hooks: the next count commands complete with code; the next count
  // commands are not taken up at all (the command ring keeps running, as a
  // hung controller would).
  void failCommands(uint32_t count, uint8_t code);
  void holdCommands(uint32_t count);
  // A capability register (offset below kCapLength) answers value from now
  // on, as a broken or pulled controller would.
  void overrideCapability(uint32_t offset, uint32_t value);
  // The next count control transfers stay handed over and unanswered (a
  // device that NAKs them); a later doorbell of the endpoint takes them up.
  void holdControl(uint32_t count);
  // Command-ring aborts are ignored: the ring keeps running.
  void ignoreAborts(bool ignore);
  // bRequest of every control transfer the devices answered so far.
  std::vector<uint8_t> controlLog();
  // Every control and bulk transfer from now on goes into capture (null
  // stops it); the capture must outlive the model's use of it.
  void setCapture(UsbmonCapture* capture);
  // Commands executed so far, by TRB type.
  std::vector<uint8_t> commandLog();
  // Doorbell writes so far: (register, value).
  std::vector<std::pair<uint32_t, uint32_t>> doorbellLog();

 private:
  struct Endpoint {
    uint8_t state = 0;  // 0 disabled, 1 running, 2 halted, 3 stopped
    uint64_t dequeue = 0;
    bool cycle = true;
  };
  struct Slot {
    bool enabled = false;
    uint32_t port = 0;
    UsbDeviceModel* device = nullptr;  // at the root port, or behind hubs by route string
    std::array<Endpoint, 32> endpoints{};
  };
  struct Port {
    UsbDeviceModel* device = nullptr;
    uint32_t changes = 0;  // CSC, PEC, PRC as in PORTSC
    bool enabled = false;
  };

  uint64_t read(uint64_t offset, unsigned width);
  void write(uint64_t offset, unsigned width, uint64_t value);
  uint32_t readRegister(uint32_t offset);
  void writeRegister(uint32_t offset, uint32_t value);
  uint32_t portStatus(uint32_t index);
  void writePort(uint32_t index, uint32_t value);
  void reset();

  uint8_t* at(uint64_t physical, uint64_t size);
  void readTrb(uint64_t physical, uint32_t trb[4]);
  void postEvent(uint64_t parameter, uint32_t status, uint32_t control);
  void postPortChange(uint32_t index);
  void runCommands();
  uint8_t execute(const uint32_t trb[4], uint8_t& slotId);
  uint8_t addressDevice(uint8_t slotId, uint64_t input, bool blockSetAddress);
  // The device a slot context names: its root port, then one hub port per
  // route string nibble; null when a port on the way is empty or disabled.
  UsbDeviceModel* routed(uint32_t port, uint32_t route);
  uint8_t configureEndpoints(uint8_t slotId, uint64_t input, bool deconfigure);
  void writeEndpointState(uint8_t slotId, uint32_t dci);
  void runEndpoint(uint8_t slotId, uint32_t dci);
  void kicked();
  // One TD of the ring from the dequeue pointer: the TRB addresses and
  // their dwords; false when the TD is not wholly handed over yet.
  struct Trb {
    uint64_t address;
    uint32_t dw[4];
  };
  bool collectTd(Endpoint& ep, std::vector<Trb>& td, uint64_t& next, bool& nextCycle, bool control);
  void runControl(uint8_t slotId, Endpoint& ep, const std::vector<Trb>& td);
  bool runData(uint8_t slotId, uint32_t dci, Endpoint& ep, const std::vector<Trb>& td);
  void transferEvent(uint64_t trb, uint8_t code, uint32_t residual, uint8_t slotId, uint32_t dci);

  // The model's lock; the outermost holder sends the interrupt that the
  // events posted meanwhile made due, after letting the lock go.
  class Hold {
   public:
    explicit Hold(XhciModel& model);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    XhciModel& model_;
  };

  machine::Machine& machine_;
  machine::PciFunctionModel& function_;
  std::recursive_mutex lock_;
  uint32_t holdDepth_ = 0;
  bool interruptDue_ = false;
  uint32_t usbcmd_ = 0;
  uint32_t usbsts_ = 1;  // halted
  uint32_t dnctrl_ = 0;
  uint32_t config_ = 0;
  uint64_t dcbaap_ = 0;
  uint64_t commandDequeue_ = 0;
  bool commandCycle_ = true;
  bool commandRunning_ = false;
  uint32_t iman_ = 0;
  uint32_t imod_ = 0;
  uint32_t erstsz_ = 0;
  uint64_t erstba_ = 0;
  uint64_t erdp_ = 0;
  uint64_t eventBase_ = 0;
  uint32_t eventSize_ = 0;
  uint32_t eventIndex_ = 0;
  bool eventCycle_ = true;
  std::array<Slot, xhci_model::kMaxSlots + 1> slots_{};
  std::array<Port, xhci_model::kMaxPorts> ports_{};
  uint32_t failCount_ = 0;
  uint8_t failCode_ = 0;
  uint32_t holdCount_ = 0;
  bool holding_ = false;
  std::vector<uint8_t> commandLog_;
  std::map<uint32_t, uint32_t> capabilityOverrides_;
  uint32_t controlHoldCount_ = 0;
  bool ignoreAborts_ = false;
  std::vector<uint8_t> controlLog_;
  UsbmonCapture* capture_ = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> doorbellLog_;
};

}  // namespace devices
