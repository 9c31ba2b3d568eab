/*
 * Drives the controller over USB: control requests reach the MAC and PHY registers, an interrupt
 * endpoint reports link changes, and two bulk endpoints carry frames. init() must succeed before
 * frames can move; it claims the device, creates the endpoints, installs their handlers and then
 * programs the MAC. The bulk handlers only wake the adapter, which then calls back to fetch frames
 * or collect sent packets. Frames are copied between packets and USB transfers in both directions,
 * so a packet never belongs to the USB layer. shutDown() undoes all this and may be called
 * repeatedly.
 */
#include "krnl0lib/othernics/ax88179/ax88179nic.h"

#include "cpl/errorreport.h"
#include "hw/clocks.h"
#include "krnl0lib/devices/xhci/xhcicontroller.h"
#include "krnl0lib/othernics/ax88179/asixusb1000nicadapter.h"
#include "krnl0lib/othernics/ax88179/ax88179regs.h"
#include "qxerror.h"

#include <cstring>

namespace QXC {

using namespace ax88179;

namespace {
constexpr const char* kSource = "src/krnl0lib/othernics/ax88179/ax88179nic";
constexpr QXError kNoLink = QXERROR_NOT_READY;

// Low byte first, whatever the host's byte order: 0x1234 is stored as 0x34, 0x12.
void store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
}  // namespace

// Links packets through their own backlogLink, so a packet can be in only one such list at a time.
// No reference is taken here; the list simply holds the one it was given.
void Ax88179PacketList::append(Packet* p) {
  p->backlogLink = nullptr;
  if (tail != nullptr)
    tail->backlogLink = p;
  else
    head = p;
  tail = p;
  ++count;
}

Packet* Ax88179PacketList::pop() {
  Packet* p = head;
  if (p == nullptr) return nullptr;
  head = p->backlogLink;
  // Without this, the next append() would link its packet behind the one just removed and head
  // would stay null.
  if (head == nullptr) tail = nullptr;
  p->backlogLink = nullptr;
  --count;
  return p;
}

// Does nothing more if shutDown() has already run, since that leaves xhciDevice null.
Ax88179Nic::~Ax88179Nic() { shutDown(); }

// The path of every register access. Once the XHCI device is gone it fails with
// QXERROR_DEVICE_GONE instead of using a null pointer.
int32_t Ax88179Nic::_control(int32_t type, int32_t request, int32_t value, int32_t index, void* data,
                             int32_t length) {
  const int32_t setup[4] = {type, request, value, index};
  const int32_t code = xhciDevice ? xhciDevice->controlRequest(setup, data, length, nullptr) : QXERROR_DEVICE_GONE;
  if (code != 0) return _reportError(code, "Control request failed", kSource, __LINE__);
  return 0;
}

// The register number travels as the request's value and the byte count as its index, so the
// length is passed twice.
int32_t Ax88179Nic::writeMacRegister(int32_t reg, const void* data, int32_t length) {
  return _control(kRequestTypeWrite, kRequestMacRegister, reg, length, const_cast<void*>(data), length);
}

int32_t Ax88179Nic::readMacRegister(int32_t reg, void* data, int32_t length) {
  return _control(kRequestTypeRead, kRequestMacRegister, reg, length, data, length);
}

// Here the PHY's address is the value and the register is the index. The reply comes low byte
// first: 0x34, 0x12 reads as 0x1234. The buffer starts as zeros, so *value is written even when
// the request fails; callers must check the code.
int32_t Ax88179Nic::readPhyRegister(int32_t reg, uint16_t* value) {
  uint8_t bytes[2] = {};
  const int32_t code = _control(kRequestTypeRead, kRequestPhyRegister, kPhyAddress, reg, bytes, 2);
  *value = uint16_t(bytes[0] | bytes[1] << 8);
  return code;
}

// Leaves whatever it has built in place on failure; shutDown() copes with endpoints that were
// never created. The sizes are set first because the endpoints and the medium mode depend on the
// jumbo choice.
int32_t Ax88179Nic::init(uint8_t* macOut) {
  jumbo = options->flags[NetAdapterConfig::kJumboFrames];
  bufferSize = jumbo != 0 ? kBufferSizeJumbo : kBufferSize;
  maxFrameSize = jumbo != 0 ? kMaxFrameSizeJumbo : kMaxFrameSize;

  // The USB device is the XHCI layer's user of the node (the network claim
  // of the opening handle is another one): taken here, it keeps every other
  // USB user off the device, and the XHCI device gives it back when it goes.
  if (deviceNode->claim(true, 0))
    return _reportError(QXERROR_ALREADY_IN_USE, "Failed to create XHCI device", kSource, __LINE__);
  xhciDevice = _Ptr<XhciDevice>(new XhciDevice(static_cast<XhciUsbNode*>(deviceNode)));
  int32_t code = xhciDevice->init();
  if (code != 0) return _reportError(code, "Failed to create XHCI device", kSource, __LINE__);

  code = xhciDevice->createEndPoint(&eventEndpoint, kEventEndpoint, kEventPacketSize, kEndpointPackets, true);
  if (code != 0) return _reportError(code, "Failed to open event endpoint", kSource, __LINE__);
  code = xhciDevice->createEndPoint(&receiveEndpoint, kReceiveEndpoint,
                                    jumbo != 0 ? kReceivePacketSizeJumbo : kReceivePacketSize, kEndpointPackets, true);
  if (code != 0) return code;
  code = xhciDevice->createEndPoint(&transmitEndpoint, kTransmitEndpoint,
                                    jumbo != 0 ? kTransmitPacketSizeJumbo : kTransmitPacketSize, kEndpointPackets,
                                    true);
  if (code != 0) return code;

  // The handlers are installed before initMac() starts the receiver, so no early completion or
  // link report goes unheard. The event handler consumes the data it is given, while the receive
  // handler ignores its arguments and the data is fetched later by receive().
  eventEndpoint->setHandler(_Delegate<void(void*, void*, int32_t)>(
                                [this](void* c, void* d, int32_t n) { onInterruptData(c, d, n); }),
                            true);
  receiveEndpoint->setHandler(_Delegate<void(void*, void*, int32_t)>(
                                  [this](void* c, void* d, int32_t n) { onReceiveComplete(c, d, n); }),
                              false);
  transmitEndpoint->transmittedHandler =
      _Delegate<void(XhciPacket*, int32_t)>([this](XhciPacket* p, int32_t r) { onTransmitComplete(p, r); });

  code = initMac();
  if (code != 0) return _reportError(code, "Failed to init MAC", kSource, __LINE__);

  if (options->flags[NetAdapterConfig::kWaitForLink] != 0) {
    // linkUp is changed only by onInterruptData(), so this waits for a link report and ends early
    // when one arrives. At most kLinkPolls sleeps are made.
    for (int32_t i = 0; i < kLinkPolls && linkUp == 0; ++i) _sleep(kLinkPollStep);
  }
  // Independent of the wait above: with only this option set, a link that has not been reported
  // yet fails the open at once.
  if (linkUp == 0 && options->flags[NetAdapterConfig::kRequireLink] != 0)
    return _reportError(kNoLink, "Failed to init link - cable connected?", kSource, __LINE__);
  std::memcpy(macOut, macAddress, 6);
  return 0;
}

// Brings the chip up in order: PHY power, then clocks, each with its settling time, and only then
// the registers that depend on them. The first request that fails ends the sequence.
int32_t Ax88179Nic::initMac() {
  uint8_t word[2];
  int32_t code;
  store16(word, kPhyPowerReset);
  if ((code = writeMacRegister(kRegPhyPower, word, 2)) != 0) return code;
  store16(word, kPhyPowerOn);
  if ((code = writeMacRegister(kRegPhyPower, word, 2)) != 0) return code;
  _delay(kPhyResetWait);
  const uint8_t clocks = kClocksOn;
  if ((code = writeMacRegister(kRegClockSelect, &clocks, 1)) != 0) return code;
  _delay(kClockWait);
  if ((code = readMacRegister(kRegNodeId, macAddress, 6)) != 0)
    return _reportError(code, "Failed to get MAC address", kSource, __LINE__);
  // A starting value; updateLink() replaces it once the link speed and the USB speed are known.
  if ((code = writeMacRegister(kRegRxBulkSetting, kBulkSuperSpeed, kBulkSettingBytes)) != 0) return code;
  const uint8_t pauseHigh = kPauseHighValue, pauseLow = kPauseLowValue, checksum = kChecksumOn;
  if ((code = writeMacRegister(kRegPauseHigh, &pauseHigh, 1)) != 0) return code;
  if ((code = writeMacRegister(kRegPauseLow, &pauseLow, 1)) != 0) return code;
  if ((code = writeMacRegister(kRegRxChecksum, &checksum, 1)) != 0) return code;
  if ((code = writeMacRegister(kRegTxChecksum, &checksum, 1)) != 0) return code;
  const bool promiscuous = options->flags[NetAdapterConfig::kPromiscuous] != 0;
  store16(word, uint16_t(kRxControlStart | (promiscuous ? kRxControlPromiscuous : 0)));
  if ((code = writeMacRegister(kRegRxControl, word, 2)) != 0) return code;
  const uint8_t monitor = kMonitorModeValue;
  if ((code = writeMacRegister(kRegMonitorMode, &monitor, 1)) != 0) return code;
  // Without a cable this returns 0, so a missing link does not fail the bring-up.
  return updateLink();
}

// Matches the bulk-in setting and the medium mode to the PHY's link speed and the USB speed. A
// gigabit link on high-speed USB gets kBulkHighSpeed1G, a 100M link on SuperSpeed gets
// kBulkHighSpeed100M, and a 10M link gets kBulkFullSpeed on any bus. Without a link both registers
// keep their contents.
int32_t Ax88179Nic::updateLink() {
  uint8_t usb = 0;
  int32_t code = readMacRegister(kRegLinkStatus, &usb, 1);
  if (code != 0) return code;
  uint16_t status = 0;
  if ((code = readPhyRegister(kPhyRegStatus, &status)) != 0) return code;
  if ((status & kPhyLink) == 0) return 0;
  uint16_t mode;
  const uint8_t* bulk;
  if ((status & kPhy1G) != 0) {
    mode = jumbo != 0 ? kMedium1GJumbo : kMedium1G;
    bulk = (usb & kLinkStatusSuperSpeed) != 0 ? kBulkSuperSpeed
           : (usb & kLinkStatusHighSpeed) != 0 ? kBulkHighSpeed1G
                                               : kBulkFullSpeed;
  } else if ((status & kPhy100M) != 0) {
    mode = kMedium100M;
    bulk = (usb & (kLinkStatusHighSpeed | kLinkStatusSuperSpeed)) != 0 ? kBulkHighSpeed100M : kBulkFullSpeed;
  } else {
    mode = kMedium10M;
    bulk = kBulkFullSpeed;
  }
  if ((code = writeMacRegister(kRegRxBulkSetting, bulk, kBulkSettingBytes)) != 0) return code;
  if ((status & kPhyFullDuplex) != 0) mode |= kMediumFullDuplex;
  uint8_t word[2];
  store16(word, mode);
  return writeMacRegister(kRegMediumMode, word, 2);
}

void Ax88179Nic::onInterruptData(void*, void* data, int32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A report too short to carry the link byte changes nothing.
  if (length > kLinkReportByte) {
    const uint8_t link = bytes[kLinkReportByte] & 1;
    // Reports that repeat the known state are ignored, so the register requests and the adapter's
    // link event happen only on a change.
    if (link != linkUp) {
      // Runs before linkUp changes, so that the MAC has been set up by the time isLinkUp() answers
      // true.
      updateLink();
      linkUp = link;
      adapter->_traceLinkSpeed();
      adapter->triggerLink();
    }
  }
  // The handler owns the data it was given, so it is released on every path, short reports
  // included.
  XhciEndPoint::releasePacket(data);
}

void Ax88179Nic::onReceiveComplete(void*, void*, int32_t) { adapter->triggerReceive(); }

void Ax88179Nic::onTransmitComplete(XhciPacket*, int32_t) { adapter->triggerSend(); }

// The cursor is reset together with the transfer, because its position means nothing in another
// one.
void Ax88179Nic::_giveBackTransfer() {
  if (currentTransfer != nullptr) XhciEndPoint::releasePacket(currentTransfer);
  currentTransfer = nullptr;
  transferLength = 0;
  cursor = Ax88179RxCursor();
}

// Hands out one frame per call and keeps the transfer and cursor between calls, as a transfer can
// hold several frames. With three frames of which the second is rejected, the first call returns
// frame one; the second call counts the rejected one, returns frame three and gives the transfer
// back.
bool Ax88179Nic::receive(Packet** out) {
  *out = nullptr;
  // Without a posted packet nothing is taken from the endpoint, so frames stay there until a
  // buffer comes. This check also guarantees that the pop() below finds a packet, since the loop
  // pops only once before returning.
  if (receiveList.head == nullptr || !receiveEndpoint) return false;
  // Rejected frames and unusable transfers are passed over here: handing
  // back "nothing" for them would end the adapter's receive pass and leave
  // the frames behind them waiting for the next completion.
  for (;;) {
    if (currentTransfer == nullptr) {
      void* data = nullptr;
      int32_t length = 0;
      if (receiveEndpoint->receive(&data, &length) != 0) return false;
      currentTransfer = static_cast<uint8_t*>(data);
      transferLength = uint32_t(length);
      cursor = Ax88179RxCursor();
    }
    uint32_t offset = 0, frameLength = 0;
    bool last = true;
    const Ax88179RxFrame frame =
        _ax88179TakeFrame(currentTransfer, transferLength, bufferSize, &cursor, &offset, &frameLength, &last);
    if (frame == Ax88179RxFrame::kGood) {
      Packet* p = receiveList.pop();
      p->length = frameLength;
      std::memcpy(p->data, currentTransfer + offset, frameLength);
      // Must follow the copy, because the frame lies inside the transfer being released.
      if (last) _giveBackTransfer();
      *out = p;
      return true;
    }
    // Relaxed order is enough for a plain counter that guards no other data.
    if (frame == Ax88179RxFrame::kRejected) __atomic_add_fetch(&rejectedFrames, 1, __ATOMIC_RELAXED);
    if (frame == Ax88179RxFrame::kUnusable || last) _giveBackTransfer();
  }
}

// On false the packet still belongs to the caller: there was no endpoint, no free transfer, or the
// frame was too long. On true it is in transmitList and comes back through takeSentPacket().
bool Ax88179Nic::send(Packet* packet) {
  void* data = nullptr;
  if (!transmitEndpoint || transmitEndpoint->requestPacket(&data) != 0) return false;
  const uint32_t length = packet->length;
  // The transfer holds the header and the frame.
  if (length > maxFrameSize || length + kTxHeaderBytes > uint32_t(transmitEndpoint->packetSize)) {
    XhciEndPoint::releasePacket(data);
    _reportError(QXERROR_BAD_VALUE, "Frame longer than the transmit transfer", kSource, __LINE__);
    return false;
  }
  auto* bytes = static_cast<uint8_t*>(data);
  // Header bytes beyond the length word stay zero; transfers are reused, so old contents must not
  // remain there.
  std::memset(bytes, 0, kTxHeaderBytes);
  const uint32_t word0 = length & kTxLengthMask;
  std::memcpy(bytes, &word0, 4);
  std::memcpy(bytes + kTxHeaderBytes, packet->data, length);
  // Appended before the transfer starts, so that a completion arriving at once already finds the
  // packet in the list.
  transmitList.append(packet);
  // A transfer the endpoint refused goes back to its pool; the frame counts
  // as sent (lost) and its packet comes back through the transmit list.
  if (transmitEndpoint->transmit(data, int32_t(length + kTxHeaderBytes)) != 0) XhciEndPoint::releasePacket(data);
  return true;
}

// Stops the receiver first, then turns off clocks and PHY power, while control requests are still
// possible. The results are not checked, so the teardown runs to its end even if the device no
// longer answers.
void Ax88179Nic::shutDown() {
  if (!xhciDevice) return;
  uint8_t word[2];
  store16(word, kRxControlStop);
  writeMacRegister(kRegRxControl, word, 2);
  const uint8_t clocks = kClocksOff;
  writeMacRegister(kRegClockSelect, &clocks, 1);
  store16(word, kPhyPowerOff);
  writeMacRegister(kRegPhyPower, word, 2);
  _delay(kStopWait);
  // A half-read transfer has to go back while its endpoint still exists.
  if (currentTransfer != nullptr) _giveBackTransfer();
  // The handlers capture this object, so they are emptied before the endpoints are dropped. The
  // device goes last because the endpoints were created from it, and its null pointer marks the
  // shutdown as done.
  if (eventEndpoint) eventEndpoint->setHandler(_Delegate<void(void*, void*, int32_t)>(), false);
  if (receiveEndpoint) receiveEndpoint->setHandler(_Delegate<void(void*, void*, int32_t)>(), false);
  if (transmitEndpoint) transmitEndpoint->transmittedHandler = _Delegate<void(XhciPacket*, int32_t)>();
  transmitEndpoint.reset();
  receiveEndpoint.reset();
  eventEndpoint.reset();
  xhciDevice.reset();
}

}  // namespace QXC
