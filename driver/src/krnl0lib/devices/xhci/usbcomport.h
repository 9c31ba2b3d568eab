// A USB serial adapter behind the real-time XHCI controller as a serial
// port: bytes go out on bulk OUT 0x01 in packets of at most 64 and come in
// on bulk IN 0x82; the notification endpoint 0x83 is opened and ignored. The
// adapter's line settings, control lines and status registers are not
// driven: those calls store or answer neutral values.
#pragma once

#include "krnl_shared/pipering.h"
#include "krnl0lib/devices/uart/uartport.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"

#include <cstdint>

namespace QXC {

class XhciUsbNode;

class UsbComPort final : public UartPort {
 public:
  static constexpr int32_t kNotifyEndpoint = 0x83;
  static constexpr int32_t kDataInEndpoint = 0x82;
  static constexpr int32_t kDataOutEndpoint = 0x01;
  static constexpr int32_t kPacketSize = 64;
  static constexpr int32_t kPacketCount = 1024;

  UsbComPort(XhciUsbNode* node, const QXUartProperties& settings, int32_t recvLength, int32_t xmitLength);
  ~UsbComPort() override;

  int32_t open() override;
  int32_t xmit(int32_t value, int32_t flags) override;
  int32_t recv(int32_t* value, int32_t* lineError) override;
  int32_t xmitBlock(const uint8_t* bytes, int32_t length, int32_t* count) override;
  int32_t recvBlock(uint8_t* bytes, int32_t length, int32_t* count) override;
  bool setDataHandler(int32_t kind, const UartDataClosure& handler, bool consume) override;
  bool setXmitHandler(int32_t kind, const UartSignalClosure& handler) override;
  bool setRegisterHandler(int32_t, const UartRegisterClosure&) override { return false; }
  void setModemHook(const UartSignalClosure&) override {}
  void setInterruptHook(const UartSignalClosure&) override {}
  void clearDtr() override {}
  void setDtr() override {}
  void clearRts() override {}
  void setRts() override {}
  void clearBreak() override {}
  void setBreak() override {}
  void setTriggerLevel(int32_t) override {}
  void setBaudRate(int32_t) override {}
  void setLineFormat(const QXUartProperties& format) override { settings = format; }
  int32_t purgeRecv() override { return 0; }
  int32_t purgeXmit() override { return 0; }
  void enableFifo() override {}
  void disableFifo() override {}
  void enableInterrupts() override {}
  void disableInterrupts() override {}
  uint8_t readLineStatus() override { return 0; }
  uint8_t readModemStatus() override { return 0; }
  int32_t getXmitCount() override { return 0; }
  int32_t getXmitFree() override { return 0; }
  int32_t getRecvCount() override { return 0; }
  int32_t getRecvAvailable() override { return 0; }
  int32_t getErrorCount() override { return 0; }
  int32_t getOverflowCount() override { return 0; }
  const QXUartProperties* getProperties() override { return &settings; }
  Task* getTask() override { return nullptr; }

  // The IN endpoint's handler: drains completed packets into the ring.
  int32_t onReceived();
  void onTransmitted();
  void pumpXmit();
  void _pumpOnce();
  // The node stopped the controller: the port answers with an error.
  bool _controllerGone() const;

  UartDataClosure dataHandler;
  UartSignalClosure xmitHandler;
  QXUartProperties settings;
  XhciUsbNode* node;
  _Ptr<XhciDevice> device;
  _Ptr<XhciEndPoint> notify;
  _Ptr<XhciEndPoint> dataIn;
  _Ptr<XhciEndPoint> dataOut;
  uint8_t* inPacket = nullptr;
  int32_t inLength = 0;
  int32_t inTaken = 0;
  void* pendingOut = nullptr;
  int32_t pendingLength = 0;  // bytes of the ring already in pendingOut
  XhciMutex xmitMutex;
  volatile uint8_t pumpRequested = 0;
  // On 8-byte boundaries: the rings' counters are read whole.
  alignas(8) PipeRing recvRing;
  alignas(8) PipeRing xmitRing;
};

}  // namespace QXC
