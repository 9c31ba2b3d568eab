/*
 * Plays a USB3 Vision camera towards the host's controller. The constructor builds the USB
 * descriptors and fills memory_, a flat byte array that holds the bootstrap registers, the
 * manifest and the description file. A host command enters through bulkOut, is carried out on
 * memory_ by _command, and its acknowledge waits in a queue until bulkIn hands it out. sendBlocks
 * and sendEvent fill the stream and event queues the same way, but only while the host has set the
 * enable bits in memory_. The queues are touched under lock_, and kick() follows once the lock is
 * free.
 */
#include "cameras/u3v/u3v_camera.h"

#include "machine/device_access.h"

#include <algorithm>
#include <cstring>

namespace cameras {

using namespace u3v;
using devices::UsbResult;

namespace {

// The camera's lock, held with the calling CPU's interrupts held back: a
// task of that CPU that cut in could reach the camera through the
// controller and wait for ever on the lock this thread holds.
class Hold {
 public:
  explicit Hold(std::mutex& lock) : lock_(lock) {}

 private:
  // Members are built in declaration order and destroyed in reverse, so the interrupts are held
  // back before the mutex is taken and until after it is released. Swapping these two lines would
  // open the gap the class exists to close.
  machine::detail::DeviceAccess access_;
  std::lock_guard<std::mutex> lock_;
};

// GenCP bootstrap registers (ABRM) the model fills.
constexpr uint64_t kManufacturer = 0x004, kModel = 0x044, kFamily = 0x084, kDeviceVersion = 0x0C4,
                   kSerial = 0x144, kUserName = 0x184, kDeviceCapability = 0x1C4, kResponseTime = 0x1CC,
                   kManifestAddress = 0x1D0, kSbrmAddress = 0x1D8;
constexpr uint64_t kCapabilityUserName = 0x1, kCapabilitySbrm = 0x200;

// put32 stores the low byte first, so 0x43563355 goes out as 55 33 56 43, the text U3VC.
constexpr uint32_t kControlPrefix = 0x43563355, kEventPrefix = 0x45563355, kLeaderPrefix = 0x4C563355,
                   kTrailerPrefix = 0x54563355;
// An acknowledge id is its command id plus one; _command relies on this when it answers a command
// it does not know.
constexpr uint16_t kReadMem = 0x0800, kReadMemAck = 0x0801, kWriteMem = 0x0802, kWriteMemAck = 0x0803,
                   kEventCommand = 0x0C00;
// These are positions in the list that strings() returns, so the two must change together.
constexpr uint8_t kStringGuid = 4, kStringVendor = 1, kStringModel = 2, kStringVersion = 5, kStringSerial = 3,
                  kStringUser = 6;

// The put helpers overwrite bytes in little-endian order and do not grow the vector; it must
// already reach past the last byte written.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = uint8_t(x), v[at + 1] = uint8_t(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
void put64(std::vector<uint8_t>& v, size_t at, uint64_t x) {
  for (int i = 0; i < 8; ++i) v[at + i] = uint8_t(x >> (8 * i));
}
uint16_t get16(const std::vector<uint8_t>& v, size_t at) { return uint16_t(v[at] | v[at + 1] << 8); }
// Each byte is widened before its shift, because a plain uint8_t promotes to int and a top byte of
// 0x80 or more would run into the sign bit at << 24.
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// Widens each char to a two-byte unit with a zero high byte, which is right for ASCII text. The
// length goes in last and counts the two header bytes: "bench" gives 2 + 5 * 2 = 12. One length
// byte leaves room for 126 characters.
std::vector<uint8_t> stringDescriptor(const std::string& text) {
  std::vector<uint8_t> d{0, devices::usb::kDescriptorString};
  for (char c : text) {
    d.push_back(uint8_t(c));
    d.push_back(0);
  }
  d[0] = uint8_t(d.size());
  return d;
}

// A 7-byte bulk endpoint descriptor followed by its 6-byte companion, 13 bytes in all. The packet
// size 1024 is split low byte first into 0x00, 0x04.
std::vector<uint8_t> endpoint(uint8_t address) {
  return {7, devices::usb::kDescriptorEndpoint, address, 0x02, uint8_t(kBulkPacket), uint8_t(kBulkPacket >> 8), 0,
          6, 0x30, 0, 0, 0, 0};  // SuperSpeed companion: no bursts
}

// Entry 0 is the language list (0x0409, US English), and the rest follow the kString indices:
// vendor 1, model 2, serial 3, guid 4, version 5, user name 6.
std::vector<std::vector<uint8_t>> strings(const U3vCameraConfig& c) {
  return {{4, devices::usb::kDescriptorString, 0x09, 0x04}, stringDescriptor(c.vendor), stringDescriptor(c.model),
          stringDescriptor(c.serial), stringDescriptor(c.guid), stringDescriptor(c.version),
          stringDescriptor(c.userName)};
}

}  // namespace

// Static, like configurationDescriptor, because the constructor calls it for the base class before
// any member of the camera exists.
std::vector<uint8_t> U3vCamera::deviceDescriptor() {
  return {18, devices::usb::kDescriptorDevice, 0x00, 0x03,  // bcdUSB 3.00
          0xEF, 0x02, 0x01,                                 // interface association descriptors
          9,                                                // 512-byte control packets
          0x09, 0x12, 0x72, 0x5E,                           // 1209:5E72
          0x00, 0x01, kStringVendor, kStringModel, kStringSerial, 1};
}

// Interfaces are control, then event if wanted, then stream. Each interface descriptor must be
// followed directly by its own endpoints, so the order of the inserts is part of the format.
std::vector<uint8_t> U3vCamera::configurationDescriptor(bool withEvents) {
  const uint8_t interfaces = withEvents ? 3 : 2;
  std::vector<uint8_t> c = {9, devices::usb::kDescriptorConfiguration, 0, 0, interfaces, 1, 0, 0x80, 112,
                            // the USB3 Vision function
                            8, 11, 0, interfaces, 0xEF, 0x05, 0x00, 0,
                            // control interface with the device-info descriptor
                            9, devices::usb::kDescriptorInterface, 0, 0, 2, 0xEF, 0x05, 0x00, 0,
                            20, 0x24, 1, 0, 0, 1, 0, 0, 0, 1, 0,  // GenCP 1.0, USB3 Vision 1.0
                            kStringGuid, kStringVendor, kStringModel, 0, kStringVersion, 0, kStringSerial,
                            kStringUser, 0x0F};
  for (uint8_t a : {kControlIn, kControlOut}) {
    const auto e = endpoint(a);
    c.insert(c.end(), e.begin(), e.end());
  }
  // The stream interface takes whatever number is left: 2 when the event interface has used 1,
  // otherwise 1. Interface numbers thus stay without a gap.
  uint8_t number = 1;
  if (withEvents) {
    const std::vector<uint8_t> i = {9, devices::usb::kDescriptorInterface, number++, 0, 1, 0xEF, 0x05, 0x01, 0};
    c.insert(c.end(), i.begin(), i.end());
    const auto e = endpoint(kEventIn);
    c.insert(c.end(), e.begin(), e.end());
  }
  const std::vector<uint8_t> s = {9, devices::usb::kDescriptorInterface, number, 0, 1, 0xEF, 0x05, 0x02, 0};
  c.insert(c.end(), s.begin(), s.end());
  const auto e = endpoint(kStreamIn);
  c.insert(c.end(), e.begin(), e.end());
  // The total length can be filled in only now: 46 fixed bytes, 26 for the control endpoints, 22
  // for the stream and 22 more with events, so 116 or 94.
  put16(c, 2, uint16_t(c.size()));
  return c;
}

// The base class is initialised before the members, so config is still whole when the descriptors
// are made from it. After the move only config_ may be read.
U3vCamera::U3vCamera(U3vCameraConfig config)
    : DescribedUsbDevice(devices::usb::kSpeedSuper, deviceDescriptor(), {configurationDescriptor(config.events)},
                         strings(config)),
      config_(std::move(config)),
      memory_(kMemorySize) {
  const std::string xml = u3vCameraDescription(config_);
  description_.assign(xml.begin(), xml.end());
  _writeText(kManufacturer, config_.vendor);
  _writeText(kModel, config_.model);
  _writeText(kFamily, "Orvane");
  _writeText(kDeviceVersion, config_.version);
  _writeText(kSerial, config_.serial);
  _writeText(kUserName, config_.userName);
  _write64(kDeviceCapability, kCapabilitySbrm | kCapabilityUserName);
  write32(kResponseTime, config_.maxResponseMs);
  _write64(kManifestAddress, kManifest);
  _write64(kSbrmAddress, kSbrm);
  // SBRM: version 1.0, SIRM and (with events) EIRM present, one stream.
  write32(kSbrm + 0x00, 0x00010000);
  _write64(kSbrm + 0x04, config_.events ? 3 : 1);
  write32(kSbrm + 0x14, config_.maxCommandTransfer);
  write32(kSbrm + 0x18, config_.maxAckTransfer);
  write32(kSbrm + 0x1C, 1);
  _write64(kSbrm + 0x20, kSirm);
  write32(kSbrm + 0x28, kSirmLength);
  // Without events the map's address and length read as zero, in step with the capability bits
  // above.
  _write64(kSbrm + 0x2C, config_.events ? kEirm : 0);
  write32(kSbrm + 0x34, config_.events ? kEirmLength : 0);
  // SIRM: alignment, required sizes.
  write32(kSirm + 0x00, config_.alignmentShift << 24);
  write32(kSirm + 0x10, config_.requiredLeader);
  write32(kSirm + 0x14, config_.requiredTrailer);
  write32(kEirm + 0x04, config_.maxEventTransfer);
  // One uncompressed description, schema 1.1, file version 1.0.0.
  _write64(kManifest, 1);
  // The single manifest entry is 64 bytes and sits after the 8-byte entry count, hence kManifest +
  // 8. It gives the host the address and exact size of the description.
  std::vector<uint8_t> entry(64);
  put16(entry, 0, 0);
  entry[2] = 0, entry[3] = 1;
  put16(entry, 4, 0);  // uncompressed XML
  entry[6] = 1, entry[7] = 1;
  put64(entry, 8, kDescriptionFile);
  put64(entry, 16, description_.size());
  std::copy(entry.begin(), entry.end(), memory_.begin() + long(kManifest + 8));
  // The description must fit between kDescriptionFile and the end of memory_: 0x40000 - 0x10000 =
  // 196608 bytes.
  std::copy(description_.begin(), description_.end(), memory_.begin() + long(kDescriptionFile));
  write32(kSensorWidth, config_.sensorWidth);
  write32(kSensorHeight, config_.sensorHeight);
  write32(kPixelFormat, kMono8);
  write32(kAcquisitionMode, kContinuous);
  write32(kWidth, config_.width);
  write32(kHeight, config_.height);
  const uint64_t payload = uint64_t(config_.width) * config_.height;
  write32(kPayloadSize, uint32_t(payload));
  _write64(kSirm + 0x08, payload);
}

// These accessors check no bounds and take no lock. The caller keeps the whole value inside
// kMemorySize; for addresses sent by the host, _write and _command test the range first.
uint32_t U3vCamera::read32(uint64_t address) const { return get32(memory_.data() + address); }
void U3vCamera::write32(uint64_t address, uint32_t value) { put32(memory_, address, value); }
void U3vCamera::_write64(uint64_t address, uint64_t value) { put64(memory_, address, value); }
// Text is cut at 63 bytes so that a 64-byte field keeps a closing zero. That zero comes from the
// zero-filled memory_, so this suits a first write; a shorter text written later would leave the
// old tail behind.
void U3vCamera::_writeText(uint64_t address, const std::string& text) {
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 63), memory_.begin() + long(address));
}

