/*
 * Emulates a USB network adapter between a USB host and a port on a virtual switch. Vendor control
 * requests read and write a byte-addressed register array, and those bytes decide whether the link
 * is up and which frames pass. A bulk OUT transfer loses its header and goes to the switch; a
 * frame from the switch passes the filter, waits in a queue and leaves in an aggregated bulk IN
 * transfer. Both directions share this state under lock_, and kick() and the switch's transmit are
 * called after the lock is released.
 */
#include "ax88179_model.h"

#include "../little_endian.h"

#include <algorithm>
#include <cstring>

namespace devices::ax88179 {

namespace {
constexpr size_t kReportBytes = 8;
constexpr uint32_t kLengthMask = 0x1FFF;      // receive header bits 16-28
constexpr uint32_t kTxLengthMask = 0x1FFFF;   // transmit header word 0
constexpr size_t kTxHeaderBytes = 8;
constexpr size_t kCrcBytes = 4;
// The chip keeps a transfer below its 16 KiB receive buffer.
constexpr size_t kMaxTransfer = 0x4000;

// Puts a zero after each character, which makes ASCII text UTF-16LE. The length byte is filled in
// last: "AX88179" gives 2 + 7 * 2 = 16. It is one byte, so the text must stay within 126
// characters.
std::vector<uint8_t> stringDescriptor(const char* text) {
  std::vector<uint8_t> d{0, usb::kDescriptorString};
  for (const char* c = text; *c != 0; ++c) {
    d.push_back(uint8_t(*c));
    d.push_back(0);
  }
  d[0] = uint8_t(d.size());
  return d;
}

// Rounds up to a multiple of 8: 64 stays 64, 65 becomes 72.
size_t padded(size_t n) { return (n + 7) & ~size_t(7); }
}  // namespace

std::vector<uint8_t> Ax88179Model::deviceDescriptor() {
  return {18, usb::kDescriptorDevice, 0x00, 0x03,  // bcdUSB 3.00
          0xFF, 0xFF, 0x00,                        // vendor specific
          9,                                       // bMaxPacketSize0: 2^9 at SuperSpeed
          uint8_t(kVendorId), uint8_t(kVendorId >> 8), uint8_t(kProductId), uint8_t(kProductId >> 8),
          0x00, 0x01,  // bcdDevice
          1, 2, 3,     // strings
          1};          // bNumConfigurations
}

std::vector<uint8_t> Ax88179Model::configurationDescriptor() {
  std::vector<uint8_t> c = {
      9, usb::kDescriptorConfiguration, 0, 0, 1, 1, 0, 0xA0, 62,  // wTotalLength set below
      9, usb::kDescriptorInterface, 0, 0, 3, 0xFF, 0xFF, 0x00, 0,
      7, usb::kDescriptorEndpoint, kInterruptIn, 0x03, kReportBytes, 0, 11,
      6, 0x30, 0, 0, kReportBytes, 0,  // SuperSpeed companion
      7, usb::kDescriptorEndpoint, kBulkIn, 0x02, uint8_t(kBulkPacket), uint8_t(kBulkPacket >> 8), 0,
      6, 0x30, 3, 0, 0, 0,
      7, usb::kDescriptorEndpoint, kBulkOut, 0x02, uint8_t(kBulkPacket), uint8_t(kBulkPacket >> 8), 0,
      6, 0x30, 3, 0, 0, 0};
  // The total covers the descriptors that follow too, here 57 bytes, so it is taken from the
  // finished vector.
  c[2] = uint8_t(c.size());
  c[3] = uint8_t(c.size() >> 8);
  return c;
}

Ax88179Model::Ax88179Model(net::Switch* wire, const uint8_t (&mac)[6])
    : DescribedUsbDevice(usb::kSpeedSuper, deviceDescriptor(), {configurationDescriptor()},
                         {{4, usb::kDescriptorString, 0x09, 0x04}, stringDescriptor("ASIX Elec. Corp."),
                          stringDescriptor("AX88179"), stringDescriptor("0000000001")}),
      wire_(wire) {
  // The node id must be in place before attach(), after which frames can arrive and be compared
  // with it.
  std::memcpy(&registers_[kRegNodeId], mac, 6);
  registers_[kRegLinkStatus] = 0x04;
  if (wire_ != nullptr) port_ = wire_->attach(this);
}

Ax88179Model::~Ax88179Model() {
  if (wire_ != nullptr) wire_->detach(port_);
}

// Callers hold lock_. The registers start at zero, so the link stays down until the host sets the
// PHY power bit.
bool Ax88179Model::linkUp() const { return cable_ && (reg16(kRegPhyPower) & kPhyPowerOn) != 0; }

void Ax88179Model::setCable(bool plugged) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    cable_ = plugged;
    // Compared with the last state the host was told: a cable pulled and put back before the host
    // polls leaves no report due.
    linkReportDue_ = linkUp() != reportedLink_;
  }
  kick();
}

