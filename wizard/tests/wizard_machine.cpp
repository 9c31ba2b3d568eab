/*
 * Builds a simulated machine with three network adapters and a simulated Windows, and starts the
 * real-time driver on them inside the calling process. The two functions in the unnamed namespace
 * describe the same slots, once as hardware and once as Windows reports it, and Parts is
 * constructed from both. The WizardMachine constructor then adds the models, ticker and driver and
 * leaves a problem as text in failure_, while the name queries ask the driver itself.
 */
#include "wizard_machine.h"

#include "adaptersearch.h"

#include "backend_fixture.h"

#include <fstream>
#include <iterator>

using namespace orvane_test;

namespace {

// One index runs through kSlots, kMacs, the device ids and the choice of profile, so their orders
// must agree: index 0 is slot 3, id 0x1533 and the I210, index 1 is slot 4, id 0x1521 and an I350.
constexpr uint8_t kSlots[] = {3, 4, 5};
constexpr uint8_t kWindowsSlot = 6;
constexpr uint8_t kMacs[3][6] = {{0x02, 0x1B, 0x21, 0, 0, 0x71}, {0x02, 0x1B, 0x21, 0, 0, 0x72},
                                 {0x02, 0x1B, 0x21, 0, 0, 0x73}};

machine::MachineConfig wizardMachine() {
  machine::MachineConfig c = machine::MachineConfig::standard(2, 1);
  c.clockMode = machine::ClockMode::Virtual;
  c.pciDevices = {devices::igb::pciSpec(devices::igb::i210Profile(), kSlots[0], 0xF0000000, 0xF0100000, 19),
                  devices::igb::pciSpec(devices::igb::i350Profile(), kSlots[1], 0xF0200000, 0xF0300000, 20),
                  devices::igb::pciSpec(devices::igb::i350Profile(), kSlots[2], 0xF0400000, 0xF0500000, 21)};
  return c;
}

nt::WindowsConfig wizardWindows(const std::u16string& windowsAdapterText) {
  nt::WindowsConfig w;
  const uint16_t ids[] = {0x1533, 0x1521, 0x1521};
  for (int i = 0; i < 3; ++i) {
    nt::PciFunction f;
    f.device = kSlots[i];
    f.vendorId = 0x8086;
    f.deviceId = ids[i];
    f.classCode = 0x020000;
    f.service = u"OrvaneDrv";
    w.pciFunctions.push_back(f);
  }
  // An adapter Windows keeps for its own network (no model: the wizard only
  // hears of it through the IP helper and the setup interface).
  nt::PciFunction own;
  own.device = kWindowsSlot;
  own.vendorId = 0x8086;
  own.deviceId = 0x10D3;
  own.classCode = 0x020000;
  own.description = windowsAdapterText;
  w.pciFunctions.push_back(own);
  return w;
}

}  // namespace

void joinFileAgent() { (void)QX_enableFileAgent(); }

struct WizardMachine::Parts {
  explicit Parts(const std::u16string& windowsAdapterText)
      : machine(wizardMachine()), windows(wizardWindows(windowsAdapterText)) {}
  machine::Machine machine;
  nt::Windows windows;
  net::Switch wire;
  std::vector<std::unique_ptr<devices::igb::IgbModel>> models;
  std::unique_ptr<machine::ThreadAttachment> attachment;
  std::unique_ptr<QXC::Ticker> ticker;
  std::unique_ptr<KernelDllDrive> drive;
};

WizardMachine::WizardMachine(const std::u16string& windowsAdapterText)
    : parts_(std::make_unique<Parts>(windowsAdapterText)) {
  Parts& p = *parts_;
  p.attachment = std::make_unique<machine::ThreadAttachment>(0);
  for (int i = 0; i < 3; ++i)
    p.models.push_back(std::make_unique<devices::igb::IgbModel>(
        p.machine, kSlots[i], i == 0 ? devices::igb::i210Profile() : devices::igb::i350Profile(), &p.wire, kMacs[i]));
  p.windows.registry().setDword(kClockKey, u"DisablePmTimer", 1);
  p.windows.registry().setDword(kClockKey, u"DisableAdjustTsc", 1);
  p.windows.io().registerDriver(u"OrvaneDrv", &DriverEntry);
  p.windows.io().bindHardwareId(u"VELORA_REALTIME_DEVICE", u"OrvaneDrv");
  p.ticker = std::make_unique<QXC::Ticker>(p.machine.clock(), QXC::Ticker::kSteps);
  p.drive = std::make_unique<KernelDllDrive>(GEVVELORA_KERNEL_DLL);
  // Returning instead of throwing leaves a fully constructed object, so the destructor still takes
  // everything down.
  if (!p.drive->ok()) {
    failure_ = "no " GEVVELORA_KERNEL_DLL;
    return;
  }
  // The driver is activated once, as the system's start does.
  void* tables = nullptr;
  // Zero means success for both calls, and activation is tried only after a successful open.
  if (QX_openDriver() != 0 || QX_activateDriver(&tables, 0) != 0) failure_ = "driver not activated: " + reports();
  QX_closeDriver();
}

WizardMachine::~WizardMachine() {
  // The drivers are unloaded while the ticker and models still exist, and the models go before the
  // machine they were built on. The status pointer outlives this object, so clearing it keeps it
  // from carrying over to the next machine in this process.
  parts_->windows.io().unloadAll();
  parts_->ticker.reset();
  parts_->models.clear();
  QXC::_systemStatus = nullptr;
  parts_->attachment.reset();
  parts_.reset();
}

QStringList WizardMachine::driverAdapterNames() {
  QStringList names;
  const bool opened = QX_openDriver() == 0;
  char name[256] = {};
  for (int32_t i = 0; QX_enumDevicesEx("NET", "PCI", 0, i, name, 0) == 0; ++i) names.append(name);
  if (opened) QX_closeDriver();
  return names;
}

QStringList WizardMachine::realTimeAdapterNames() {
  QStringList names = driverAdapterNames();
  // The filter uses the constant, not the text given to the constructor, because the driver lists
  // the adapter under its own name either way.
  names.removeAll(QString::fromStdU16String(kWindowsAdapterName));
  return names;
}