// Returns a copy made under the lock, so the caller can walk it while new commands arrive.
std::vector<U3vCamera::Command> U3vCamera::commands() {
  Hold hold(lock_);
  return commands_;
}

// Registers with side effects; everything else is plain memory. Answers
// the GenCP status.
uint16_t U3vCamera::_write(uint64_t address, const uint8_t* data, uint32_t length) {
  // Subtracting instead of adding keeps a huge address from wrapping round. At 0x3FFFC only 4
  // bytes are left, so a length of 8 is refused.
  if (address >= kMemorySize || length > kMemorySize - address) return kStatusInvalidAddress;
  // The injected halt works once and returns before the copy, so the enable bit keeps its old
  // value and a second try goes through.
  if (address == kSirm + 4 && length == 4 && (data[0] & 1) && haltOnEnable_) {
    haltOnEnable_ = false;
    return kStatusStreamHalted;
  }
  std::copy_n(data, length, memory_.begin() + long(address));
  // True when a write reaches the width or height register, also when one write covers both. The
  // payload size is then worked out again from memory, e.g. 320 * 240 = 76800, so that PayloadSize
  // and the SIRM value agree with what _block will send.
  if (address <= kHeight && address + length > kWidth) {
    const uint64_t payload = uint64_t(read32(kWidth)) * read32(kHeight);
    write32(kPayloadSize, uint32_t(payload));
    _write64(kSirm + 0x08, payload);
  }
  return 0;
}