void Ax88179Model::holdReceive(bool hold) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    holding_ = hold;
  }
  if (!hold) kick();
}

void Ax88179Model::flagNextFrame(uint32_t flags) {
  std::lock_guard<std::mutex> hold(lock_);
  // deliver() gives these flags to the next frame it queues and then clears them; frames already
  // queued keep their own.
  nextFlags_ = flags;
}

std::vector<uint8_t> Ax88179Model::macRegister(uint8_t reg, size_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  // Cut at the end of the 256-byte array: register 0xFE with length 6 yields 2 bytes.
  length = std::min(length, sizeof registers_ - reg);
  return std::vector<uint8_t>(registers_ + reg, registers_ + reg + length);
}

UsbResult Ax88179Model::control(const UsbSetup& setup, std::vector<uint8_t>& data) {
  const UsbResult result = DescribedUsbDevice::control(setup, data);
  // A register write that changed the link: the report goes out once the
  // request has left the device's lock.
  bool due;
  {
    std::lock_guard<std::mutex> hold(lock_);
    due = kickDue_;
    kickDue_ = false;
  }
  if (due) kick();
  return result;
}

UsbResult Ax88179Model::otherRequest(const UsbSetup& setup, std::vector<uint8_t>& data) {
  const bool in = (setup.requestType & 0x80) != 0;
  if ((setup.requestType & 0x60) != 0x40) return UsbResult::Stall;
  if (setup.request == kRequestMac) {
    const size_t reg = setup.value, count = setup.index;
    // The range may end exactly at 256: register 0xFE takes a count of 2 and stalls on 3.
    if (count == 0 || reg + count > sizeof registers_ || count > setup.length) return UsbResult::Stall;
    if (in) {
      data.assign(registers_ + reg, registers_ + reg + count);
      return UsbResult::Ok;
    }
    if (data.size() < count) return UsbResult::Stall;
    std::memcpy(registers_ + reg, data.data(), count);
    // A register write can switch PHY power, and with it the link. control() sees kickDue_ and
    // does the kick.
    if (linkUp() != reportedLink_) {
      linkReportDue_ = true;
      kickDue_ = true;
    }
    return UsbResult::Ok;
  }
  if (setup.request == kRequestPhy && in) {
    if (setup.value != kPhyAddress || setup.length < 2) return UsbResult::Stall;
    uint16_t value = 0;
    if (setup.index == kPhyStatus && linkUp()) value = kPhyLink | kPhy1G | kPhyFullDuplex;
    data = {uint8_t(value), uint8_t(value >> 8)};
    return UsbResult::Ok;
  }
  return UsbResult::Stall;
}

UsbResult Ax88179Model::bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> frame;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (endpoint != kBulkOut || stallsNow(endpoint)) return UsbResult::Stall;
    const uint32_t length = data.size() >= kTxHeaderBytes ? load32(data.data()) & kTxLengthMask : 0;
    // A transfer that is too short, or comes while the link is down, counts as dropped but still
    // completes with Ok. A length of 60 needs at least 68 bytes.
    if (length == 0 || kTxHeaderBytes + length > data.size() || !linkUp()) {
      ++framesDropped_;
      return UsbResult::Ok;
    }
    // Copied out so that transmit() runs without lock_, which deliver() takes.
    frame.assign(data.begin() + kTxHeaderBytes, data.begin() + long(kTxHeaderBytes + length));
  }
  ++framesSent_;
  if (wire_ != nullptr) wire_->transmit(port_, frame.data(), uint32_t(frame.size()));
  return UsbResult::Ok;
}

