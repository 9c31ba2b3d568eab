/*
 * Talks to a USB Ethernet device by wrapping request blocks in IRPs and sending them to the device
 * object below. configure must succeed first, since send and startReceiving use the pipe handles
 * it stores. Both directions share Transfer: describe or bulk fills it, submit hands it down and
 * wait collects it. On the receive thread, receiveLoop collects IN transfers in submission order,
 * parse cuts their bytes into frames, and each transfer is then submitted again until
 * stopReceiving or holdReceives sets the stop flag.
 */
#include "nt/usb_net_class.h"

#include "nt/mm.h"
#include "nt/status.h"

#include <chrono>
#include <cstring>

namespace nt {

namespace {
constexpr ULONG kPoolTag = 0x6E427355;  // "UsBn"
// Bit 14 lies in neither mask, so parse ignores it: a header of 0x4040 reads as length 64.
constexpr uint16_t kCommandBit = 0x8000;
constexpr uint16_t kLengthMask = 0x3FFF;
constexpr uint8_t kExpectedTrailer[4] = {0xDE, 0xAD, 0xBE, 0xEF};

void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
}  // namespace

// A notification event stays signalled until cleared, so wait can poll it without consuming it.
UsbNetClassDriver::Transfer::Transfer() { KeInitializeEvent(&done, NotificationEvent, FALSE); }

UsbNetClassDriver::Transfer::~Transfer() {
  if (mdl != nullptr) {
    // The MDL holds the only pointer to the pool block that bulk allocated, so the address is read
    // before the MDL goes.
    void* pool = MmGetMdlVirtualAddress(mdl);
    IoFreeMdl(mdl);
    ExFreePool(pool);
  }
}

// Clears pending only on completion; a false return leaves the transfer with the device, and wait
// may be called again.
bool UsbNetClassDriver::Transfer::wait(int spins) {
  for (int i = 0; i < spins; ++i) {
    if (KeReadStateEvent(&done) != 0) {
      pending = false;
      // The device worked on the pool copy; copying it back lets callers read buffer whichever way
      // the transfer was described.
      if (mdl != nullptr) std::memcpy(buffer.data(), MmGetMdlVirtualAddress(mdl), buffer.size());
      return true;
    }
    pause();
  }
  return false;
}

UsbNetClassDriver::~UsbNetClassDriver() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (receiver_.joinable()) stopReceiving();
}

NTSTATUS UsbNetClassDriver::submit(Transfer& t) {
  IRP* irp = newRequest(pdo_, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, STATUS_NOT_SUPPORTED);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
  // Argument1 and the control code occupy different slots of the parameters union, so setting one
  // leaves the other intact.
  location->Parameters.Others.Argument1 = &t.urb;
  location->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  // A transfer that is submitted again still has its event signalled from the last round; without
  // this, wait would return at once.
  KeClearEvent(&t.done);
  irp->UserEvent = &t.done;
  irp->UserIosb = &t.iosb;
  irp->Flags |= IRP_MANAGER_OWNED;
  // Set before the call because the request may complete inside it. If no IRP could be had,
  // pending keeps its old value, and receiveLoop then passes the transfer over.
  t.pending = true;
  return IoCallDriver(pdo_, irp);
}

NTSTATUS UsbNetClassDriver::call(Transfer& t) {
  submit(t);
  // The result comes from iosb, as submit may only have said STATUS_PENDING. 60000 polls of 1 ms
  // give the device at least a minute.
  if (!t.wait(60000)) return STATUS_TIMEOUT;
  return t.iosb.Status;
}

// The request block keeps a raw pointer into buffer, so buffer must not be resized or replaced
// until the transfer has completed.
void UsbNetClassDriver::describe(Transfer& t, UCHAR type, UCHAR index, ULONG length) {
  t.buffer.assign(length, 0);
  auto& r = t.urb.descriptor;
  r.Hdr.Length = sizeof r;
  r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
  r.TransferBufferLength = length;
  r.TransferBuffer = t.buffer.data();
  r.DescriptorType = type;
  r.Index = index;
}

