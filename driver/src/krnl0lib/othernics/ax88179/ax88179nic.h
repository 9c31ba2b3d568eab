// The state of an open AX88179: its USB device on the driver's XHCI host with
// the interrupt, bulk-in and bulk-out endpoints, the station address, the
// transmit and receive packet lists, where the receive path stands in the
// current bulk-in transfer, and the sizes the jumbo option chose.
#pragma once

#include "kernel/packet.h"
#include "kptr.h"
#include "krnl0lib/devices/xhci/xhcidevice.h"
#include "krnl0lib/devices/xhci/xhciendpoint.h"
#include "krnl0lib/othernics/ax88179/ax88179receive.h"

#include <cstdint>

namespace QXC {

class AsixUsb1000NicAdapter;
struct NetAdapterConfig;

struct Ax88179PacketList {
  uint32_t count = 0;
  Packet* head = nullptr;
  Packet* tail = nullptr;
  void append(Packet* p);
  Packet* pop();
};

class Ax88179Nic {
 public:
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* p) { _freeBlock(p); }

  Ax88179Nic(DeviceNode* node, const NetAdapterConfig* options, AsixUsb1000NicAdapter* adapter)
      : deviceNode(node), options(options), adapter(adapter) {}
  ~Ax88179Nic();

  int32_t init(uint8_t* macOut);
  int32_t initMac();
  int32_t updateLink();
  int32_t writeMacRegister(int32_t reg, const void* data, int32_t length);
  int32_t readMacRegister(int32_t reg, void* data, int32_t length);
  int32_t readPhyRegister(int32_t reg, uint16_t* value);
  void onInterruptData(void* context, void* data, int32_t length);
  void onReceiveComplete(void* context, void* data, int32_t length);
  void onTransmitComplete(XhciPacket* packet, int32_t result);
  bool receive(Packet** out);
  bool send(Packet* packet);
  // Quiets the controller and lets the endpoints and the device go.
  void shutDown();

  DeviceNode* deviceNode;
  _Ptr<XhciDevice> xhciDevice;
  _Ptr<XhciEndPoint> eventEndpoint;
  _Ptr<XhciEndPoint> receiveEndpoint;
  _Ptr<XhciEndPoint> transmitEndpoint;
  uint8_t macAddress[6] = {};
  Ax88179PacketList transmitList;
  Ax88179PacketList receiveList;
  uint8_t* currentTransfer = nullptr;
  uint32_t transferLength = 0;
  Ax88179RxCursor cursor;
  volatile uint8_t linkUp = 0;
  uint8_t jumbo = 0;
  uint32_t bufferSize = 0;
  uint32_t maxFrameSize = 0;
  const NetAdapterConfig* options;
  AsixUsb1000NicAdapter* adapter;
  // Frames the receive path did not hand up (error flags, bad lengths).
  volatile uint32_t rejectedFrames = 0;

 private:
  int32_t _control(int32_t type, int32_t request, int32_t value, int32_t index, void* data, int32_t length);
  void _giveBackTransfer();
};

}  // namespace QXC