// Runs with lock_ held by bulkOut. The 12-byte header has prefix, flags at 4, command id at 6,
// length at 8 and request id at 10; the address follows at 12. A short packet or a wrong prefix is
// dropped without an answer or a log entry.
void U3vCamera::_command(const std::vector<uint8_t>& p) {
  if (p.size() < 12 || get32(p.data()) != kControlPrefix) return;
  const uint16_t flags = get16(p, 4), id = get16(p, 6), length = get16(p, 8), request = get16(p, 10);
  const uint64_t target = p.size() >= 20 ? get64(p.data() + 12) : 0;
  const uint32_t count = id == kReadMem && p.size() >= 24 ? get16(p, 22) : length >= 8 ? length - 8u : 0;
  // Logged before the checks, so refused commands appear in commands() too.
  commands_.push_back({request, id, target, count});
  std::vector<uint8_t> ack(12);
  put32(ack, 0, kControlPrefix);
  put16(ack, 10, request);
  uint16_t status = 0;
  if (id == kReadMem && length == 12 && p.size() >= 24) {
    const uint64_t address = get64(p.data() + 12);
    const uint16_t count = get16(p, 22);
    put16(ack, 6, kReadMemAck);
    // The acknowledge header counts towards the limit: with maxAckTransfer at 1024 a read may ask
    // for 1012 bytes. If both length and address are bad, the length error is the one reported.
    if (address >= kMemorySize || count > kMemorySize - address || count + 12u > config_.maxAckTransfer) {
      status = count + 12u > config_.maxAckTransfer ? kStatusNotImplemented : kStatusInvalidAddress;
    } else {
      ack.insert(ack.end(), memory_.begin() + long(address), memory_.begin() + long(address + count));
      put16(ack, 8, count);
    }
  } else if (id == kWriteMem && length >= 8 && p.size() >= 12u + length) {
    const uint64_t address = get64(p.data() + 12);
    const uint32_t count = length - 8u;
    put16(ack, 6, kWriteMemAck);
    status = _write(address, p.data() + 20, count);
    if (status == 0) {
      // A successful write is acknowledged with 4 more bytes: two zeros and the number of bytes
      // written. A failed one keeps the bare header with length 0.
      ack.resize(16);
      put16(ack, 8, 4);
      put16(ack, 14, uint16_t(count));
    }
    // A four-byte write here raises the test event, whatever its value. With events disabled the
    // write still succeeds and no event is queued.
    if (status == 0 && address == kEventGenerate && count == 4) {
      std::vector<uint8_t> data(12 + 4);
      put16(data, 0, uint16_t(data.size()));
      put16(data, 2, kTestEventId);
      put64(data, 4, blockId_ * 1000);
      put32(data, 12, 0xC0FFEE);
      if (eventsEnabled()) {
        std::vector<uint8_t> e(12);
        put32(e, 0, kEventPrefix);
        put16(e, 6, kEventCommand);
        put16(e, 8, uint16_t(data.size()));
        put16(e, 10, ++eventRequestId_);
        e.insert(e.end(), data.begin(), data.end());
        eventIn_.push_back(std::move(e));
      }
    }
  } else {
    put16(ack, 6, uint16_t(id + 1));
    status = kStatusNotImplemented;
  }
  // Commands that do not ask for an acknowledge get none.
  if ((flags & 0x4000) == 0) return;
  put16(ack, 4, status);
  controlIn_.push_back(std::move(ack));
}

