// The serial API's port over a PCI UART port: every slot goes to the
// Uart16x50Port it owns.
#pragma once

#include "krnl0lib/devices/uart/uart16x50port.h"
#include "krnl0lib/devices/uart/uartport.h"

namespace QXC {

// Forwards the UartPort interface to a Uart16x50Port without keeping state of its own, so
// settings, counters and closures live in the port and a getter shows what the port holds at that
// moment. The handler setters choose a slot by event kind; the hooks have slots of their own.
class PciUartPort final : public UartPort {
 public:
  // The parameter hides the member of the same name here: the raw pointer initialises the counted
  // reference, which the other methods then use without a null check, so a port must be given.
  explicit PciUartPort(Uart16x50Port* port) : port(port) {}
  ~PciUartPort() override;

  int32_t open() override { return port->open(); }
  int32_t xmit(int32_t value, int32_t flags) override { return port->xmit(value, flags); }
  int32_t recv(int32_t* value, int32_t* lineError) override { return port->recv(value, lineError); }
  int32_t xmitBlock(const uint8_t* bytes, int32_t length, int32_t* count) override {
    return port->xmitBlock(bytes, length, count);
  }
  int32_t recvBlock(uint8_t* bytes, int32_t length, int32_t* count) override {
    return port->recvBlock(bytes, length, count);
  }
  bool setDataHandler(int32_t kind, const UartDataClosure& handler, bool consume) override;
  bool setXmitHandler(int32_t kind, const UartSignalClosure& handler) override;
  bool setRegisterHandler(int32_t kind, const UartRegisterClosure& handler) override;
  // Goes to dcdHook and not to modemStatusClosure, so this hook and an installed modem status
  // handler do not displace each other.
  void setModemHook(const UartSignalClosure& hook) override { port->dcdHook = hook; }
  void setInterruptHook(const UartSignalClosure& hook) override { port->interruptHook = hook; }
  // Bit 0 of a 16550's modem control register is DTR and bit 1 is RTS; the mask names the one line
  // to change and the flag its new level.
  void clearDtr() override { port->changeModemControl(0x01, false); }
  void setDtr() override { port->changeModemControl(0x01, true); }
  void clearRts() override { port->changeModemControl(0x02, false); }
  void setRts() override { port->changeModemControl(0x02, true); }
  void clearBreak() override { port->changeBreak(false); }
  void setBreak() override { port->changeBreak(true); }
  void setTriggerLevel(int32_t level) override { port->setTriggerLevel(level); }
  void setBaudRate(int32_t baudRate) override { port->setBaudRate(baudRate); }
  void setLineFormat(const QXUartProperties& format) override { port->setLineFormat(format); }
  int32_t purgeRecv() override { return port->purgeRecv(); }
  int32_t purgeXmit() override { return port->purgeXmit(); }
  void enableFifo() override { port->enableFifo(); }
  void disableFifo() override { port->disableFifo(); }
  void enableInterrupts() override { port->enableInterrupts(); }
  void disableInterrupts() override { port->disableInterrupts(); }
  uint8_t readLineStatus() override { return port->readLineStatus(); }
  uint8_t readModemStatus() override { return port->readModemStatus(); }
  // The relaxed atomic load gives an untorn value but no ordering, so counters read one after
  // another need not belong to the same moment.
  int32_t getXmitCount() override { return __atomic_load_n(&port->xmitCount, __ATOMIC_RELAXED); }
  int32_t getXmitFree() override { return port->xmitFree(); }
  int32_t getRecvCount() override { return __atomic_load_n(&port->recvCount, __ATOMIC_RELAXED); }
  int32_t getRecvAvailable() override { return port->recvAvailable(); }
  int32_t getErrorCount() override { return __atomic_load_n(&port->errorCount, __ATOMIC_RELAXED); }
  int32_t getOverflowCount() override { return port->overflowCount; }
  // Points into the port itself, so the result is valid only while the port lives.
  const QXUartProperties* getProperties() override { return &port->settings; }
  Task* getTask() override { return port->modemTask; }

  // The port is reference counted through its PnP part: the last reference
  // deletes it.
  _Ptr<Uart16x50Port> port;
};

}  // namespace QXC
