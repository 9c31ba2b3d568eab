// The Hardware root, its Chips child and the tree's life cycle.
#include "hw/hardware.h"

#include "cpl/errorreport.h"
#include "hw/chipset.h"
#include "hw/percpu.h"
#include "hw/debuglog.h"
#include "nt/sysinfo.h"

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\hardwaresvc";
constexpr const char* kTreeSource = "hdr\\kernel\\hardware";
constexpr uint32_t kCodeIntegrityVirtualization = 0x2000;

HwComponent* _optionalComponent(HwComponent* (*create)(Hardware*), Hardware* hardware) {
  return create != nullptr ? create(hardware) : nullptr;
}

HwComponent* _newChipset(Hardware* hardware) { return new Chipset(hardware); }

}  // namespace

HwComponent* (*Hardware::_createChipset)(Hardware* hardware) = &_newChipset;

// ---- Chips ----------------------------------------------------------------------

Chips::Chips(Hardware* hardware) : _HwComponent<HwComponent>(hardware) {}

int32_t Chips::prepare() {
  auto* hardware = static_cast<Hardware*>(parent);
  if (!hardware->bios.hasHpet()) return 0;
  // The new chip is attached below Chips before the previous one lets go,
  // so the walk that runs now activates it.
  hpet = new HpetChip(this, &hardware->bios);
  // The clocks come after the chips in the tree and count with this HPET.
  hardware->clocks.hpet = hpet.get();
  return 0;
}

// ---- Hardware ---------------------------------------------------------------------

Hardware::Hardware(void* acpiTables)
    : bios(this, static_cast<void* const*>(acpiTables), _activeProcessorCount()),
      chips(this),
      chipset(_optionalComponent(_createChipset, this)),
      cpus(this, &bios),
      iommus(this, &bios),
      ioApics(this, &bios),
      irqs(_optionalComponent(_createIrqs, this)),
      clocks(this, &bios, &cpus, nullptr),
      scheduler(_optionalComponent(_createScheduler, this)) {
  // A refusal here is reported by the claim itself, not again as
  // "RealTime disabled".
  _realTimeError = _claimRealTime();
  _instance = this;
}

Hardware::~Hardware() {
  if (_realTimeError == 0) {
    if (_systemStatus != nullptr) _systemStatus->flags &= ~kRealTimeClaimed;
    _realTimeError = _reportError(qxErrorCode(QXERROR_NO_REALTIME, 0xF, 0xFFF), "RealTime disabled", kSource, __LINE__);
  }
  activationLock.release();
  if (_instance == this) _instance = nullptr;
  // The members go in reverse order of construction: scheduler, clocks,
  // interrupt sources, I/O APICs, IOMMUs, processors, chipset, chips, BIOS.
}

int32_t Hardware::prepare() {
  SYSTEM_CODEINTEGRITY_INFORMATION info{sizeof info, 0};
  NTSTATUS status = ZwQuerySystemInformation(SystemCodeIntegrityInformation, &info, sizeof info, nullptr);
  if (!NT_SUCCESS(status)) {
    _logWarning("ZwQuerySystemInformation(SystemCodeIntegrityInformation) returned 0x%08x", unsigned(status));
    return 0;
  }
  _log("CodeIntegrityOptions == 0x%08x", unsigned(info.CodeIntegrityOptions));
  if (info.CodeIntegrityOptions & kCodeIntegrityVirtualization)
    disableRealTime(
        _reportError(qxErrorCode(QXERROR_NO_REALTIME, 5), "Windows virtualization detected", kSource, __LINE__));
  return 0;
}

// The clock threads report their own start failures ("Failed to init
// clocks" has no cause to pass on).
void Hardware::_startClocks() {
  if (clocks.state == kActive) clocks.startThreads();
}

int32_t Hardware::activate() {
  _startClocks();
  char master = 'X';
  if (clocks.state == kActive && clocks.master != nullptr) master = char('A' + clocks.master->getIndex());
  const uint64_t features = cpus.info != nullptr ? cpus.info->features : 0;
  _log("Clock: [%c]; CPU: %d; WINDOWS CPU: %d, APIC: %d; TSC: (%d);", master, int(cpus.cpuCount()),
       int(cpus.windowsCount), int(ioApics.count), int((features & kFeatureTsc) != 0));
  if ((features & kFeatureHypervisor) && _realTimeError == 0) _logWarning("VMM detected");
  return 0;
}

void Hardware::deactivate() { clocks.stopThreads(); }

void Hardware::prepareSleep() { clocks.stopThreads(); }

int32_t Hardware::wake() {
  _startClocks();
  return 0;
}

int32_t Hardware::setActive(bool on) {
  // A failed activation leaves the tree inactive with part of it up; the
  // next activation carries on from there, a switch-off takes that part down.
  if (uint8_t(on) == active && (on || state == kCreated)) return 0;
  bool held = activationLock.request(0);
  int32_t result = 0;
  if (on) {
    result = _activateTree();
    if (result != 0)
      result = _reportError(result, "Activation of hardware component failed", kTreeSource, __LINE__);
    else
      active = 1;
  } else {
    _deactivateTree();
    active = 0;
  }
  if (held) activationLock.release();
  return result;
}

// ---- life cycle ---------------------------------------------------------------------

Hardware* _createHardware(void* acpiTables) {
  if (Hardware::_instance == nullptr) new Hardware(acpiTables);
  return Hardware::_instance;
}

int32_t _activateHardware() {
  Hardware* hardware = Hardware::_instance;
  return hardware != nullptr ? hardware->setActive(true) : 0;
}

void _deleteHardware() {
  Hardware* hardware = Hardware::_instance;
  if (hardware == nullptr) return;
  hardware->setActive(false);
  delete hardware;
}

bool _realTimeSchedulerActive() {
  Hardware* hardware = Hardware::_instance;
  return hardware != nullptr && hardware->scheduler && hardware->scheduler->state == HwComponent::kActive;
}

void _sleepHardware() {
  if (Hardware* hardware = Hardware::_instance) hardware->_sleepTree();
}

int32_t _wakeHardware() {
  Hardware* hardware = Hardware::_instance;
  if (hardware == nullptr) return 0;
  int32_t code = hardware->_wakeTree();
  if (code != 0) return _reportError(code, "Failed to wake hardware", kSource, __LINE__);
  return 0;
}

}  // namespace QXC
