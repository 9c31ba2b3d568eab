// A real-time adapter shared with Windows: a MAC consumer on the adapter that
// also publishes a virtual USB network device (communications class, Ethernet
// emulation) to Windows and forwards frames between the two, as records on
// the device's bulk pipes.
#pragma once

#include "kernel/packet.h"
#include "kernel/task.h"
#include "klockfree.h"
#include "krnl0lib/network/macconsumer.h"
#include "krnl0lib/network/usbnetrecords.h"
#include "nt/io.h"

#include <cstdint>

struct URB_BULK_OR_INTERRUPT_TRANSFER;

namespace QXC {

class ApcThread;
class NetworkAdapter;
class VirtualUsbDevice;

class VirtualUsbNetworkAdapter : public MacConsumer {
 public:
  static constexpr int32_t kPoolPackets = 1024;
  static constexpr int32_t kTaskPriority = 32;
  static constexpr int32_t kTaskStack = 0x10000;
  static constexpr int32_t kTaskStopLimit = 100000000;  // 10 s in 100 ns
  // What Windows is told about the device.
  static constexpr uint8_t kClass = 2;
  static constexpr uint8_t kSubClass = 12;
  static constexpr uint8_t kProtocol = 7;
  static constexpr uintptr_t kConfigurationHandle = 2;
  static constexpr uintptr_t kInterfaceHandle = 3;
  static constexpr uintptr_t kOutPipeHandle = 4;
  static constexpr uintptr_t kInPipeHandle = 5;

  VirtualUsbNetworkAdapter(bool monitorOnly, bool promiscuous);
  // Ends the tasks, cancels what Windows still waits for, withdraws the
  // device and leaves the real adapter.
  ~VirtualUsbNetworkAdapter() override;

  int32_t start(NetworkAdapter* realAdapter);
  void send(Packet* packet) override;
  void receive(Packet* packet) override;

  // The virtual device's request handler (Windows context): answers or keeps
  // one USB request block.
  int32_t handleRequest(IRP* irp);

  // The task bodies.
  void sendTask();
  void recvTask();

  uint8_t monitorOnly;
  VirtualUsbDevice* device = nullptr;
  uint8_t ownsDevice = 0;
  ApcThread* outWorker = nullptr;
  _LockFreeQueue<IRP*> outIrps;
  IRP* outIrp = nullptr;
  int32_t outPosition = 0;
  Packet* sendPacket = nullptr;
  // The record being read, which may span OUT requests.
  UsbNetRecordReader outRecord;
  PacketPool sendPool;
  RealTimeTask* sendWorkerTask;
  ApcThread* inWorker = nullptr;
  _LockFreeQueue<IRP*> inIrps;
  Packet* recvPacket = nullptr;
  int32_t recvLength = 0;
  // Bytes of the frame's record (header, frame, trailer) handed over.
  int32_t recvHanded = 0;
  _LockFreeQueueEx<Packet> toWindows;
  PacketPool recvPool;
  RealTimeTask* recvWorkerTask;

 private:
  // Frame bytes a packet of the real adapter holds.
  int32_t packetCapacity_ = 0;

  void _passToWindows(Packet* packet);
  int32_t _publish(NetworkAdapter* realAdapter);
  // One step of each direction, on its worker thread.
  void _readOutStep();
  void _writeInStep(IRP* irp);
  void _cancelPending();
  void _stopTask(RealTimeTask* task);
};

// The transfer buffer of a bulk request in system space: its own address, or
// its memory descriptor list mapped; null when it has neither.
uint8_t* _bulkTransferBuffer(URB_BULK_OR_INTERRUPT_TRANSFER* urb);

}  // namespace QXC
