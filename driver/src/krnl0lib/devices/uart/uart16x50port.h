// One port of a PCI serial card: its register window in a BAR of the card,
// its chip, the transmit, receive, line-status and modem-status rings, the
// interrupt routine that the card's shared interrupt calls, the transmit
// and receive pumps and the handler tasks; and the card device (PciDeviceOld)
// that the ports of one card share, with the card's interrupt.
#pragma once

#include "kernel/pcinode.h"
#include "klock.h"
#include "krnl_shared/pipering.h"
#include "krnl0lib/devices/uart/uartchip.h"
#include "krnl0lib/devices/uart/uartport.h"
#include "krnl0lib/devices/virtualpdo.h"

#include <cstdint>

namespace QXC {

class Task;

// Open flags of a serial port (the quiet bit removed).
enum : int32_t {
  kUartWindowsInterrupt = 0x1000,  // Windows interrupt, FIFO left unprogrammed
  kUartFifoMode = 0x40000,
  kUartNineBit = 0x80000,
  kUartDirectionDtr = 0x100000,
  kUartDirectionRts = 0x200000,
  kUartDirectionHigh = 0x400000,  // level of the direction line while transmitting
};

// Receive-entry line error bits.
enum : int32_t {
  kUartLineParity = 1,
  kUartLineFraming = 2,
  kUartLineOverrun = 4,
  kUartLineBreak = 8,
  kUartLineFifo = 16,
};

// Where a port's registers lie: by the card's driver kind and the port.
struct UartWindow {
  int32_t bar;
  uint32_t offset;
  uint32_t length;
  int32_t stride;
};
// False when the card kind has no such port.
bool _uartWindow(uint32_t driverKind, int32_t port, UartWindow* window);

// The card device of a multi-port serial card: the claimed node and the
// card's shared interrupt. It uses the node's registers for its ports: the
// node's stop ends every port.
class PciDeviceOld : public PnpDevice, public PciRegisterUser {
 public:
  PciDeviceOld(DeviceNode* node, int32_t interruptFlags);
  ~PciDeviceOld() override;
  // Claims the node and activates the shared interrupt.
  int32_t claim() override;
  void stopRegisterUse() override;

  PciNode* pciNode() const;

  PciDeviceAccess::SubDevice* subDevices[kPorts] = {};
  PciDeviceAccess* access = nullptr;
  int32_t interruptFlags;
  PciNode* registeredNode = nullptr;
};

class Uart16x50Port : public PnpPort, public PciDeviceAccess::SubDevice {
 public:
  Uart16x50Port(DeviceNode* node, int32_t port, const QXUartProperties& settings, int32_t recvLength,
                int32_t xmitLength, int32_t flags);
  ~Uart16x50Port() override;

  PnpDevice* createDevice() override;
  bool handleInterrupt() override;

  int32_t open();

  // Data paths.
  int32_t xmit(int32_t value, int32_t flags);
  int32_t recv(int32_t* value, int32_t* lineError);
  int32_t xmitBlock(const uint8_t* bytes, int32_t length, int32_t* count);
  int32_t recvBlock(uint8_t* bytes, int32_t length, int32_t* count);

  // Settings and control.
  void setBaudRate(int32_t baudRate);
  void setLineFormat(const QXUartProperties& format);
  void setTriggerLevel(int32_t level);
  void enableFifo();
  void disableFifo();
  int32_t purgeRecv();
  int32_t purgeXmit();
  void enableInterrupts();
  void disableInterrupts();
  void changeModemControl(uint8_t bit, bool set);
  void changeBreak(bool set);
  uint8_t readLineStatus();
  uint8_t readModemStatus();
  int32_t xmitFree();
  int32_t recvAvailable();

  // Handlers (run in the tasks, or in the interrupt routine without real time).
  void onXmit();
  void onRecv();
  void onLineStatus();
  void onModemStatus();

  bool pumpXmit();
  bool pumpRecv();
  void setDirection(bool transmitting);

  int32_t interruptFlags;
  Uart16550Uart* chip = nullptr;
  QXUartProperties settings;
  int32_t xmitLength;
  int32_t recvLength;
  PipeRing* xmitRing = nullptr;    // 4-byte values
  PipeRing* recvRing = nullptr;    // {value, line error}
  PipeRing* lineRing = nullptr;    // LSR bytes
  PipeRing* modemRing = nullptr;   // MSR bytes
  SpinLock xmitRingLock;
  SpinLock pumpLock;
  SpinLock recvRingLock;
  volatile uint8_t pendingLineErrors = 0;
  int32_t triggerLevel = 8;
  int32_t fifoDepth = 16;
  int32_t xmitBudget = 0;
  volatile int32_t xmitCount = 0;
  volatile int32_t recvCount = 0;
  volatile int32_t errorCount = 0;
  volatile int32_t overflowCount = 0;
  uint8_t fifoMode = 0;
  uint8_t noFifoProgramming = 0;
  uint8_t nineBit = 0;
  uint8_t nineBitLevel = 0;
  volatile uint8_t interruptsEnabled = 0;
  // The card's node stopped: no registers, every call fails.
  volatile uint8_t registersGone = 0;
  uint8_t directionDtr = 0;
  uint8_t directionHigh = 0;
  uint8_t directionRts = 0;
  uint8_t consumeReceived = 0;
  UartDataClosure dataClosure;
  UartDataClosure lineErrorClosure;
  UartSignalClosure xmitReadyClosure;
  UartSignalClosure xmitCompleteClosure;
  UartRegisterClosure lineStatusClosure;
  UartRegisterClosure modemStatusClosure;
  UartRegisterClosure breakClosure;
  UartSignalClosure dcdHook;
  UartSignalClosure interruptHook;
  HwAccess* access = nullptr;
  Task* xmitTask = nullptr;
  Task* recvTask = nullptr;
  Task* modemTask = nullptr;
  Task* lineTask = nullptr;
  const uint8_t* traceId = nullptr;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* port) { _freeBlock(port); }

 private:
  PciDeviceOld* _card() const;
  bool _gone() const {
    return __atomic_load_n(&registersGone, __ATOMIC_ACQUIRE) != 0 ||
           (access != nullptr && access->gate != nullptr && access->gate->closed());
  }
  uint8_t _read(uint32_t reg);
  void _write(uint32_t reg, uint8_t value);
  // LSR, its error bits kept for the receive pump.
  uint8_t _lineStatus();
  // Spins on LSR until all of mask is set; false (reported) after the limit.
  bool _waitLineStatus(uint8_t mask);
  void _start();
  void _announce();
  // The announce routine of another port of the card still open (empty
  // when none is); the caller holds the node's holder lock.
  _Delegate<void()> _openSibling();
  void _wake(Task* task, void (Uart16x50Port::*handler)());
  void _post(uint8_t type, uint16_t code, uint32_t value);
  void _chipTakesSettings();
};

}  // namespace QXC