UsbResult U3vCamera::bulkOut(uint8_t ep, const std::vector<uint8_t>& data) {
  {
    Hold hold(lock_);
    if (stallsNow(ep)) return UsbResult::Stall;
    if (ep != kControlOut) return UsbResult::Stall;
    _command(data);
  }
  // Called after the lock is released, because a bulkIn made in response would need the same
  // mutex, which is not recursive.
  kick();
  return UsbResult::Ok;
}

// Hands out one queued transfer per call. An empty queue or an unknown endpoint gives Nak. What
// exceeds maxLength is cut off and lost, not kept for the next call.
UsbResult U3vCamera::bulkIn(uint8_t ep, size_t maxLength, std::vector<uint8_t>& data) {
  Hold hold(lock_);
  if (stallsNow(ep)) return UsbResult::Stall;
  std::deque<std::vector<uint8_t>>* queue = ep == kControlIn ? &controlIn_ : ep == kEventIn ? &eventIn_
                                           : ep == kStreamIn ? &streamIn_ : nullptr;
  if (queue == nullptr || queue->empty()) return UsbResult::Nak;
  data = std::move(queue->front());
  queue->pop_front();
  if (data.size() > maxLength) data.resize(maxLength);
  return UsbResult::Ok;
}

// Needs no enable bit. Any endpoint other than event or control in goes to the stream queue.
void U3vCamera::queueRaw(uint8_t ep, std::vector<uint8_t> transfer) {
  {
    Hold hold(lock_);
    (ep == kEventIn ? eventIn_ : ep == kControlIn ? controlIn_ : streamIn_).push_back(std::move(transfer));
  }
  kick();
}

