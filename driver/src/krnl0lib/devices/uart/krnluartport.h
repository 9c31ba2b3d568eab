// The handle object of an open serial port (object type 96): the port, its
// settings and buffer lengths, the device it was opened on, and one handler
// slot per event code 0 to 6 with the context that a signalled callback or
// event receives.
#pragma once

#include "cpl/string.h"
#include "kernel/krnlobject.h"
#include "kptr.h"
#include "krnl0lib/devices/uart/uartport.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

class DeviceNode;

// {event code, port handle, value, line error}.
struct UartContextRecord {
  int32_t eventCode;
  int32_t handle;
  int32_t value;
  int32_t lineError;
};
static_assert(sizeof(UartContextRecord) == 16);

// {event code, port handle, register value}.
struct UartRegisterContextRecord {
  int32_t eventCode;
  int32_t handle;
  int32_t registerValue;
};
static_assert(sizeof(UartRegisterContextRecord) == 12);

class UartContext final : public OwnedCallContext {
 public:
  UartContext(int32_t eventCode, KrnlObject* port) : OwnedCallContext(eventCode, port) {
    record.eventCode = eventCode;
  }
  void* getContext(void* out) override;
  UartContextRecord record{};
};

class UartRegisterContext final : public OwnedCallContext {
 public:
  UartRegisterContext(int32_t eventCode, KrnlObject* port) : OwnedCallContext(eventCode, port) {
    record.eventCode = eventCode;
  }
  void* getContext(void* out) override;
  UartRegisterContextRecord record{};
};

class KrnlUartPort final : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeUartPort;
  static constexpr int32_t kEvents = 7;

  KrnlUartPort(int32_t type, const _string<char>& name, uint32_t flags, const char* deviceName, int32_t port,
               QXUartProperties properties, int32_t recvBufferLength, int32_t xmitBufferLength);
  ~KrnlUartPort() override;

  // Switches the named device to the driver and opens the port on it.
  int32_t init() override;
  void cleanup() override;
  // The port's reference handler task.
  Task* getTask() { return port ? port->getTask() : nullptr; }

  // eventCode 0..6; signal null removes the handler.
  int32_t installHandler(int32_t eventCode, KrnlObject* signal);
  void getState(QXUartState* state);
  int32_t execCommand(int32_t command, const void* parameter);

  UartContext dataContext{kUartEventData, this};
  UartContext lineErrorContext{kUartEventLineErrorValue, this};
  UartContext xmitReadyContext{kUartEventXmitReady, this};
  UartContext xmitCompleteContext{kUartEventXmitComplete, this};
  UartRegisterContext lineStatusContext{kUartEventLineStatus, this};
  UartRegisterContext modemStatusContext{kUartEventModemStatus, this};
  UartRegisterContext breakContext{kUartEventBreak, this};
  _Ptr<UartPort> port;
  int32_t portNumber;
  QXUartProperties settings;
  int32_t recvBufferLength;
  int32_t xmitBufferLength;
  DeviceNode* node = nullptr;
  _string<char> deviceName;

 private:
  OwnedCallContext* _contextOf(int32_t eventCode);
  void _onData(int32_t value, int32_t lineError);
  void _onLineErrorValue(int32_t value, int32_t lineError);
  void _onXmitReady();
  void _onXmitComplete();
  void _onLineStatus(uint8_t value);
  void _onModemStatus(uint8_t value);
  void _onBreak(uint8_t value);
};

}  // namespace QXC
