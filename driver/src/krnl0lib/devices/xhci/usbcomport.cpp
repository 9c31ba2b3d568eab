// A USB serial adapter as a serial port over the XHCI transfer layer.
#include "krnl0lib/devices/xhci/usbcomport.h"

#include "cpl/errorreport.h"
#include "kscopeguard.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/uartsvc";
}

UsbComPort::UsbComPort(XhciUsbNode* usbNode, const QXUartProperties& initial, int32_t recvLength, int32_t xmitLength)
    : settings(initial), node(usbNode), recvRing(1, recvLength, true), xmitRing(1, xmitLength, true) {}

UsbComPort::~UsbComPort() {
  // The endpoints' completions write into the rings and the held packets.
  // Every completion runs under the controller's event lock: once the
  // handlers are taken away under it, none is left running into them.
  XhciController* controller = nullptr;
  for (XhciEndPoint* endpoint : {notify.get(), dataIn.get(), dataOut.get()}) {
    if (endpoint != nullptr && endpoint->control != nullptr) controller = endpoint->control->controller;
  }
  if (controller != nullptr) {
    XhciMutexGuard hold(controller->eventMutex);
    if (dataIn) dataIn->setHandler(_Delegate<void(void*, void*, int32_t)>(), false);
    if (dataOut) dataOut->transmittedHandler = _Delegate<void(XhciPacket*, int32_t)>();
  }
  // The packets go back to their endpoints' pools before the endpoints
  // stop and go; the rings last.
  if (inPacket != nullptr) XhciEndPoint::releasePacket(inPacket);
  inPacket = nullptr;
  if (pendingOut != nullptr) XhciEndPoint::releasePacket(pendingOut);
  pendingOut = nullptr;
  notify.reset();
  dataIn.reset();
  dataOut.reset();
  device.reset();
  recvRing._freeBuffer();
  xmitRing._freeBuffer();
}

int32_t UsbComPort::open() {
  if (node->claim(true, 0)) return _reportError(qxErrorCode(QXERROR_ALREADY_IN_USE, 1), "Node already used.", kSource, __LINE__);
  device = _Ptr<XhciDevice>(new XhciDevice(node));
  int32_t code = device->init();
  if (code != 0) return _reportError(code, "Failed to create XHCI device", kSource, __LINE__);
  for (auto [endpoint, address] : {std::pair{&notify, kNotifyEndpoint}, std::pair{&dataIn, kDataInEndpoint},
                                   std::pair{&dataOut, kDataOutEndpoint}}) {
    code = device->createEndPoint(endpoint, address, kPacketSize, kPacketCount, true);
    if (code != 0) return _reportError(code, "Failed to open event endpoint", kSource, __LINE__);
  }
  notify->setHandler(_Delegate<void(void*, void*, int32_t)>([](void*, void*, int32_t) {}), false);
  dataIn->setHandler(_Delegate<void(void*, void*, int32_t)>([this](void*, void*, int32_t) { onReceived(); }), false);
  dataOut->transmittedHandler = _Delegate<void(XhciPacket*, int32_t)>([this](XhciPacket*, int32_t) { onTransmitted(); });
  return 0;
}

int32_t UsbComPort::onReceived() {
  if (inPacket == nullptr) {
    void* data = nullptr;
    int32_t code = dataIn->receive(&data, &inLength);
    if (code != 0) return code;
    inPacket = static_cast<uint8_t*>(data);
    inTaken = 0;
  }
  const int32_t put = recvRing.put(inPacket + inTaken, inLength - inTaken);
  if (put < inLength - inTaken) {
    inTaken += put;  // the rest waits for the next completion
    return put;
  }
  XhciEndPoint::releasePacket(inPacket);
  inPacket = nullptr;
  if (!dataHandler.isDefault()) dataHandler(0, 0);
  return 0;
}

void UsbComPort::onTransmitted() {
  if (!xmitHandler.isDefault()) xmitHandler();
  pumpXmit();
}

