// The port behind a serial handle: what the serial API asks of a PCI UART
// port and of a USB serial adapter alike.
#pragma once

#include "cpl/blockalloc.h"
#include "kclosure.h"
#include "kptr.h"
#include "qxapitable.h"

#include <cstdint>

namespace QXC {

class Task;

// Handler kinds of setDataHandler, setXmitHandler and setRegisterHandler:
// the event codes of QX_installUartHandler.
enum : int32_t {
  kUartEventData = 0,
  kUartEventLineErrorValue = 1,
  kUartEventXmitReady = 2,
  kUartEventXmitComplete = 3,
  kUartEventLineStatus = 4,
  kUartEventModemStatus = 5,
  kUartEventBreak = 6,
};

using UartDataClosure = _Delegate<void(int32_t, int32_t)>;  // value, line error
using UartSignalClosure = _Delegate<void()>;
using UartRegisterClosure = _Delegate<void(uint8_t)>;

class UartPort : public SmartObj {
 public:
  ~UartPort() override = default;
  virtual int32_t open() = 0;
  virtual int32_t xmit(int32_t value, int32_t flags) = 0;
  // lineError may be null.
  virtual int32_t recv(int32_t* value, int32_t* lineError) = 0;
  virtual int32_t xmitBlock(const uint8_t* bytes, int32_t length, int32_t* count) = 0;
  virtual int32_t recvBlock(uint8_t* bytes, int32_t length, int32_t* count) = 0;
  // False for a kind that is not theirs.
  virtual bool setDataHandler(int32_t kind, const UartDataClosure& handler, bool consume) = 0;
  virtual bool setXmitHandler(int32_t kind, const UartSignalClosure& handler) = 0;
  virtual bool setRegisterHandler(int32_t kind, const UartRegisterClosure& handler) = 0;
  virtual void setModemHook(const UartSignalClosure& hook) = 0;
  virtual void setInterruptHook(const UartSignalClosure& hook) = 0;
  virtual void clearDtr() = 0;
  virtual void setDtr() = 0;
  virtual void clearRts() = 0;
  virtual void setRts() = 0;
  virtual void clearBreak() = 0;
  virtual void setBreak() = 0;
  virtual void setTriggerLevel(int32_t level) = 0;
  virtual void setBaudRate(int32_t baudRate) = 0;
  virtual void setLineFormat(const QXUartProperties& format) = 0;
  virtual int32_t purgeRecv() = 0;
  virtual int32_t purgeXmit() = 0;
  virtual void enableFifo() = 0;
  virtual void disableFifo() = 0;
  virtual void enableInterrupts() = 0;
  virtual void disableInterrupts() = 0;
  virtual uint8_t readLineStatus() = 0;
  virtual uint8_t readModemStatus() = 0;
  virtual int32_t getXmitCount() = 0;
  virtual int32_t getXmitFree() = 0;
  virtual int32_t getRecvCount() = 0;
  virtual int32_t getRecvAvailable() = 0;
  virtual int32_t getErrorCount() = 0;
  virtual int32_t getOverflowCount() = 0;
  virtual const QXUartProperties* getProperties() = 0;
  virtual Task* getTask() = 0;

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* port) { _freeBlock(port); }
};

}  // namespace QXC
