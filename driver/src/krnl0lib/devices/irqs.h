// Interrupt sources: a device interrupt connected as a real-time interrupt
// through an I/O APIC input (LineBasedInterrupt) or the device's MSI or MSI-X
// capability (Msi, MsiX), each calling one handler delegate on a real-time
// processor, or left with Windows (WindowsInterrupt). Irqs, the component
// below the hardware root, creates and removes them and counts the PCI
// functions on every I/O APIC input. Its RealTimeConnector goes the other
// way: real-time code posts a delegate that a Windows processor runs.
#pragma once

#include "hw/hwcomponent.h"
#include "kclosure.h"
#include "klockfree.h"
#include "kptr.h"
#include "krnl0lib/devices/virtualpdo.h"
#include "nt/dispatcher.h"
#include "nt/interrupt.h"
#include "nt/io.h"
#include "nt/irql.h"

#include <cstdint>
#include <vector>

namespace QXC {

class Bios;
class Cpu;
class Hardware;
class InterruptHandler;
class IoApics;
class Iommus;
class Irqs;
class PciNode;
class RealTimeDispatcher;

// Kind codes of Irqs::createIrq.
enum IrqKind : int32_t { kIrqWindows = 0, kIrqLineBased = 1, kIrqMsi = 2, kIrqMsiX = 3 };

// The source of a Windows interrupt that has no PCI node: an interrupt line
// (global system interrupt) and whether other devices share it.
struct IrqLineDescription {
  uint32_t line;
  uint8_t shared;
};

// The interrupt requirement both virtual devices hand Windows: one list for
// PCI with one alternative of one interrupt descriptor.
IO_RESOURCE_REQUIREMENTS_LIST* _interruptRequirements(ULONG vector, UCHAR shareDisposition, USHORT flags);

// A virtual device through which Windows assigns an interrupt line: named by
// the line, asking for it shared or exclusive.
class VirtualPdoIrq final : public VirtualPdo {
 public:
  VirtualPdoIrq(uint32_t line, bool shared);
  NTSTATUS queryResourceRequirements(IRP* irp) override;

  uint32_t irqLine;
  uint32_t irqLine2;
  uint8_t shared;
};

// The virtual device through which Windows assigns the real-time connector a
// message interrupt of its own processors.
class VirtualPdoMsi final : public VirtualPdo {
 public:
  VirtualPdoMsi();
  NTSTATUS queryResourceRequirements(IRP* irp) override;
};

class Irq : public _HwComponent<Irqs> {
 public:
  Irq(Irqs* irqs, const _Delegate<bool()>& handler);
  // Connects the source's interrupt to count vectors of the target
  // dispatcher's processor; 0 or a result code.
  virtual int32_t connect(PciNode* source, void* reserved, RealTimeDispatcher* target, int32_t count) = 0;
  virtual bool lock() { return true; }
  virtual void unlock() {}
  virtual uint8_t getIrql() { return 0; }

  // The method closure installed in the interrupt handlers.
  bool _invoke() { return handler(); }

  _Delegate<bool()> handler;
};

// The interrupt stays with Windows: connected through Windows' interrupt
// connection, its handler runs on a Windows processor holding the object's
// spin lock, which device code takes through lock and unlock.
class WindowsInterrupt final : public Irq {
 public:
  using Irq::Irq;
  ~WindowsInterrupt() override;
  const char* getName() const override { return "WindowsInterrupt"; }
  int32_t getId() const override { return 16; }
  // source null: reserved is the IrqLineDescription of the line.
  int32_t connect(PciNode* source, void* reserved, RealTimeDispatcher* target, int32_t count) override;
  bool lock() override;
  void unlock() override;
  uint8_t getIrql() override { return irql; }

  static BOOLEAN _messageRoutine(KINTERRUPT* interrupt, PVOID context, ULONG messageId);
  static BOOLEAN _lineRoutine(KINTERRUPT* interrupt, PVOID context);

  VirtualPdoIrq* virtualDevice = nullptr;  // the virtual device of a line source
  uint8_t virtualDeviceOwned = 0;
  uint8_t irql = 0;
  struct {
    KSPIN_LOCK lock;
    uint8_t savedIrql;
    uint8_t takenAtDispatch;
  } spinLock{};
  PVOID connectionContext = nullptr;
  ULONG connectionKind = 0;

 private:
  int32_t _connect(DEVICE_OBJECT* physicalDeviceObject);
  int32_t _connectLine(const IrqLineDescription& line);
};

class LineBasedInterrupt final : public Irq {
 public:
  using Irq::Irq;
  ~LineBasedInterrupt() override;
  const char* getName() const override { return "LineBasedInterrupt"; }
  int32_t getId() const override { return 15; }
  int32_t connect(PciNode* source, void* reserved, RealTimeDispatcher* target, int32_t count) override;

  _Ptr<InterruptHandler> interruptHandler;
  uint64_t previousEntry = 0;
  int32_t ioApicIndex = -1;
  int32_t ioApicInput = -1;
  uint64_t writtenEntry = 0;
  int32_t remapIndex = -1;
  uint8_t connected = 0;
};

class Msi : public Irq {
 public:
  using Irq::Irq;
  ~Msi() override;
  const char* getName() const override { return "Msi"; }
  int32_t getId() const override { return 49; }
  int32_t connect(PciNode* source, void* reserved, RealTimeDispatcher* target, int32_t count) override;

  std::vector<_Ptr<InterruptHandler>> interruptHandlers;
  int32_t handlerCount = 0;
  int32_t remapIndex = -1;
  PciNode* node = nullptr;
  uint8_t connected = 0;