void UsbComPort::pumpXmit() {
  // One pump at a time. A caller that finds it running (the event thread's
  // completion while an application call pumps, or a completion inside the
  // pump's own transmit) leaves a mark instead of waiting, and the running
  // pump goes round once more: waiting here could close a cycle with the
  // controller's event lock, and the freed packet must not be left idle.
  __atomic_store_n(&pumpRequested, uint8_t(1), __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&pumpRequested, __ATOMIC_SEQ_CST) != 0) {
    if (!xmitMutex.tryRequest()) return;
    __atomic_store_n(&pumpRequested, uint8_t(0), __ATOMIC_SEQ_CST);
    _pumpOnce();
    xmitMutex.release();
  }
}

void UsbComPort::_pumpOnce() {
  for (;;) {
    if (pendingOut == nullptr && dataOut->requestPacket(&pendingOut) != 0) {
      pendingOut = nullptr;
      return;
    }
    if (pendingLength == 0) {
      const int32_t waiting = xmitRing.count();
      if (waiting == 0) return;  // the packet stays pending
      pendingLength = xmitRing.get(pendingOut, waiting < kPacketSize ? waiting : kPacketSize);
    }
    // xmit already answered for these bytes: a packet the endpoint refuses
    // keeps them for the next pump.
    if (dataOut->transmit(pendingOut, pendingLength) != 0) return;
    pendingOut = nullptr;
    pendingLength = 0;
  }
}

bool UsbComPort::_controllerGone() const {
  return device != nullptr && device->deviceControl != nullptr && device->deviceControl->controller->gone();
}

int32_t UsbComPort::xmit(int32_t value, int32_t) {
  if (_controllerGone()) return QXERROR_DEVICE_GONE;
  const uint8_t byte = uint8_t(value);
  if (xmitRing.put(&byte, 1) == 0) return _reportError(QXERROR_NO_MEMORY, "Failed to xmit", kSource, __LINE__);
  pumpXmit();
  return 0;
}

int32_t UsbComPort::xmitBlock(const uint8_t* bytes, int32_t length, int32_t* count) {
  if (_controllerGone()) return QXERROR_DEVICE_GONE;
  if (bytes == nullptr) {
    if (count != nullptr) *count = xmitRing.put(nullptr, 0);
    return 0;
  }
  if (length == 0) length = int32_t(std::strlen(reinterpret_cast<const char*>(bytes)));
  if (count == nullptr && length > 1 && xmitRing.put(nullptr, 0) < length)
    return _reportError(qxErrorCode(QXERROR_NO_MEMORY, 1), "Not enough space in xmit buffer", kSource, __LINE__);
  const int32_t queued = xmitRing.put(bytes, length);
  if (queued != 0) pumpXmit();
  if (count != nullptr) *count = queued;
  if (queued == 0) return _reportError(QXERROR_NO_MEMORY, "Xmit buffer full", kSource, __LINE__);
  return 0;
}

int32_t UsbComPort::recv(int32_t* value, int32_t* lineError) {
  uint8_t byte = 0;
  if (recvRing.get(&byte, 1) == 0) {
    // What came before the controller went is still taken; then the port ends.
    if (_controllerGone()) return QXERROR_DEVICE_GONE;
    return _reportError(QXERROR_NO_DATA, "No data available", kSource, __LINE__);
  }
  *value = byte;
  if (lineError != nullptr) *lineError = 0;
  return 0;
}

int32_t UsbComPort::recvBlock(uint8_t* bytes, int32_t length, int32_t* count) {
  if (bytes == nullptr || length == 0) {
    if (count != nullptr) *count = recvRing.count();
    return 0;
  }
  if (recvRing.count() == 0 && _controllerGone()) return QXERROR_DEVICE_GONE;
  if (count == nullptr && length >= 2 && recvRing.count() < length)
    return _reportError(qxErrorCode(QXERROR_NO_DATA, 1), "Not enough data available", kSource, __LINE__);
  const int32_t taken = recvRing.get(bytes, length);
  if (count != nullptr) *count = taken;
  return taken == 0 ? QXERROR_NO_DATA : 0;
}

bool UsbComPort::setDataHandler(int32_t, const UartDataClosure& handler, bool) {
  dataHandler = handler;
  return true;
}

bool UsbComPort::setXmitHandler(int32_t, const UartSignalClosure& handler) {
  xmitHandler = handler;
  return true;
}

}  // namespace QXC