UsbResult Ax88179Model::bulkIn(uint8_t endpoint, size_t maxLength, std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> hold(lock_);
  if (stallsNow(endpoint)) return UsbResult::Stall;
  if (endpoint == kInterruptIn) {
    if (!linkReportDue_ || maxLength < kReportBytes) return UsbResult::Nak;
    // Reports the link as it is now, not as it was when the report fell due, and remembers it for
    // later comparisons.
    reportedLink_ = linkUp();
    linkReportDue_ = false;
    data.assign(kReportBytes, 0);
    data[0] = 0xA1;
    data[2] = reportedLink_ ? 1 : 0;
    return UsbResult::Ok;
  }
  if (endpoint != kBulkIn || toHost_.empty() || holding_) return UsbResult::Nak;
  // As many waiting frames as fit, each padded to 8 bytes, then the header
  // table (an odd number of words) and the trailer.
  // Byte 3 of the bulk-in setting caps a transfer in KiB.
  const size_t setting = size_t(registers_[kRegRxBulkSetting + 3]) * 1024;
  const size_t limit = std::min({maxLength, kMaxTransfer, setting != 0 ? setting : kMaxTransfer});
  size_t frameBytes = 0, count = 0;
  for (const Queued& q : toHost_) {
    const size_t next = frameBytes + padded(q.frame.size() + kCrcBytes);
    // The odd header count plus the trailer keeps the transfer a multiple of 8. Two 60-byte frames
    // take 2 * 64 + 3 * 4 + 4 = 144 bytes. Stopping at the first frame that does not fit keeps the
    // order.
    if (next + 4 * ((count + 1) | 1) + 4 > limit) break;
    frameBytes = next;
    ++count;
  }
  if (count == 0) {
    // A frame that no transfer of this size holds is lost, as on the chip.
    toHost_.pop_front();
    ++framesDropped_;
    return UsbResult::Nak;
  }
  const size_t headers = count | 1;
  // The zero fill supplies the padding, the four CRC bytes and the spare header word of an even
  // count.
  data.assign(frameBytes + 4 * headers + 4, 0);
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    const Queued& q = toHost_.front();
    std::memcpy(&data[offset], q.frame.data(), q.frame.size());
    const uint32_t headerLength = uint32_t(q.frame.size() + kCrcBytes);
    store32(&data[frameBytes + 4 * i], q.flags | (headerLength & kLengthMask) << 16);
    offset += padded(headerLength);
    toHost_.pop_front();
  }
  // Count in the low half, offset of the header table in the high half: two 60-byte frames give
  // 0x00800002.
  store32(&data[data.size() - 4], uint32_t(count) | uint32_t(frameBytes) << 16);
  ++transfersIn_;
  return UsbResult::Ok;
}

bool Ax88179Model::accepts(const uint8_t* frame, uint32_t length) const {
  const uint16_t rx = reg16(kRegRxControl);
  if ((rx & kRxStart) == 0 || (reg16(kRegMedium) & kMediumReceive) == 0 || !linkUp() || length < 14) return false;
  if ((rx & kRxPromiscuous) != 0) return true;
  static const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Tested before the multicast bit, which a broadcast address also has set.
  if (std::memcmp(frame, broadcast, 6) == 0) return (rx & kRxBroadcast) != 0;
  if ((frame[0] & 1) != 0) return (rx & kRxAllMulticast) != 0;
  return std::memcmp(frame, &registers_[kRegNodeId], 6) == 0;
}

void Ax88179Model::deliver(const uint8_t* frame, uint32_t length) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!accepts(frame, length)) return;
    // The length plus CRC must fit the 13-bit header field, so 8187 bytes is the longest frame
    // taken.
    if (toHost_.size() >= kMaxQueuedFrames || length > kLengthMask - kCrcBytes) {
      ++framesDropped_;
      return;
    }
    toHost_.push_back({std::vector<uint8_t>(frame, frame + length), nextFlags_});
    nextFlags_ = 0;
    ++framesReceived_;
  }
  kick();
}

}  // namespace devices::ax88179
