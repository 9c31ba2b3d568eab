// The running Windows instance: its object manager, registry, processes,
// deferred procedure calls, memory, I/O and PnP managers.
//
// A test constructs one nt::Windows (after the machine it runs on, when it
// needs one) and destroys it before the machine; one is alive at a time, and
// the Windows routines reach it through nt::windows().
#pragma once

#include "nt/types.h"

#include <memory>
#include <string>
#include <vector>

namespace nt {

class ObjectManager;
class Registry;
class ProcessManager;
class DpcEngine;
class MemoryManager;
class IoManager;
class PnpManager;

// A device that the root bus enumerates.
struct RootDevice {
  std::u16string hardwareIds;    // several ids separated by '\n', most specific first
  std::u16string compatibleIds;  // the same form; may be empty
  std::u16string service;        // the driver that serves it ("OrvaneDrv")
  std::u16string description;
};

// A PCI function the PCI bus enumerates; its ids follow the PCI form
// (PCI\VEN_xxxx&DEV_xxxx&SUBSYS_xxxxxxxx&REV_xx).
struct PciFunction {
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint32_t subsystem = 0;
  uint8_t revision = 0;
  uint32_t classCode = 0;  // base, sub, interface
  std::u16string service;  // driver to load for it, empty when none
  std::u16string description;
};

struct WindowsConfig {
  // Root-enumerated devices. The default holds the driver's system device.
  std::vector<RootDevice> rootDevices = {RootDevice{u"ROOT\\VELORA_SYSTEM_DEVICE\nVELORA_SYSTEM_DEVICE",
                                                    u"", u"OrvaneDrv", u"Velora System Device"}};
  std::vector<PciFunction> pciFunctions;
  // Loaded into the registry at start when not empty.
  std::string registryFile;
  // System time at boot in 100 ns units since 1601 (2024-01-01 00:00 UTC by
  // default, so that virtual-time tests see the same dates every run).
  int64_t bootSystemTime = 133485408000000000LL;
  uint16_t majorVersion = 10;
  uint16_t minorVersion = 0;
  uint32_t buildNumber = 19045;
  // What the code-integrity query reports (bit 0: enabled).
  uint32_t codeIntegrityOptions = 0x1;
};

class Windows {
 public:
  explicit Windows(WindowsConfig config = {});
  ~Windows();
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  static Windows* current();

  const WindowsConfig& config() const { return config_; }
  // Distinguishes instances that follow one another at the same address.
  uint64_t generation() const { return generation_; }
  ObjectManager& objects() { return *objects_; }
  Registry& registry() { return *registry_; }
  ProcessManager& processes() { return *processes_; }
  DpcEngine& dpcs() { return *dpcs_; }
  MemoryManager& memory() { return *memory_; }
  IoManager& io() { return *io_; }
  PnpManager& pnp() { return *pnp_; }

 private:
  WindowsConfig config_;
  uint64_t generation_;
  std::unique_ptr<ObjectManager> objects_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<ProcessManager> processes_;
  std::unique_ptr<DpcEngine> dpcs_;
  std::unique_ptr<MemoryManager> memory_;
  std::unique_ptr<IoManager> io_;
  std::unique_ptr<PnpManager> pnp_;
  void* physicalMemorySection_ = nullptr;
};

// The current instance; aborts with a message when there is none.
Windows& windows();

// System time (100 ns since 1601): the boot time plus the machine time.
int64_t systemTime();

}  // namespace nt
