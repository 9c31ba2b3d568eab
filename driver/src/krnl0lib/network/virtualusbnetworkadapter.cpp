/*
 * Presents a network adapter to Windows as a USB device with one bulk pipe in each direction.
 * handleRequest answers configuration and descriptor requests on the spot but queues bulk
 * transfers for two tasks. sendTask takes records out of OUT transfers and sends their frames down
 * to the adapter; recvTask writes frames from the adapter into IN transfers. The tasks leave work
 * on the request blocks to steps on two worker threads and wait for each step, so the members they
 * share need no lock. start builds pools and workers before the device is published, and the
 * destructor silences the sources of work before freeing anything.
 */
#include "krnl0lib/network/virtualusbnetworkadapter.h"

#include "cpl/errorreport.h"
#include "cpl/string.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/devices/xhci/xhciwindows.h"
#include "krnl0lib/frame/apcthread.h"
#include "krnl0lib/network/networkadapter.h"
#include "nt/mm.h"
#include "nt/status.h"
#include "nt/urb.h"
#include "qxerror.h"

#include <algorithm>
#include <cstring>

namespace QXC {

namespace {
constexpr const char* kSource = "src/krnl0lib/packetwindows";
constexpr const char* kHardwareId = "USB\\VID_ABCD&PID_1234";
// The transfer limits reported for the pipes: 1 MiB when a configuration is selected, 64 KiB when
// an interface is selected.
constexpr ULONG kOutMaxTransfer = 0x100000;
constexpr ULONG kInterfaceMaxTransfer = 0x10000;
constexpr USHORT kBulkPacketSize = 512;
constexpr uint8_t kOutEndpoint = 0x01;
constexpr uint8_t kInEndpoint = 0x81;

constexpr uint8_t kDeviceDescriptor[18] = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xCD,
                                           0xAB, 0x34, 0x12, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
constexpr uint8_t kConfigurationDescriptor[32] = {
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration
    0x09, 0x04, 0x00, 0x00, 0x02, 0x02, 0x0C, 0x07, 0x00,  // interface 0
    0x07, 0x05, 0x01, 0x02, 0x00, 0x02, 0x00,              // bulk OUT 1
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN 1
};
// The language list (English), whatever string Windows asks for.
constexpr uint8_t kStringDescriptor[4] = {0x04, 0x03, 0x09, 0x04};

// The USB request block travels as the first argument of the request's current stack location.
URB_HEADER* _urbOf(IRP* irp) {
  return static_cast<URB_HEADER*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
}

// The interface record with both bulk pipes; false when the request block is
// too short to hold it.
bool _fillInterface(URB_HEADER* urb, USBD_INTERFACE_INFORMATION* info, ULONG maxTransfer) {
  // Measured from the start of the request block to the end of the second pipe record, so one
  // comparison covers wherever info lies in the block. Nothing is written before it passes.
  const size_t end = size_t(reinterpret_cast<uint8_t*>(&info->Pipes[2]) - reinterpret_cast<uint8_t*>(urb));
  if (urb->Length < end) return false;
  // This is the size of the interface record with its two pipes, not of the request block around
  // it.
  info->Length = USHORT(offsetof(USBD_INTERFACE_INFORMATION, Pipes) + 2 * sizeof(USBD_PIPE_INFORMATION));
  info->InterfaceNumber = 0;
  info->AlternateSetting = 0;
  info->Class = VirtualUsbNetworkAdapter::kClass;
  info->SubClass = VirtualUsbNetworkAdapter::kSubClass;
  info->Protocol = VirtualUsbNetworkAdapter::kProtocol;
  info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(VirtualUsbNetworkAdapter::kInterfaceHandle);
  info->NumberOfPipes = 2;
  const uint8_t endpoints[2] = {kOutEndpoint, kInEndpoint};
  const uintptr_t handles[2] = {VirtualUsbNetworkAdapter::kOutPipeHandle, VirtualUsbNetworkAdapter::kInPipeHandle};
  for (int i = 0; i < 2; ++i) {
    USBD_PIPE_INFORMATION& pipe = info->Pipes[i];
    pipe.MaximumPacketSize = kBulkPacketSize;
    pipe.EndpointAddress = endpoints[i];
    pipe.Interval = 0;
    pipe.PipeType = UsbdPipeTypeBulk;
    pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(handles[i]);
    pipe.MaximumTransferSize = maxTransfer;
  }
  return true;
}

// A direct buffer wins over the descriptor list. The result is null when there is neither, or when
// the list cannot be mapped, so callers test it before they copy.
uint8_t* _systemAddress(PVOID buffer, MDL* mdl) {
  if (buffer != nullptr) return static_cast<uint8_t*>(buffer);
  if (mdl == nullptr) return nullptr;
  return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
}

// A transfer's length fits what its descriptor list describes.
bool _lengthFits(ULONG length, PVOID buffer, MDL* mdl) {
  // With a direct buffer, or with no list at all, there is no byte count to compare against; a
  // missing buffer is caught by the callers' own null tests.
  return buffer != nullptr || mdl == nullptr || length <= MmGetMdlByteCount(mdl);
}
}  // namespace

uint8_t* _bulkTransferBuffer(URB_BULK_OR_INTERRUPT_TRANSFER* urb) {
  return _systemAddress(urb->TransferBuffer, urb->TransferBufferMDL);
}

// The tasks exist from here on, but what triggers them, the adapter and the published device, is
// connected in start.
VirtualUsbNetworkAdapter::VirtualUsbNetworkAdapter(bool monitor, bool promiscuous)
    : MacConsumer(promiscuous), monitorOnly(monitor ? 1 : 0) {
  sendPool.setName("VirtualUsb_Tx");
  recvPool.setName("VirtualUsb_Rx");
  sendWorkerTask = new RealTimeTask(_Delegate<void()>(this, &VirtualUsbNetworkAdapter::sendTask), kTaskPriority,
                                    kTaskStack, nullptr, nullptr);
  recvWorkerTask = new RealTimeTask(_Delegate<void()>(this, &VirtualUsbNetworkAdapter::recvTask), kTaskPriority,
                                    kTaskStack, nullptr, nullptr);
}

// The order matters throughout: stop new requests and frames, stop the tasks, drain the workers,
// cancel what is still queued, and then free the packets, workers and device.
VirtualUsbNetworkAdapter::~VirtualUsbNetworkAdapter() {
  // Nothing may trigger a task once it has stopped: requests from Windows
  // end first (those in the handler finish, later ones find the device
  // gone), then frames from the adapter (leaving it waits for a delivery in
  // progress).
  if (device != nullptr) device->markDestroyed();
  _detachFromLower();
  _stopTask(sendWorkerTask);
  _stopTask(recvWorkerTask);
  // A step a stopped task left queued on the send side ends before the
  // cancelling starts (each worker runs its steps in order).
  if (outWorker != nullptr) ApcThread::execute(outWorker, this, _Delegate<void()>([] {}).closure(), true);
  if (inWorker != nullptr) {
    // Cancelling and destroying the device run on the worker, because completing requests and
    // removing a device belong to the same Windows level as publishing it. The call waits, so the
    // queues are empty before the code below frees the pools.
    ApcThread::execute(inWorker, this, _Delegate<void()>([this] {
                                         _cancelPending();
                                         if (device != nullptr) device->destroy();
                                       }).closure(),
                       true);
  } else {
    // Without the workers no request of Windows was ever taken: only frames
    // may wait.
    _cancelPending();
  }
  delete sendWorkerTask;
  delete recvWorkerTask;
  // The pools go after the cancelling, which releases the last waiting packets back into them.
  sendPool.freeAll();
  recvPool.freeAll();
  ApcThread::destroy(outWorker);
  ApcThread::destroy(inWorker);
  // A device made by _publish is owned here, and destroy() has already run on it in the worker
  // step above.
  if (ownsDevice != 0) delete device;
  device = nullptr;
}

// A task that is dormant and not active has nothing to stop. Any other is asked to abort and
// rescheduled so that it notices; one that has not stopped within the limit is killed.
void VirtualUsbNetworkAdapter::_stopTask(RealTimeTask* task) {
  if (task->dormant && !task->isActive()) return;
  task->stopTimer();
  task->requestAbort();
  task->reschedule();
  if (!task->pollStopped(kTaskStopLimit)) task->kill(0);
}

// Must run after both tasks have stopped, since it empties the queues and clears the members they
// work on. The OUT request that was partly read is no longer in its queue and is completed
// separately.
void VirtualUsbNetworkAdapter::_cancelPending() {
  if (outIrp != nullptr) {
    _completeUrb(outIrp, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    outIrp = nullptr;
  }
  IRP* irp = nullptr;
  while (outIrps.pop(&irp)) _completeUrb(irp, USBD_STATUS_CANCELED, STATUS_CANCELLED);
  while (inIrps.pop(&irp)) _completeUrb(irp, USBD_STATUS_CANCELED, STATUS_CANCELLED);
  // The frame partly handed to Windows and those still waiting return to the receive pool; the
  // half-filled send packet below belongs to the send pool.
  if (recvPacket != nullptr) {
    recvPacket->release(&recvPool);
    recvPacket = nullptr;
  }
  while (Packet* p = toWindows.pop()) p->release(&recvPool);
  if (sendPacket != nullptr) {
    sendPacket->release(&sendPool);
    sendPacket = nullptr;
  }
}

// ---- start ----------------------------------------------------------------------------

int32_t VirtualUsbNetworkAdapter::start(NetworkAdapter* realAdapter) {
  // An error ends the start at that step. What was set up until then is left to the destructor,
  // which copes with missing workers and a missing device.
  int32_t result = attach(realAdapter);
  if (result != 0) return _reportError(result, "Could not attach to real adapter", kSource, __LINE__);
  // The largest frame a packet can hold; _readOutStep passes it to the record reader as the limit
  // for copying into a send packet.
  packetCapacity_ = realAdapter->getBufferSize();
  result = recvPool.allocateFor(this, kPoolPackets);
  if (result != 0) return _reportError(result, "Failed to allocate receive pool", kSource, __LINE__);
  // A monitor never queues transfers from Windows, so it needs no packets to send them with.
  if (monitorOnly == 0) {
    result = sendPool.allocateFor(this, kPoolPackets);
    if (result != 0) return _reportError(result, "Failed to allocate send pool", kSource, __LINE__);
  }
  // The workers must exist before the device is published, because requests may arrive as soon as
  // it is. The null tests let a repeated start reuse them.
  if (outWorker == nullptr) outWorker = new ApcThread(nullptr);
  if (inWorker == nullptr) inWorker = new ApcThread(nullptr);
  // Creating and publishing a device belongs to Windows level.
  result = ApcThread::call(inWorker, this, _Delegate<int32_t()>([this, realAdapter] {
                                             return _publish(realAdapter);
                                           }).closure());
  if (result != 0) return _reportError(result, "Failed to create virtual USB network device", kSource, __LINE__);
  return 0;
}

// Runs on inWorker. The compatible ids go from the most specific (class, subclass and protocol) to
// the class alone, the order in which Windows prefers to match a driver.
int32_t VirtualUsbNetworkAdapter::_publish(NetworkAdapter* realAdapter) {
  const _string<char> compatible[3] = {
      _string<char>::format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", kClass, kSubClass, kProtocol),
      _string<char>::format("USB\\Class_%02X&SubClass_%02X", kClass, kSubClass),
      _string<char>::format("USB\\Class_%02X", kClass)};
  // These pointers borrow from the strings above, which have to outlive the create call.
  const char* ids[3] = {compatible[0].c_str(), compatible[1].c_str(), compatible[2].c_str()};
  _string<char> instance;
  if (DeviceNode* node = realAdapter->deviceNode) {
    _string<char> name = node->fullName();
    _string<char> cleaned;
    for (int32_t i = 0; i < name.length(); ++i) {
      const char c = name.c_str()[i];
      // Backslash and # separate the parts of Windows device paths, so they may not occur inside
      // an instance id: a name like A\B#1 becomes {A_B_1}.
      cleaned.appendChar(c == '\\' || c == '#' ? '_' : c);
    }
    instance = _string<char>::format("{%s}", cleaned.c_str());
  }
  // A repeated start replaces the device that an earlier one made.
  if (device != nullptr && ownsDevice != 0) {
    device->destroy();
    delete device;
  }
  device = new VirtualUsbDevice();
  // Set before create, so that the destructor also deletes a device whose creation failed.
  ownsDevice = 1;
  return device->create(kHardwareId, ids, 3, instance.c_str(),
                        _Delegate<int32_t(IRP*)>(this, &VirtualUsbNetworkAdapter::handleRequest));
}

// ---- requests from Windows --------------------------------------------------------------

int32_t VirtualUsbNetworkAdapter::handleRequest(IRP* irp) {
  // QXERROR_PENDING means the request was queued and a worker step will complete it later; the
  // other results are settled before the return. Each case checks the block's length before it
  // uses fields beyond the header.
  URB_HEADER* urb = _urbOf(irp);
  if (urb == nullptr) return QXERROR_BAD_PARAMETER;
  switch (urb->Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
      auto* select = reinterpret_cast<URB_SELECT_CONFIGURATION*>(urb);
      if (urb->Length < offsetof(URB_SELECT_CONFIGURATION, Interface)) return QXERROR_BAD_PARAMETER;
      // Without a configuration descriptor Windows unconfigures the device:
      // there is no interface record to fill.
      if (select->ConfigurationDescriptor != nullptr &&
          !_fillInterface(urb, &select->Interface, kOutMaxTransfer)) {
        return QXERROR_BAD_PARAMETER;
      }
      select->ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(kConfigurationHandle);
      urb->Status = USBD_STATUS_SUCCESS;
      return 0;
    }
    case URB_FUNCTION_SELECT_INTERFACE: {
      auto* select = reinterpret_cast<URB_SELECT_INTERFACE*>(urb);
      if (!_fillInterface(urb, &select->Interface, kInterfaceMaxTransfer)) return QXERROR_BAD_PARAMETER;
      urb->Status = USBD_STATUS_SUCCESS;
      return 0;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      if (urb->Length < sizeof(URB_BULK_OR_INTERRUPT_TRANSFER)) return QXERROR_BAD_PARAMETER;
      auto* bulk = reinterpret_cast<URB_BULK_OR_INTERRUPT_TRANSFER*>(urb);
      // Mapped here, in the context Windows sent it in; the workers then
      // find the mapping in the list.
      const uint8_t* buffer = _bulkTransferBuffer(bulk);
      // A transfer of length zero needs no buffer. Any other must have one, and its length may not
      // exceed what the descriptor list covers.
      if ((buffer == nullptr && bulk->TransferBufferLength != 0) ||
          !_lengthFits(bulk->TransferBufferLength, bulk->TransferBuffer, bulk->TransferBufferMDL)) {
        return QXERROR_BAD_PARAMETER;
      }
      if (bulk->PipeHandle == reinterpret_cast<USBD_PIPE_HANDLE>(kInPipeHandle)) {
        // Marked pending before it is queued: once pushed, a task on another thread may complete
        // the request at any moment, and this code may not touch it again.
        IoMarkIrpPending(irp);
        inIrps.push(irp);
        recvWorkerTask->trigger();
        return QXERROR_PENDING;
      }
      // A monitor shows Windows the traffic but lets it send nothing.
      if (monitorOnly != 0) return 0;
      IoMarkIrpPending(irp);
      outIrps.push(irp);
      sendWorkerTask->trigger();
      return QXERROR_PENDING;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      if (urb->Length < sizeof(URB_CONTROL_DESCRIPTOR_REQUEST)) return QXERROR_BAD_PARAMETER;
      auto* request = reinterpret_cast<URB_CONTROL_DESCRIPTOR_REQUEST*>(urb);
      const uint8_t* descriptor = nullptr;
      ULONG size = 0;
      switch (request->DescriptorType) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
          descriptor = kDeviceDescriptor;
          size = sizeof kDeviceDescriptor;
          break;
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
          descriptor = kConfigurationDescriptor;
          // The descriptor states its own total length, low byte first: 0x20 and 0x00 give 32, the
          // size of the array.
          size = ULONG(kConfigurationDescriptor[2] | kConfigurationDescriptor[3] << 8);
          break;
        case USB_STRING_DESCRIPTOR_TYPE:
          descriptor = kStringDescriptor;
          size = sizeof kStringDescriptor;
          break;
        default:
          break;
      }
      ULONG copied = 0;
      if (descriptor != nullptr) {
        if (!_lengthFits(request->TransferBufferLength, request->TransferBuffer, request->TransferBufferMDL)) {
          return QXERROR_BAD_PARAMETER;
        }
        // Never more than the caller asked for: a request for 8 bytes of the 18-byte device
        // descriptor gets the first 8.
        copied = std::min(size, request->TransferBufferLength);
        uint8_t* buffer = _systemAddress(request->TransferBuffer, request->TransferBufferMDL);
        if (buffer == nullptr && copied != 0) return QXERROR_BAD_PARAMETER;
        if (copied != 0) std::memcpy(buffer, descriptor, copied);
      }
      // Reports the bytes really copied. For a descriptor type that is not offered this is 0,
      // still with a success status.
      request->TransferBufferLength = copied;
      urb->Status = USBD_STATUS_SUCCESS;
      return 0;
    }
    case URB_FUNCTION_CLASS_INTERFACE:
      urb->Status = USBD_STATUS_SUCCESS;
      return 0;
    default:
      return 0;
  }
}

