// Connecting a PCI node's interrupt (real-time or Windows), and ASPM.
#include "kernel/pcinode.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/hardware.h"
#include "krnl0lib/devices/irqs.h"
#include "hw/percpu.h"
#include "krnl0lib/frame/debuglog.h"
#include "krnl0lib/frame/process.h"
#include "krnl0lib/realtime/taskapi.h"
#include "qxerror.h"

namespace QXC {

namespace {
constexpr const char* kSource = "krnl0lib\\pcinodesvc";
constexpr uint32_t kLinkControl = 0x10;
constexpr uint16_t kAspmControl = 0x3;

// Null until the hardware object exists; activation turns that into QXERROR_NOT_SUPPORTED and
// deactivation does nothing.
Irqs* _irqs() {
  Hardware* hardware = Hardware::_instance;
  return hardware != nullptr ? static_cast<Irqs*>(hardware->irqs.get()) : nullptr;
}

// Configuration and interrupt work needs Windows at passive level: a task
// hands it to its process's Windows worker and waits.
template <typename Work>
void _atPassiveLevel(Work&& work) {
  if (_executionLevel() == kLevelTask) {
    _inProcessContext(work);
  } else {
    work();
  }
}
}  // namespace

// Chooses the interrupt kind, dispatcher and vector count from the flags, interruptMode and the
// capabilities found, then leaves the connection to Irqs. A Windows interrupt keeps the defaults:
// one vector whatever count says, and no dispatcher.
int32_t PciNode::_activate(const _Delegate<bool()>& handler, int32_t flags, bool useMsi, int32_t count) {
  if ((flags & kInterruptRealTime) != 0 && (flags & kInterruptForceWindows) == 0 && Hardware::realTimeError() != 0)
    return _reportError(QXERROR_NOT_SUPPORTED, "RealTime-Interrupts requires RealTime-Functionallity", kSource,
                        __LINE__);
  if ((flags & kInterruptRealTime) != 0 && (flags & kInterruptForceWindows) != 0)
    _logWarning("Force override: using Windows-interrupt instead of realtime interrupt");
  int32_t kind = kIrqWindows;
  RealTimeDispatcher* dispatcher = nullptr;
  int32_t vectors = 1;
  if ((flags & kInterruptRealTime) != 0 && (flags & kInterruptForceWindows) == 0) {
    dispatcher = _getTargetDispatcher(_getTargetProcessor());
    // Modes 1 to 3 fix the kind and ignore useMsi; mode 0 prefers MSI, then MSI-X, then the line.
    // A node without an interrupt pin has mode -1 and lands in default, which returns 0 although
    // no interrupt was created.
    switch (interruptMode) {
      case 1: kind = kIrqLineBased; break;
      case 2: kind = kIrqMsi; vectors = count; break;
      case 3: kind = kIrqMsiX; vectors = count; break;
      case 0:
        if (msiCapability != nullptr && useMsi) {
          kind = kIrqMsi;
          vectors = count;
        } else if (msixCapability != nullptr && useMsi) {
          kind = kIrqMsiX;
          vectors = count;
        } else {
          kind = kIrqLineBased;
        }
        break;
      default: return 0;  // a bridge: nothing to connect
    }
  }
  Irqs* irqs = _irqs();
  if (irqs == nullptr) return QXERROR_NOT_SUPPORTED;
  return irqs->createIrq(handler, kind, this, dispatcher, vectors).code;
}

int32_t PciNode::activateInterrupt(const _Delegate<bool()>& handler, int32_t flags, bool useMsi, int32_t count) {
  int32_t code = 0;
  _atPassiveLevel([&] { code = _activate(handler, flags, useMsi, count); });
  return code;
}

// The delegate is the only thing that identifies the interrupt here, so it has to name the same
// object and method as at activation.
void PciNode::deactivateInterrupt(const _Delegate<bool()>& handler) {
  _atPassiveLevel([&] {
    if (Irqs* irqs = _irqs()) irqs->removeIrq(handler);
  });
}

int32_t PciNode::disableAspm() {
  if (pciExpressCapability == 0)
    return _reportError(QXERROR_NOT_SUPPORTED, "PCIe not supported by this device", kSource, __LINE__);
  // With the capability at 0x70 the word at 0x80 is read, its two low bits are cleared (0x0043
  // becomes 0x0040) and the other bits go back as they were read.
  const uint32_t at = uint32_t(pciExpressCapability) + kLinkControl;
  uint16_t control = 0;
  if (!readConfig(&control, at, 2))
    return _reportError(QXERROR_ACCESS_FAILED, "Failed to read PCIe config", kSource, __LINE__);
  control &= uint16_t(~kAspmControl);
  if (!writeConfig(&control, at, 2))
    return _reportError(QXERROR_ACCESS_FAILED, "Failed to write PCIe config", kSource, __LINE__);
  return 0;
}

// ---- the shared interrupt of a card -------------------------------------------------

namespace {
constexpr int32_t kUsageDisabled = 0x40000000;
constexpr int32_t kSubDevices = 8;
}  // namespace

int32_t PciDeviceAccess::activate() {
  int32_t code = node->activateInterrupt(_Delegate<bool()>(this, &PciDeviceAccess::handleInterrupt), flags, true, 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  return 0;
}

PciDeviceAccess::~PciDeviceAccess() {
  // The interrupt is removed before the claim on the node is given up, with a delegate built from
  // the same pair as in activate().
  node->deactivateInterrupt(_Delegate<bool()>(this, &PciDeviceAccess::handleInterrupt));
  node->claim(false, 0);
}

bool PciDeviceAccess::handleInterrupt() {
  // The count is shared with the ports' exclusive holds on other threads.
  for (;;) {
    int32_t seen = __atomic_load_n(&usage, __ATOMIC_ACQUIRE);
    // A negative count or the disabled bit means the card is held, so the interrupt is reported as
    // not handled and no port is asked.
    if (seen < 0 || (seen & kUsageDisabled) != 0) return false;
    if (__atomic_compare_exchange_n(&usage, &seen, seen + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
  }
  bool handled = false;
  for (int32_t i = 0; i < kSubDevices; ++i) {
    // The first port asked moves on by one with each handled pass: start 6 visits 6, 7, 0 up to 5,
    // and the next pass begins at 7. No port is permanently last.
    const int32_t j = (start + i) % kSubDevices;
    // A port lists itself while the card's other ports take interrupts.
    SubDevice* sub = __atomic_load_n(&table[j], __ATOMIC_ACQUIRE);
    if (sub != nullptr && (__atomic_load_n(&enabledMask, __ATOMIC_ACQUIRE) & (1u << j)) != 0)
      handled |= sub->handleInterrupt();
  }
  start = (start + 1) % kSubDevices;
  for (;;) {
    int32_t seen = __atomic_load_n(&usage, __ATOMIC_ACQUIRE);
    // Gives back the count taken above, but never below zero. If the disabled bit was set
    // meanwhile it survives: 0x40000001 becomes 0x40000000.
    if (seen <= 0) break;
    if (__atomic_compare_exchange_n(&usage, &seen, seen - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
  }
  return handled;
}

}  // namespace QXC
