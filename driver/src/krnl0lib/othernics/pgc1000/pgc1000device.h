// The PGC1000 card: the object all four ports share (card-wide interrupt,
// DMA engines, port resets, the 48-channel table), the register access
// every card object carries, and the DMA channels.
#pragma once

#include "kernel/pcinode.h"
#include "kernel/tasksync.h"
#include "kclosure.h"
#include "klock.h"
#include "kptr.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/othernics/pgc1000/pgc1000regs.h"
#include "qxerror.h"

#include <cstdint>

namespace QXC {

constexpr QXError kPgc1000IfResetTimeout = 0x26010000;
constexpr QXError kPgc1000ErrorSignaled = 0x26020000;
constexpr QXError kPgc1000FirmwareNotSupported = 0x26040000;
constexpr QXError kPgc1000NoPcieCapability = QXERROR_NOT_FOUND;
constexpr QXError kPgc1000ConfigReadFailed = QXERROR_ACCESS_FAILED;
constexpr QXError kPgc1000ShareEmptyCreator = QXERROR_NOT_CREATED;
constexpr QXError kPgc1000ShareExclusive = QXERROR_ALREADY_IN_USE;

// Holds a task mutex while the caller runs in a task (at passive level
// there is no task to own it and nothing else runs the card).
class Pgc1000MutexGuard {
 public:
  explicit Pgc1000MutexGuard(TaskMutex& mutex);
  ~Pgc1000MutexGuard();
  Pgc1000MutexGuard(const Pgc1000MutexGuard&) = delete;
  Pgc1000MutexGuard& operator=(const Pgc1000MutexGuard&) = delete;

 private:
  TaskMutex* mutex_;
};

// Every object that touches the card: its PCI node and a whole register map.
class Pgc1000Access {
 public:
  explicit Pgc1000Access(PciNode* node);
  virtual ~Pgc1000Access() = default;

  PciNode* owner;
  pgc1000::Pgc1000RegisterMap registers;
};

class Pgc1000DmaChannel : public SmartObj, public Pgc1000Access {
 public:
  Pgc1000DmaChannel(PciNode* node, int32_t index, uint32_t a, uint32_t b);
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }

  virtual bool isEnabled() const = 0;
  virtual int32_t apply() = 0;

  uint64_t registerBase;
  int32_t index;
  uint32_t valueA;
  uint32_t valueB;
};

class Pgc1000TxDmaChannel final : public Pgc1000DmaChannel {
 public:
  using Pgc1000DmaChannel::Pgc1000DmaChannel;
  bool isEnabled() const override { return true; }
  int32_t apply() override;
};
class Pgc1000RxDmaChannel final : public Pgc1000DmaChannel {
 public:
  using Pgc1000DmaChannel::Pgc1000DmaChannel;
  bool isEnabled() const override { return true; }
  int32_t apply() override;
};
class Pgc1000DisabledTxDmaChannel final : public Pgc1000DmaChannel {
 public:
  using Pgc1000DmaChannel::Pgc1000DmaChannel;
  bool isEnabled() const override { return false; }
  int32_t apply() override;
};
class Pgc1000DisabledRxDmaChannel final : public Pgc1000DmaChannel {
 public:
  using Pgc1000DmaChannel::Pgc1000DmaChannel;
  bool isEnabled() const override { return false; }
  int32_t apply() override;
};

class Pgc1000Device final : public Device, public Pgc1000Access {
 public:
  struct Config {
    uint32_t recvInterruptInterval;
    uint32_t sendInterruptInterval;
  };
  using Handler = _Delegate<void(uint32_t)>;

  Pgc1000Device(PciNode* node, const Config& config);
  ~Pgc1000Device() override;

  int32_t create();
  int32_t resetPort(int port);
  void enablePort(int port);
  void disablePort(int port);
  bool handleInterrupt();
  int32_t configureTxDma();
  int32_t configureRxDma();
  void resetDma();
  int32_t createTxChannel(int index);
  int32_t createRxChannel(int index, uint32_t a, uint32_t b);
  // A port's interrupt handler into the list (spin lock only) and out again
  // (the interrupt guard held exclusively first).
  void addHandler(const Handler& handler);
  void removeHandler(const Handler& handler);

  uint64_t registerBase;
  Config config;
  uint32_t firmwareValue = 0;
  TaskMutex cardMutex;
  _Ptr<Pgc1000DmaChannel> txChannels[pgc1000::kTxChannels];
  _Ptr<Pgc1000DmaChannel> rxChannels[pgc1000::kRxChannels];
  uint32_t txChannelMask = 0;
  uint32_t rxChannelMask = 0;
  uint8_t portUsed[pgc1000::kPorts] = {};
  SpinLock handlerLock;
  Handler handlers[pgc1000::kPorts];
  int32_t handlerCount = 0;
  _SharedLock interruptGuard;

 private:
  _Delegate<bool()> _interruptClosure() { return _Delegate<bool()>(this, &Pgc1000Device::handleInterrupt); }
  int32_t _checkFirmware();
  bool interruptActive = false;
};

}  // namespace QXC