// ---- frames from Windows ------------------------------------------------------------------

void VirtualUsbNetworkAdapter::sendTask() {
  // A transfer may hold several records and a record may span several transfers, so each round
  // does one step for both. The request, the position, the packet and the record's state are
  // members: a return for lack of work loses nothing, and the next trigger goes on from there.
  for (;;) {
    if (outIrp == nullptr) {
      IRP* next = nullptr;
      if (!outIrps.pop(&next)) return;
      outIrp = next;
      outPosition = 0;
    }
    if (sendPacket == nullptr) {
      sendPacket = sendPool.request();
      // The request waits for a packet to come home and the next trigger.
      if (sendPacket == nullptr) return;
    }
    ApcThread::execute(outWorker, this, _Delegate<void()>(this, &VirtualUsbNetworkAdapter::_readOutStep).closure(),
                       true);
    // Not complete means that the step used up its transfer and completed the request, so the next
    // round fetches another one and goes on filling the same packet.
    if (!outRecord.complete()) continue;
    if (const int32_t frameLength = outRecord.frameLength()) {
      Packet* p = sendPacket;
      // The member is cleared before the packet is passed on, since send takes it over; the next
      // record asks the pool for a new one.
      sendPacket = nullptr;
      p->length = uint32_t(frameLength);
      MacConsumer::send(p);
    }
    // A record without a frame, or with more than a packet holds, sends
    // nothing; its packet takes the next record.
    outRecord.reset();
  }
}