void UsbNetClassDriver::bulk(Transfer& t, uintptr_t pipe, Bytes data, bool in, bool throughMdl) {
  t.buffer = std::move(data);
  auto& r = t.urb.bulk;
  r.Hdr.Length = sizeof r;
  r.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
  r.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipe);
  // An IN transfer may end with fewer bytes than the buffer holds; the short flag makes that a
  // success.
  r.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
  r.TransferBufferLength = ULONG(t.buffer.size());
  if (!throughMdl) {
    r.TransferBuffer = t.buffer.data();
    return;
  }
  void* pool = ExAllocatePoolWithTag(NonPagedPoolNx, t.buffer.size(), kPoolTag);
  std::memcpy(pool, t.buffer.data(), t.buffer.size());
  t.mdl = IoAllocateMdl(pool, ULONG(t.buffer.size()), FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(t.mdl);
  // With no plain address given, the data can be found only through the MDL.
  r.TransferBuffer = nullptr;
  r.TransferBufferMDL = t.mdl;
}

// The length field counts the trailer but not itself: a 60-byte frame gets 64, written 0x00 0x40,
// and takes 66 bytes in all. To fit the 14 bits that parse reads, a frame may have at most 16379
// bytes.
UsbNetClassDriver::Bytes UsbNetClassDriver::records(const std::vector<Bytes>& frames, const uint8_t trailer[4]) {
  Bytes out;
  for (const Bytes& f : frames) {
    const size_t length = f.size() + 4;
    out.push_back(uint8_t(length >> 8));
    out.push_back(uint8_t(length));
    out.insert(out.end(), f.begin(), f.end());
    out.insert(out.end(), trailer, trailer + 4);
  }
  return out;
}

bool UsbNetClassDriver::configure() {
  Transfer device, configuration;
  describe(device, USB_DEVICE_DESCRIPTOR_TYPE, 0, 18);
  if (call(device) != STATUS_SUCCESS) return false;
  // After completion TransferBufferLength holds the number of bytes actually moved, which can be
  // below the 18 asked for.
  deviceDescriptor.assign(device.buffer.begin(), device.buffer.begin() + device.urb.descriptor.TransferBufferLength);
  // The header first, then the whole set by its total length.
  describe(configuration, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 9);
  if (call(configuration) != STATUS_SUCCESS || configuration.urb.descriptor.TransferBufferLength < 4) return false;
  // The total length sits in bytes 2 and 3, low byte first: 0x43 0x00 gives 67. Hence the check
  // for at least 4 bytes above.
  const ULONG total = ULONG(configuration.buffer[2] | configuration.buffer[3] << 8);
  Transfer whole;
  describe(whole, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, total);
  if (call(whole) != STATUS_SUCCESS) return false;
  configurationDescriptor.assign(whole.buffer.begin(), whole.buffer.begin() + whole.urb.descriptor.TransferBufferLength);
  Transfer select;
  auto& s = select.urb.selectConfiguration;
  // The length covers the fixed parts plus two pipe entries. The union's space member leaves room
  // for entries beyond those the structure declares.
  s.Hdr.Length = USHORT(offsetof(URB_SELECT_CONFIGURATION, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) +
                        2 * sizeof(USBD_PIPE_INFORMATION));
  s.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  s.ConfigurationDescriptor = configurationDescriptor.data();
  if (call(select) != STATUS_SUCCESS || s.Interface.NumberOfPipes != 2) return false;
  for (ULONG i = 0; i < 2; ++i) {
    // Bit 7 of the endpoint address marks IN. Two pipes of the same direction would leave the
    // other handle at 0, which the final test refuses.
    const USBD_PIPE_INFORMATION& pipe = (&s.Interface.Pipes[0])[i];
    if (pipe.PipeType != UsbdPipeTypeBulk) return false;
    ((pipe.EndpointAddress & 0x80) != 0 ? inPipe : outPipe) = reinterpret_cast<uintptr_t>(pipe.PipeHandle);
  }
  return inPipe != 0 && outPipe != 0;
}