bool U3vCamera::sendEvent(uint16_t id, const std::vector<uint8_t>& payload, bool ackWanted) {
  {
    Hold hold(lock_);
    if (!eventsEnabled()) return false;
    std::vector<uint8_t> data(12);
    put16(data, 2, id);
    put64(data, 4, blockId_);
    data.insert(data.end(), payload.begin(), payload.end());
    // Set after the payload is appended, since the size covers both: 4 bytes of payload give 16
    // here and 28 for the whole transfer.
    put16(data, 0, uint16_t(data.size()));
    std::vector<uint8_t> e(12);
    put32(e, 0, kEventPrefix);
    put16(e, 4, ackWanted ? 0x4000 : 0);
    put16(e, 6, kEventCommand);
    put16(e, 8, uint16_t(data.size()));
    put16(e, 10, ++eventRequestId_);
    e.insert(e.end(), data.begin(), data.end());
    eventIn_.push_back(std::move(e));
  }
  kick();
  return true;
}

// One block as the host configured the stream: a leader, the payload in
// the transfer count of transfer-size pieces and the final transfers, and a
// trailer.
void U3vCamera::_block(std::deque<std::vector<uint8_t>>& out) {
  // The id is used up even if the block is then truncated, so the host sees a gap-free run of
  // leaders.
  const uint64_t id = blockId_++;
  const uint32_t width = read32(kWidth), height = read32(kHeight);
  const uint32_t transferSize = read32(kSirm + 0x1C), transferCount = read32(kSirm + 0x20),
                 final1 = read32(kSirm + 0x24), final2 = read32(kSirm + 0x28);
  const uint32_t payload = width * height;
  std::vector<uint8_t> leader(std::max<uint32_t>(config_.requiredLeader, 52));
  put32(leader, 0, kLeaderPrefix);
  put16(leader, 6, uint16_t(leader.size()));
  put64(leader, 8, id);
  put16(leader, 18, 0x0001);
  put64(leader, 20, id * 1000);
  put32(leader, 28, read32(kPixelFormat));
  put32(leader, 32, width);
  put32(leader, 36, height);
  out.push_back(leader);
  std::vector<uint8_t> bytes(payload);
  for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = pixel(id, i);
  size_t at = 0;
  // Takes the next size bytes, or what is left. With 76800 bytes, one transfer of 65536 and final1
  // of 11264 empty the payload exactly; a further piece would be queued as an empty transfer.
  auto piece = [&](uint32_t size) {
    const size_t n = std::min<size_t>(size, bytes.size() - at);
    out.emplace_back(bytes.begin() + long(at), bytes.begin() + long(at + n));
    at += n;
  };
  for (uint32_t i = 0; i < transferCount; ++i) {
    piece(transferSize);
    // Checked after a piece has gone out, so with a transfer count of 0 the fault stays armed for
    // a later block.
    if (truncate_) {
      truncate_ = false;
      return;  // the next leader comes before this block's trailer
    }
  }
  if (final1 != 0) piece(final1);
  if (final2 != 0) piece(final2);
  std::vector<uint8_t> trailer(std::max<uint32_t>(config_.requiredTrailer, 32));
  put32(trailer, 0, kTrailerPrefix);
  put16(trailer, 6, uint16_t(trailer.size()));
  put64(trailer, 8, trailerMismatch_ ? id + 100 : id);
  trailerMismatch_ = false;
  // Reports the bytes really queued, which is less than the payload if the host's transfer sizes
  // add up to less.
  put64(trailer, 20, at);
  put32(trailer, 28, height);
  out.push_back(trailer);
}

// All blocks are queued under one hold, so no other user of the lock can put a transfer between
// them. Returns 0 when the stream is disabled.
int U3vCamera::sendBlocks(int count) {
  int queued = 0;
  {
    Hold hold(lock_);
    if (!streamEnabled()) return 0;
    for (; queued < count; ++queued) _block(streamIn_);
  }
  kick();
  return queued;
}

}  // namespace cameras
