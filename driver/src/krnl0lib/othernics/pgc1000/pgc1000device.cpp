/*
 * Brings the card up and down and runs what its ports share: the DMA channel tables, the port
 * enable and reset bits, and the interrupt. The constructor fills both tables with disabled
 * channels; create() checks the firmware, hooks up the interrupt, swaps in working channels,
 * programs both DMA engines from the tables and switches the interrupt sources on last. Each
 * interrupt hands one raw status word to the registered handlers, and every port picks out its own
 * bits. cardMutex covers the port enable and reset bits, while handlerLock covers the handler
 * list.
 */
#include "krnl0lib/othernics/pgc1000/pgc1000device.h"

#include "cpl/errorreport.h"
#include "cpl/executioncontext.h"
#include "hw/clocks.h"
#include "hw/debuglog.h"
#include "hw/processcontext.h"
#include "hw/sysreg.h"
#include "krnl0lib/network/netconsumer.h"

namespace QXC {

using namespace pgc1000;

namespace {
constexpr const char* kSource = "src/krnl0lib/othernics/pgc1000/pgc1000device";
constexpr uint32_t kTxPageSize = 0xFFFFFFFF;
constexpr uint32_t kTxReloadBudget = 0x200;
constexpr int32_t kResetPolls = 100;
constexpr int64_t kResetPollInterval = 1000000;  // 100 ns units: 100 ms

struct RxPlan {
  int channel;
  uint32_t pageSize;
  uint32_t increment;
};
// create() walks this table once per port; a row lands at kRxChannelsPerPort * port + channel.
// 0x2FFF is one below the 0x3000 buffer size the port code uses, so look at both before changing
// either.
constexpr RxPlan kRxPlan[] = {
    {kRxNetData, 0x2FFF, 0x100},        {kRxNetDescriptors, 0x7F, 4}, {kRxTxDescriptors, 0x7F, 4},
    {kRxGvspDescriptors, 0x7F, 4},      {kRxGvspLeader, 0xFFF, 0x100}, {kRxGvspTrailer, 0xFFF, 0x100},
    {kRxGvspPayload, 0x59FFFFF, 0x100},
};

// A null node gives a null window, so an access object can still be built for a port without a
// card; setupLink turns that case down later.
HwAccess* _firstWindow(PciNode* node) { return node != nullptr ? node->bars[0] : nullptr; }
}  // namespace

Pgc1000MutexGuard::Pgc1000MutexGuard(TaskMutex& mutex) : mutex_(_requestIfTask(mutex)) {}
Pgc1000MutexGuard::~Pgc1000MutexGuard() {
  if (mutex_ != nullptr) mutex_->release();
}

Pgc1000Access::Pgc1000Access(PciNode* node) : owner(node), registers(node, _firstWindow(node)) {}

Pgc1000DmaChannel::Pgc1000DmaChannel(PciNode* node, int32_t index, uint32_t a, uint32_t b)
    : Pgc1000Access(node), registerBase(registers.accessBase()), index(index), valueA(a), valueB(b) {}

int32_t Pgc1000TxDmaChannel::apply() {
  registers.TX_Channel_PageSize[index].write(valueA);
  registers.TX_Reload_Budget[index].write(valueB);
  return 0;
}
int32_t Pgc1000RxDmaChannel::apply() {
  registers.RX_Channel_PageSize[index].write(valueA);
  registers.RX_IncrementLineOffset[index].write(valueB);
  return 0;
}
// Ignores valueA and valueB and writes zeros, so a slot without a working channel also clears
// whatever its registers held.
int32_t Pgc1000DisabledTxDmaChannel::apply() {
  registers.TX_Channel_PageSize[index].write(0);
  registers.TX_Reload_Budget[index].write(0);
  return 0;
}
int32_t Pgc1000DisabledRxDmaChannel::apply() {
  registers.RX_Channel_PageSize[index].write(0);
  registers.RX_IncrementLineOffset[index].write(0);
  return 0;
}

Pgc1000Device::Pgc1000Device(PciNode* node, const Config& configuration)
    : Pgc1000Access(node), registerBase(registers.accessBase()), config(configuration) {
  // No slot is left null: configureTxDma and configureRxDma call isEnabled() and apply() on each
  // entry without a check.
  for (int i = 0; i < kTxChannels; ++i) txChannels[i] = _Ptr<Pgc1000DmaChannel>(new Pgc1000DisabledTxDmaChannel(node, i, 0, 0));
  for (int i = 0; i < kRxChannels; ++i) rxChannels[i] = _Ptr<Pgc1000DmaChannel>(new Pgc1000DisabledRxDmaChannel(node, i, 0, 0));
}

Pgc1000Device::~Pgc1000Device() {
  // DMA stops first, then the ports and interrupt sources go off, and only then are the interrupt,
  // the handlers and the channels released.
  resetDma();
  const uint32_t control = registers.SW_CTRL_0.read() & ~kPortEnableMask;
  registers.SW_CTRL_0.write(control);
  registers.SW_CTRL_1.write(0);
  registers.interrupt_control.write(0);
  // Set only once activateInterrupt has succeeded, so a card whose create() failed earlier skips
  // this.
  if (interruptActive) owner->deactivateInterrupt(_interruptClosure());
  registers.SW_CTRL_0.write(control & ~kSwCtrl0Bit0);
  {
    _SpinGuard guard(handlerLock);
    for (Handler& h : handlers) h = Handler();
    handlerCount = 0;
  }
  for (auto& c : txChannels) c.reset();
  for (auto& c : rxChannels) c.reset();
  cardMutex.close();
}

int32_t Pgc1000Device::_checkFirmware() {
  // Reads the registry: runs in Windows context.
  int32_t result = 0;
  auto check = [&] {
    const int none = 0;
    // A nonzero registry value leaves result at 0, so create() goes on with whatever firmware the
    // card reports.
    if (_readModuleDword(_string<char>("Network"), _string<char>("Pgc1000SkipFirmwareCheck"), &none) != 0) {
      _logWarning("PGC1000 Firmware check skipped");
      return;
    }
    // The whole word has to match, including the top byte that create() logs as dirty, not just
    // the three version numbers.
    if (firmwareValue == kSupportedFirmware) return;
    result = _reportError(kPgc1000FirmwareNotSupported, "PLC2 PGC1000 firmware is not supported", kSource, __LINE__);
  };
  // Off task level, or when _inProcessContext returns false, the lambda is called right here, so
  // result comes from the check either way.
  if (_executionLevel() != kLevelTask || !_inProcessContext(check)) check();
  return result;
}

int32_t Pgc1000Device::create() {
  registers.axi_master_1_atrans.write(kAxiMaster1Translation);
  registers.SW_CTRL_0.write(0);
  registers.SW_CTRL_1.write(0);
  registers.interrupt_control.write(0);
  const int32_t capability = owner->pciExpressCapability;
  if (capability == 0) {
    return _reportError(kPgc1000NoPcieCapability, "PCIe device capability not found", kSource, __LINE__);
  }
  uint32_t capabilities = 0;
  uint16_t control = 0;
  // In the PCI Express capability, offset 4 is Device Capabilities and offset 8 is Device Control;
  // a failed read of either ends create().
  if (!owner->readConfig(&capabilities, uint32_t(capability) + 4, 4) ||
      !owner->readConfig(&control, uint32_t(capability) + 8, 2)) {
    return _reportError(kPgc1000ConfigReadFailed, "Failed to read PCIe device control", kSource, __LINE__);
  }
  firmwareValue = registers.FW_VERSION.read();
  // The version is stored low byte first: 0x00030201 is logged as 1.2.3 with dirty=00.
  _log("PLC2 PGC1000 Network Adapter; fwVersion=%d.%d.%d  dirty=%02X value=%08X", int(firmwareValue & 0xFF),
       int((firmwareValue >> 8) & 0xFF), int((firmwareValue >> 16) & 0xFF), unsigned(firmwareValue >> 24),
       unsigned(firmwareValue));
  int32_t code = _checkFirmware();
  if (code != 0) return _reportError(code, "Firmware check failed", kSource, __LINE__);
  if (owner->disableAspm() != 0) _logWarning("Failed to disable ASPM");
  // The sources were zeroed above and stay off until the end of create(), after the channels and
  // DMA engines are set up.
  code = owner->activateInterrupt(_interruptClosure(), kInterruptRealTime, true, 1);
  if (code != 0) return _reportError(code, "Failed to activate interrupt!", kSource, __LINE__);
  interruptActive = true;
  for (int p = 0; p < kPorts; ++p) {
    for (int t = 0; t < kTxChannelsPerPort && code == 0; ++t) code = createTxChannel(kTxChannelsPerPort * p + t);
    for (const RxPlan& r : kRxPlan) {
      // After the first failure the remaining rows are skipped, and the code is reported once
      // below the loops.
      if (code == 0) code = createRxChannel(kRxChannelsPerPort * p + r.channel, r.pageSize, r.increment);
    }
    if (code != 0) return _reportError(code, "Failed to create DMA channel", kSource, __LINE__);
  }
  code = configureTxDma();
  if (code != 0) return _reportError(code, "Failed to configure TX DMA", kSource, __LINE__);
  code = configureRxDma();
  if (code != 0) return _reportError(code, "Failed to configure RX DMA", kSource, __LINE__);
  registers.interrupt_control.write(kInterruptControlOn);
  registers.SW_CTRL_1.write(registers.SW_CTRL_1.read() | kGlobalInterruptEnable);
  return 0;
}

int32_t Pgc1000Device::createTxChannel(int index) {
  if (index < 0 || index >= kTxChannels) return QXERROR_BAD_PARAMETER;
  // This only replaces the table entry; the registers change when configureTxDma next applies the
  // table.
  txChannels[index] = _Ptr<Pgc1000DmaChannel>(new Pgc1000TxDmaChannel(owner, index, kTxPageSize, kTxReloadBudget));
  return 0;
}

int32_t Pgc1000Device::createRxChannel(int index, uint32_t a, uint32_t b) {
  if (index < 0 || index >= kRxChannels) return QXERROR_BAD_PARAMETER;
  rxChannels[index] = _Ptr<Pgc1000DmaChannel>(new Pgc1000RxDmaChannel(owner, index, a, b));
  return 0;
}

int32_t Pgc1000Device::configureTxDma() {
  // The engine is stopped while its page sizes and channel registers are rewritten, and started
  // again at the end.
  registers.TX_DMA_Control.write(0);
  registers.TX_Alternate_Pagesizedefintion.write(kAlternatePageSizes);
  registers.TX_1D_2D_Select.write(kTx1d2dSelect);
  uint32_t mask = 0;
  for (int i = 0; i < kTxChannels; ++i) {
    if (txChannels[i]->isEnabled()) mask |= 1u << i;
    const int32_t code = txChannels[i]->apply();
    if (code != 0) return _reportError(code, "Failed to configure DMA channel", kSource, __LINE__);
  }
  txChannelMask = mask;
  // The reset is a pulse. The read after each write pushes the posted write out to the card, so
  // set and clear arrive as separate steps.
  registers.TX_FIFO_Resets.write(kFifoResetAll);
  (void)registers.TX_FIFO_Resets.read();
  registers.TX_FIFO_Resets.write(0);
  (void)registers.TX_FIFO_Resets.read();
  registers.TX_DMA_Config.write(mask & 0xFFFF);
  if (mask != 0) registers.TX_DMA_Control.write(kDmaRun);
  return 0;
}

int32_t Pgc1000Device::configureRxDma() {
  registers.RX_DMA_Control.write(0);
  registers.RX_Alternate_Pagesizedefintion.write(kAlternatePageSizes);
  registers.RX_SG_FIFO.write(0);
  // Channels 6 and 7, for example, both set bit 3, and one enabled channel of the pair is enough.
  uint32_t mask = 0;
  for (int i = 0; i < kRxChannels; ++i) {
    // Two receive channels share one bit.
    if (rxChannels[i]->isEnabled()) mask |= 1u << (i / 2);
    const int32_t code = rxChannels[i]->apply();
    if (code != 0) return _reportError(code, "Failed to configure DMA channel", kSource, __LINE__);
  }
  rxChannelMask = mask;
  registers.RX_FIFO_Resets.write(kFifoResetAll);
  (void)registers.RX_FIFO_Resets.read();
  registers.RX_FIFO_Resets.write(0);
  (void)registers.RX_FIFO_Resets.read();
  // Both halves carry the same 16 bits: a mask of 0x000F is written as 0x000F000F.
  registers.RX_DMA_Config.write((mask & 0xFFFF) | ((mask & 0xFFFF) << 16));
  // Unlike transmit, the receive engine is started even when the mask is empty.
  registers.RX_DMA_Control.write(kDmaRun);
  return 0;
}

void Pgc1000Device::resetDma() {
  // Both engines stay stopped afterwards; the two configure methods are what start them again.
  registers.TX_DMA_Control.write(0);
  registers.RX_DMA_Control.write(0);
  for (auto* r : {static_cast<DumpObj*>(&registers.TX_FIFO_Resets), static_cast<DumpObj*>(&registers.RX_FIFO_Resets)}) {
    r->write(kFifoResetAll);
    (void)r->read();
    r->write(0);
    (void)r->read();
  }
}

int32_t Pgc1000Device::resetPort(int port) {
  if (port < 0 || port >= kPorts) return QXERROR_BAD_PARAMETER;
  Pgc1000MutexGuard guard(cardMutex);
  const uint32_t bit = 1u << port;
  // Sets the port's bit and waits until it reads back as 0. With 100 polls at 100 ms that can take
  // about ten seconds, and cardMutex is held throughout, so other ports' enable, disable and reset
  // calls wait too.
  registers.SW_CTRL_6.write(registers.SW_CTRL_6.read() | (bit & kPortResetMask));
  const _Register<Mac_SW_CTRL_6>& reset = registers.SW_CTRL_6;
  const _Delegate<bool()> done([&reset, bit] { return (reset.readDirect() & bit) == 0; });
  if (!_pollUntil(done.closure(), kResetPolls, kResetPollInterval)) {
    return _reportError(kPgc1000IfResetTimeout, "Timeout while IF reset", kSource, __LINE__);
  }
  return 0;
}

void Pgc1000Device::enablePort(int port) {
  if (port < 0 || port >= kPorts) return;
  Pgc1000MutexGuard guard(cardMutex);
  registers.SW_CTRL_0.write(registers.SW_CTRL_0.read() | (1u << (kPortEnableShift + port)));
  // disablePort leaves this mark set, and setupLink refuses a marked port, so the port opens again
  // only on a new card object.
  portUsed[port] = 1;
}

void Pgc1000Device::disablePort(int port) {
  if (port < 0 || port >= kPorts) return;
  Pgc1000MutexGuard guard(cardMutex);
  registers.SW_CTRL_0.write(registers.SW_CTRL_0.read() & ~(1u << (kPortEnableShift + port)));
}

bool Pgc1000Device::handleInterrupt() {
  // While a handler is being removed the interrupt is not ours to serve.
  if (!interruptGuard.tryLockShared()) return false;
  (void)registers.interrupt_status.read();
  const uint32_t status = registers.GBL_IRQ_STATUS_0.read();
  {
    _SpinGuard guard(handlerLock);
    // Handlers run with handlerLock held, so they must not call addHandler or removeHandler, which
    // take the same lock.
    for (int i = 0; i < handlerCount; ++i) handlers[i](status);
  }
  interruptGuard.unlock();
  return true;
}

void Pgc1000Device::addHandler(const Handler& handler) {
  _SpinGuard guard(handlerLock);
  // When the list already holds kPorts entries the handler is not added, and the caller is not
  // told.
  if (handlerCount < kPorts) handlers[handlerCount++] = handler;
}

void Pgc1000Device::removeHandler(const Handler& handler) {
  // Waits for a running handleInterrupt and turns new ones away, so after the return no interrupt
  // is still inside the removed handler and its object may go. The lock order matches
  // handleInterrupt.
  ExclusiveGuard exclusive(&interruptGuard);
  _SpinGuard guard(handlerLock);
  for (int i = 0; i < handlerCount; ++i) {
    if (!(handlers[i] == handler)) continue;
    // Closes the gap and keeps the order: removing slot 1 of three moves slot 2 down, clears slot
    // 2 and leaves a count of 2.
    for (int j = i + 1; j < handlerCount; ++j) handlers[j - 1] = handlers[j];
    handlers[--handlerCount] = Handler();
    return;
  }
}

}  // namespace QXC