// Runs on outWorker while sendTask waits for it. A buffer that cannot be had counts as a used-up
// transfer, so the request is still completed.
void VirtualUsbNetworkAdapter::_readOutStep() {
  auto* urb = reinterpret_cast<URB_BULK_OR_INTERRUPT_TRANSFER*>(_urbOf(outIrp));
  const uint8_t* buffer = _bulkTransferBuffer(urb);
  const int32_t length = buffer != nullptr ? int32_t(urb->TransferBufferLength) : 0;
  // False leaves the request open for its remaining bytes. With two 66-byte records in a 132-byte
  // transfer, the first step stops at 66, and the second reaches 132 and completes the request.
  // Its data has been copied into the packet by then, so the frame can be sent afterwards.
  if (!outRecord.read(buffer, length, &outPosition, sendPacket->data, packetCapacity_)) return;
  _completeUrb(outIrp, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
  outIrp = nullptr;
  outPosition = 0;
}

// ---- frames to Windows ------------------------------------------------------------------

void VirtualUsbNetworkAdapter::send(Packet* packet) {
  // The original packet goes on down to the adapter, so Windows gets a copy. When no copy can be
  // made, Windows misses the frame but it is sent all the same.
  if (monitorOnly != 0) {
    Packet* copy = nullptr;
    if (packet->copy(&copy, &recvPool)) _passToWindows(copy);
  }
  MacConsumer::send(packet);
}

// The base class has to see the packet first: once it is queued for Windows, recvTask may release
// it at any time.
void VirtualUsbNetworkAdapter::receive(Packet* packet) {
  MacConsumer::receive(packet);
  // The frame is shared, not copied: a packet of the pool pays for it.
  if (packet->swap(&recvPool)) _passToWindows(packet);
}

void VirtualUsbNetworkAdapter::_passToWindows(Packet* packet) {
  // Pushed before the trigger, so that the woken task finds the packet.
  toWindows.push(packet);
  recvWorkerTask->trigger();
}

// Progress takes both a frame and an IN request. A frame without a request stays in recvPacket
// until the next trigger, which comes with either of the two. A transfer carries bytes of one
// record at most, as each round takes a new request.
void VirtualUsbNetworkAdapter::recvTask() {
  for (;;) {
    if (recvPacket == nullptr) {
      recvPacket = toWindows.pop();
      if (recvPacket == nullptr) return;
      recvLength = int32_t(recvPacket->length);
      recvHanded = 0;
    }
    IRP* irp = nullptr;
    if (!inIrps.pop(&irp)) return;
    ApcThread::execute(inWorker, this, _Delegate<void()>([this, irp] { _writeInStep(irp); }).closure(), true);
    // The packet is kept until its whole record is out. A 1514-byte frame makes a record of 1520
    // bytes, which transfers of 512 carry as 512, 512 and 496.
    if (recvHanded >= usbNetRecordBytes(recvLength)) {
      recvPacket->release(&recvPool);
      recvPacket = nullptr;
      recvLength = 0;
      recvHanded = 0;
    }
  }
}

// The length field is read as the buffer's size before it is overwritten with the number of bytes
// written. Completing the request comes last, because afterwards the block belongs to Windows
// again.
void VirtualUsbNetworkAdapter::_writeInStep(IRP* irp) {
  auto* urb = reinterpret_cast<URB_BULK_OR_INTERRUPT_TRANSFER*>(_urbOf(irp));
  uint8_t* buffer = _bulkTransferBuffer(urb);
  const int32_t size = buffer != nullptr ? int32_t(urb->TransferBufferLength) : 0;
  // A frame larger than the transfer goes on in the next one: the pieces
  // read back as one record.
  urb->TransferBufferLength = ULONG(usbNetWriteRecord(recvPacket->data, recvLength, &recvHanded, buffer, size));
  _completeUrb(irp, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

}  // namespace QXC