NTSTATUS UsbNetClassDriver::send(const std::vector<Bytes>& frames) {
  static const uint8_t kTrailer[4] = {0, 0, 0, 0};
  Transfer t;
  bulk(t, outPipe, records(frames, kTrailer), false);
  const NTSTATUS status = call(t);
  // Frames count as sent only once the whole transfer has succeeded.
  if (status == STATUS_SUCCESS) framesSent += int(frames.size());
  return status;
}

// Call once per object: the stop, abandon and finished flags are never reset. The list is filled
// before the thread starts and is not resized while it runs.
void UsbNetClassDriver::startReceiving(int count, ULONG size, FrameSink sink) {
  for (int i = 0; i < count; ++i) {
    // Held by pointer so that the addresses given to the device stay valid while the vector grows.
    inFlight_.push_back(std::make_unique<Transfer>());
    bulk(*inFlight_.back(), inPipe, Bytes(size, 0), true);
    submit(*inFlight_.back());
  }
  receiver_ = std::thread([this, sink] {
    receiveLoop(sink);
    // std::thread has no timed join; this flag lets stopReceiving bound its wait.
    finished_ = true;
  });
}

void UsbNetClassDriver::receiveLoop(FrameSink sink) {
  // The device completes IN transfers in the order they were submitted.
  size_t next = 0;
  for (;;) {
    bool anyPending = false;
    for (auto& t : inFlight_) anyPending = anyPending || t->pending;
    // Ends the thread when nothing is left to wait for. It also covers an empty list, before the
    // modulo below could divide by zero.
    if (!anyPending) return;
    Transfer& t = *inFlight_[next];
    next = (next + 1) % inFlight_.size();
    if (!t.pending) continue;
    // Waits in steps of one poll so that abandon_ is noticed even when the device never answers.
    while (!t.wait(1)) {
      if (abandon_.load()) return;
    }
    if (t.iosb.Status == STATUS_SUCCESS) {
      parse(t.buffer.data(), t.urb.bulk.TransferBufferLength, sink);
      if (!stopping_.load()) {
        // Only after parse, because bulk replaces the buffer that parse reads. The new buffer
        // keeps the old size.
        bulk(t, inPipe, Bytes(t.buffer.size(), 0), true);
        submit(t);
      }
    } else {
      ++cancelled;
    }
  }
}

// Appends to what earlier transfers left over, then takes out every complete record. An unfinished
// one stays in partial_ for the next call.
void UsbNetClassDriver::parse(const uint8_t* data, ULONG length, const FrameSink& sink) {
  partial_.insert(partial_.end(), data, data + length);
  while (partial_.size() >= 2) {
    const uint16_t header = uint16_t(partial_[0] << 8 | partial_[1]);
    const size_t size = header & kLengthMask;
    // A length below 4 cannot hold the trailer. After a command or such a length, everything
    // buffered is dropped, as the next record's start is unknown.
    if ((header & kCommandBit) != 0 || size < 4) {
      ++badRecords;
      partial_.clear();
      return;
    }
    if (partial_.size() < 2 + size) return;
    // The trailer starts at 2 + size - 4: for size 64 it is bytes 62 to 65 and the frame bytes 2
    // to 61. A wrong trailer is counted, yet the frame is still delivered.
    if (std::memcmp(&partial_[size - 2], kExpectedTrailer, 4) != 0) ++badRecords;
    Bytes frame(partial_.begin() + 2, partial_.begin() + 2 + long(size) - 4);
    partial_.erase(partial_.begin(), partial_.begin() + 2 + long(size));
    ++framesReceived;
    if (sink) sink(frame);
  }
}

bool UsbNetClassDriver::stopReceiving(int spins) {
  stopping_ = true;
  if (!receiver_.joinable()) return true;
  for (int i = 0; i < spins && !finished_.load(); ++i) pause();
  // Read once, so that the steps below agree even if the thread finishes just afterwards.
  const bool allBack = finished_.load();
  // Must precede the join, which would otherwise wait forever on a transfer that never completes.
  if (!allBack) abandon_ = true;
  receiver_.join();
  if (!allBack) {
    // The device may still write into these: they are never freed.
    for (auto& t : inFlight_) {
      if (t->pending) t.release();
    }
  }
  inFlight_.clear();
  return allBack;
}

}  // namespace nt
