// The GigE Vision interface of one network adapter: discovery of the cameras
// on its IPv4 subnet, opening one by its MAC-based identifier, ForceIP, and
// action commands to every camera, all over one UDP socket (the broadcast
// link).
#pragma once

#include "kernel/tasksync.h"
#include "klockfree.h"
#include "kptr.h"
#include "ktree.h"
#include "kvector.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/gentl.h"
#include "krnl0lib/camera/gevadapter.h"
#include "krnl0lib/sockets/udpsocket.h"

#include <cstdint>

namespace QXC {

class GevDeviceInfo;
struct GevDiscoveryInfo;

class GevBroadcastLink {
 public:
  static constexpr uint32_t kPacketBytes = 540;
  struct Packet {
    uint8_t* data;
    uint32_t length;
    SocketAddress address;
  };

  ~GevBroadcastLink();
  static int32_t create(GevBroadcastLink** link, const GevAdapter& adapter);

  // The send packet, addressed to the destination; null when in use.
  Packet* requestPacket();
  // Sends the packet and takes it back; true when sent.
  bool send(Packet* packet);
  // The next waiting datagram in the receive packet; null when none.
  Packet* receive();
  void releaseReceived(Packet* packet) { freeReceive.push(packet); }
  // The send packet back unsent.
  void releaseSend(Packet* packet) { freeSend.push(packet); }
  UdpSocket* udpSocket() { return static_cast<UdpSocket*>(socket.get()); }

  _NetRef socket;
  SocketAddress destination;
  TaskEvent event{false};
  TaskMutex mutex;
  _LockFreeQueue<Packet*> freeSend;
  _LockFreeQueue<Packet*> freeReceive;
  Packet sendPacket{};
  Packet receivePacket{};
  uint8_t sendBytes[kPacketBytes] = {};
  uint8_t receiveBytes[kPacketBytes] = {};

 private:
  void _signal() { event.set(); }
};

class GevInterface : public GenTlInterface {
 public:
  explicit GevInterface(const GevAdapter& adapter) : adapter(adapter) {}
  ~GevInterface() override;

  int32_t getType() override { return GenTlGevInterface; }
  GenTlText getId() override;
  GenTlText getTlType() override { return GenTlText("GEV"); }
  int32_t refresh(int32_t flags) override;
  int32_t getDeviceCount() override { return devices.size(); }
  GenTlDevice* getDevice(int32_t index) override;
  int32_t openDevice(const GenTlText& name, GenTlDevice** device) override;
  GenTlText getName() override { return GenTlText("TODO: Name of KrnlNetworkAdapter"); }

  // The broadcast link (called by the camera interface object).
  int32_t createLink();
  int32_t forceIp(const QXCameraForceIp& record);
  int32_t broadcastAction(const QXCameraAction& record);
  // A camera identifier ("%02X:..:%02X" with an optional "#n") as MAC in
  // bits 0-47 and n in bits 48-63.
  static uint64_t parseCameraName(const char* text);
  // One discovery answer of the search under way: entered unless it is a
  // second one of a camera already listed or the list is full.
  void _collect(const GevBroadcastLink::Packet& packet);

  _Vector<_Ptr<GevDeviceInfo>> devices;
  _Map<GenTlText, GevDeviceInfo*> byId;
  GevAdapter adapter;
  GevBroadcastLink* link = nullptr;
};

// Fills a device info from a parsed discovery acknowledge and its sender.
void fillFromDiscovery(GevDeviceInfo* info, const GevDiscoveryInfo& ack, const SocketAddress& sender);

}  // namespace QXC