 protected:
  // What MSI and MSI-X do differently.
  virtual bool _hasCapability() const;
  virtual const char* _unsupported() const { return "MSI not supported"; }
  virtual const char* _activationFailed() const { return "Failed to activate MSI"; }
  virtual int32_t _remapCount(int32_t count) const { return count; }
  // Turns the other kind of message interrupt off in the device.
  virtual void _disableOther();
  virtual bool _enable(int32_t cpu, uint32_t vector, int32_t count);
  virtual void _disable();
  void _release();

  RealTimeDispatcher* target_ = nullptr;
  int32_t firstVector_ = -1;
  int32_t vectorCount_ = 0;
  int32_t remapCount_ = 0;
};

class MsiX final : public Msi {
 public:
  using Msi::Msi;
  ~MsiX() override;
  const char* getName() const override { return "MsiX"; }

 protected:
  bool _hasCapability() const override;
  const char* _unsupported() const override { return "MSIX not supported"; }
  const char* _activationFailed() const override { return "Failed to activate MSI-X"; }
  int32_t _remapCount(int32_t) const override { return 1; }
  void _disableOther() override;
  bool _enable(int32_t cpu, uint32_t vector, int32_t count) override;
  void _disable() override;
};

// Real-time code posts delegates that a Windows processor runs at DISPATCH_LEVEL:
// the delegate goes into a lock-free queue and an inter-processor interrupt
// with the connector's message vector goes to one of the Windows processors
// that the message targets, in rotation; that processor's interrupt routine
// hands every queued delegate to its deferred call.
class RealTimeConnector final : public _HwComponent<Irqs> {
 public:
  using Queue = _LockFreeQueue<_Delegate<void()>>;

  explicit RealTimeConnector(Irqs* irqs);
  ~RealTimeConnector() override;
  const char* getName() const override { return "RealTimeConnector"; }
  int32_t getId() const override { return 32; }
  bool isRealTime() const override { return true; }
  int32_t activate() override;
  void deactivate() override;

  // Callable from real-time code. False, with nothing queued, while the
  // connector is not connected.
  bool post(const _Delegate<void()>& delegate);

  static bool _postThroughConnector(const _Delegate<void()>& delegate);
  static BOOLEAN _messageRoutine(KINTERRUPT* interrupt, PVOID context, ULONG messageId);
  static BOOLEAN _lineRoutine(KINTERRUPT* interrupt, PVOID context);

  VirtualPdoMsi* virtualDevice = nullptr;
  uint8_t virtualDeviceOwned = 0;
  struct {
    KSPIN_LOCK lock;
    uint8_t savedIrql;
    uint8_t takenAtDispatch;
  } spinLock{};
  PVOID connectionContext = nullptr;  // Windows' message information
  ULONG connectionKind = 0;
  uint32_t vector = 0;
  volatile uint8_t connected = 0;
  std::vector<uint32_t> targetApicIds;
  int32_t targetCount = 0;
  volatile int32_t rotation = 0;
  Queue queue;

  // The connector that carries posts of real-time code to Windows while it
  // is connected (_postToWindows above Windows' levels).
  static inline RealTimeConnector* _connected = nullptr;

  // How long activation waits for Windows to start the real-time device.
  static constexpr int64_t kStartWait = 100'000'000;  // 10 s

 private:
  void _drain();
  void _deleteVirtualDevice();
};

class Irqs : public _HwComponent<HwComponent> {
 public:
  Irqs(HwComponent* hardware, Bios* bios, IoApics* ioApics, Iommus* iommus);
  ~Irqs() override;
  const char* getName() const override { return "Irqs"; }
  int32_t getId() const override { return 14; }
  int32_t prepare() override;
  void unprepare() override;

  struct Result {
    Irq* irq;
    int32_t code;
  };
  // target: the dispatcher whose processor takes the interrupt (null for a
  // Windows interrupt).
  Result createIrq(const _Delegate<bool()>& handler, int32_t kind, PciNode* node, RealTimeDispatcher* target,
                   int32_t count);
  // A Windows interrupt on a line that no PCI node describes.
  Result createIrq(const _Delegate<bool()>& handler, const IrqLineDescription& line);
  void removeIrq(const _Delegate<bool()>& handler);

  // The PCI functions counted on an I/O APIC input (global line).
  uint32_t lineUsers(uint32_t line) const { return line < lineUsageSize ? lineUsage[line] : 0; }

  _Ptr<RealTimeConnector> connector;
  std::vector<_Ptr<Irq>> irqList;
  int32_t irqCount = 0;
  uint32_t* lineUsage = nullptr;
  uint32_t lineUsageSize = 0;
  uint8_t lineUsageOwned = 0;
  KMUTEX mutex;

  Bios* bios;
  IoApics* ioApics;
  Iommus* iommus;

 private:
  void _freeLineUsage();
  Result _create(Irq* irq, PciNode* node, void* reserved, RealTimeDispatcher* target, int32_t count);
};

// The processor of a dispatcher (null for none).
Cpu* _dispatcherCpu(RealTimeDispatcher* dispatcher);

// The interrupt-source component of the hardware tree, below hardware after
// its I/O APICs and IOMMUs (the tree's creator of this component).
HwComponent* _createIrqsComponent(Hardware* hardware);
// Makes every hardware tree built from now on create that component (on), or
// none (off). The Kernel does so for its lifetime.
void _installIrqsComponent(bool on);

}  // namespace QXC
