/*
 * Plays a GigE Vision camera on a simulated network, answering GVCP commands out of a register
 * image and a table of feature values. Incoming frames are only queued by the delivering thread;
 * the model's own thread takes them one at a time, decodes and handles them, then runs the timers
 * and the stream. queueLock_ guards the queue and lock_ the registers, control state and event
 * lists. Neither lock is taken twice on one path: helpers that touch registers expect lock_ to be
 * held, while replies and events go out after it is released. Power-up rebuilds the registers from
 * the configuration.
 */
#include "cameras/gige/gige_camera.h"

#include "cameras/gige/gige_bootstrap.h"

#include <chrono>
#include <cstring>

namespace cameras {
namespace {

using namespace gev;

// Covers everything up to the action group registers at 0x9800. Feature registers and the
// description file lie above this and are served from their own stores.
constexpr uint32_t kBootstrapSize = 0xA000;
constexpr size_t kIncomingLimit = 4096;
constexpr uint32_t kMaxMemoryCount = 536;  // 548-byte packets less the memory header
// Limits for the low 16 bits of kScps; a size outside them is refused and the old one stays.
constexpr uint32_t kSmallestPacket = 64, kLargestPacket = 16380;

// GVCP fields are big-endian whatever the host is. Neither reader checks a length, so the caller
// must know that two or four bytes are there.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// The put functions overwrite bytes in place and never grow the vector, so the caller sizes it
// first.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { v[at] = uint8_t(x >> 8), v[at + 1] = uint8_t(x); }
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { put16(v, at, uint16_t(x >> 16)), put16(v, at + 2, uint16_t(x)); }
void put64(std::vector<uint8_t>& v, size_t at, uint64_t x) { put32(v, at, uint32_t(x >> 32)), put32(v, at + 4, uint32_t(x)); }

// Float features are held as their IEEE bit pattern in a 32-bit register: 10000.0f is kept as
// 0x461C4000. memcpy moves the bits without breaking the aliasing rules.
uint32_t floatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float bitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Bits 16 to 23 of a pixel format hold its bits per pixel. kMono16 is 0x01100007, so 0x10 = 16
// bits gives 2 bytes; kRgb8 has 0x18 = 24 bits and gives 3. The division rounds down, so it suits
// whole-byte formats only.
uint32_t bytesPerPixel(uint32_t format) { return ((format >> 16) & 0xFF) / 8; }

}  // namespace

// config_ has to be declared before station_ in the class, since members are initialised in
// declaration order and station_ takes its MAC address from it. Setting the lowest bit of the seed
// keeps lossState_ from starting at zero.
GigeCameraModel::GigeCameraModel(net::Switch& wire, GigeCameraConfig config)
    : config_(std::move(config)), station_(wire, config_.mac), lossState_(config_.lossSeed | 1) {
  station_.setPathMtu(config_.pathMtu);
  const std::string xml = gigeCameraDescription(config_);
  descriptionFile_ = config_.zippedDescription ? zipSingleFile("orvane_gige_camera.xml", xml)
                                               : std::vector<uint8_t>(xml.begin(), xml.end());
  // Needs descriptionFile_ to be ready, because the URL registers state its size. Joining the
  // network and starting the thread come last, so that no command meets empty registers.
  _powerUp();
  station_.join(this);
  thread_ = std::thread([this] { _run(); });
}

// Leaves the network first so that no more frames are queued, then stops the thread. stop_ is set
// under queueLock_ because the thread's wait condition reads it under that lock.
GigeCameraModel::~GigeCameraModel() {
  station_.leave();
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    stop_ = true;
  }
  queueSignal_.notify_all();
  thread_.join();
}

// Time in nanoseconds, from the configured clock if there is one. Every deadline is compared with
// this value, which is why register values in milliseconds are multiplied by 1000000.
int64_t GigeCameraModel::_now() const {
  if (config_.clock) return config_.clock();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Copies the frame, so the caller's buffer is free again on return. When the queue is full the
// newest frame is dropped and the waiting ones keep their order.
void GigeCameraModel::deliver(const uint8_t* frame, uint32_t length) {
  std::lock_guard<std::mutex> hold(queueLock_);
  if (incoming_.size() >= kIncomingLimit) return;  // a camera's receive queue is small
  incoming_.emplace_back(frame, frame + length);
  queueSignal_.notify_one();
}

// One pass handles at most one frame and then always runs the timers, so a burst of commands
// cannot hold back heartbeats, resends or images.
void GigeCameraModel::_run() {
  for (;;) {
    std::vector<uint8_t> frame;
    {
      std::unique_lock<std::mutex> hold(queueLock_);
      // Timers are looked at every millisecond of host time, so a test's
      // virtual clock is followed closely.
      queueSignal_.wait_for(hold, std::chrono::milliseconds(1), [this] { return stop_ || !incoming_.empty(); });
      if (stop_) return;
      if (!incoming_.empty()) {
        // The frame is moved out and queueLock_ released before handling, so deliver never waits
        // for a command to finish.
        frame = std::move(incoming_.front());
        incoming_.pop_front();
      }
    }
    if (!frame.empty()) {
      UdpDatagram d;
      bool powered;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Frames that arrive while the power is off are still taken from the queue, but are
        // dropped here unanswered.
        powered = powered_;
      }
      if (powered && station_.receive(frame.data(), uint32_t(frame.size()), d)) _handle(d);
    }
    _timers();
    ++passes_;
  }
}

// Switching off stops acquisition but leaves the registers as they were; they are reset only at
// the next switch-on. Setting the present state again does nothing, so it does not restart the
// camera.
void GigeCameraModel::setPowered(bool on) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (powered_ == on) return;
    powered_ = on;
    acquiring_ = false;
  }
  // Called after lock_ is released, because _powerUp takes the same non-recursive mutex.
  if (on) _powerUp();
}

// Resets all registers, control, delayed writes and unacknowledged events. The records in actions_
// and lost_ are not touched, so they outlast a power cycle.
void GigeCameraModel::_powerUp() {
  std::lock_guard<std::mutex> hold(lock_);
  bootstrap_.assign(kBootstrapSize, 0);
  features_.clear();
  pendingWrites_.clear();
  events_.clear();
  controllerIp_ = 0, controllerPort_ = 0;
  station_.setAddress(config_.ip, config_.mask, config_.gateway);

  _store32(kVersion, 0x00020000);     // 2.0
  _store32(kDeviceMode, 0x80000001);  // big-endian registers, UTF-8 texts
  // The six MAC bytes are split two and four: the first two sit in the low half of the high
  // register, the other four fill the low register.
  _store32(kMacHigh, uint32_t(config_.mac[0]) << 8 | config_.mac[1]);
  _store32(kMacLow, be32(&config_.mac[2]));
  _store32(kSupportedIpConfig, 0x80000007);  // PAUSE reception; LLA, DHCP, persistent
  _store32(kCurrentIpConfig, 0x00000005);    // LLA and persistent
  _store32(kCurrentIp, config_.ip);
  _store32(kCurrentMask, config_.mask);
  _store32(kCurrentGateway, config_.gateway);
  _storeText(kManufacturer, config_.manufacturer, 32);
  _storeText(kModel, config_.model, 32);
  _storeText(kDeviceVersion, config_.deviceVersion, 32);
  _storeText(kManufacturerInfo, config_.manufacturerInfo, 48);
  _storeText(kSerial, config_.serial, 16);
  _storeText(kUserName, config_.userName, 16);
  const std::string file = config_.zippedDescription ? "orvane_gige_camera.zip" : "orvane_gige_camera.xml";
  char url[128];
  // Address and size are written in hex without a prefix: a plain file of 6699 bytes gives
  // "Local:orvane_gige_camera.xml;100000;1a2b". The host reads the file back with memory reads at
  // that address.
  std::snprintf(url, sizeof url, "Local:%s;%x;%x", file.c_str(), kDescriptionAddress,
                unsigned(descriptionFile_.size()));
  _storeText(kFirstUrl, url, kUrlSize);
  _storeText(kSecondUrl, url, kUrlSize);
  _store32(kInterfaceCount, 1);
  _store32(kPersistentIp, config_.ip);
  _store32(kPersistentMask, config_.mask);
  _store32(kPersistentGateway, config_.gateway);
  // An explicit count wins; otherwise it is 1 or 0 as the message channel is on or off. This
  // changes only the advertised number, since _registerExists admits the registers of one channel
  // whatever the count.
  _store32(kMessageChannelCount,
           config_.messageChannelCount != 0 ? config_.messageChannelCount : config_.messageChannel ? 1 : 0);
  _store32(kStreamChannelCount, config_.streamChannelCount != 0 ? config_.streamChannelCount : 1);
  _store32(kActionSignalCount, 1);
  _store32(kGvspCapability, kCapScsp | (config_.extendedIds ? kCapLegacyBlockId : 0));
  _store32(kMessageCapability, 0x80000000);  // MCSP present
  uint32_t gvcp = kCapUserName | kCapSerial | kCapHeartbeatDisable | kCapDiscoveryAckDelay | kCapWritableAckDelay |
                  kCapScheduledAction | kCapAction | kCapPendingAck | kCapEventData | kCapEvent | kCapWriteMem;
  if (config_.testPackets) gvcp |= kCapTestData;
  if (config_.manifest) gvcp |= kCapManifest;
  _store32(kGvcpCapability, gvcp);
  _store32(kHeartbeatTimeout, 3000);
  _store32(kTickFrequencyHigh, 0);
  _store32(kTickFrequencyLow, 1000000000);  // time stamps count nanoseconds
  // Announces twice the configured delay, so a host that honours it waits longer than a delayed
  // write takes: 40 ms is announced as 80.
  _store32(kPendingTimeout, config_.pendingAckMs == 0 ? 100 : config_.pendingAckMs * 2);
  _store32(kMctt, 300);
  _store32(kMcrc, 3);
  // Events leave from this port, and _handle expects their acknowledges on it.
  _store32(kMcsp, kGvcpPort + 1);
  _store32(kScps, 576);
  _store32(kScsp, kGvcpPort + 2);
  _store32(kSccfg, 0);
  if (config_.manifest) {
    // One entry: file 1.0.0, schema 1.1; its URL in the first URL register.
    _store32(kManifestTable, 1u << 26);
    _store32(kManifestTable + 8, (1u << 26) | (1u << 8) | (1u << 2));
    _store32(kManifestTable + 12, kFirstUrl);
  }

  // This map holds every feature register, each as a raw 32-bit value. kPayloadSize is missing
  // from the list because it is derived from the others.
  features_[kSensorWidth] = config_.sensorWidth;
  features_[kSensorHeight] = config_.sensorHeight;
  features_[kWidth] = config_.width;
  features_[kHeight] = config_.height;
  features_[kPixelFormat] = config_.pixelFormat;
  features_[kAcquisitionMode] = 0;
  features_[kAcquisitionStart] = 0;
  features_[kAcquisitionStop] = 0;
  features_[kExposureTime] = floatBits(10000.0f);
  features_[kFrameRate] = floatBits(config_.frameRate);
  features_[kLineTime] = config_.lineScan ? floatBits(config_.lineTimeUs) : 0;
  features_[kFrameCount] = 1;
  features_[kTestEventGenerate] = 0;
  features_[kOffsetX] = 0;
  features_[kOffsetY] = 0;
  features_[kGain] = floatBits(0.0f);
  features_[kTriggerMode] = 0;
  features_[kTriggerSoftware] = 0;
  features_[kTriggerSource] = 0;
  features_[kTlParamsLocked] = 0;
  features_[kChunkModeActive] = 0;
  // Has to follow the width, height, pixel format and chunk mode entries it computes from.
  _updatePayloadSize();
  acquiring_ = false;
  blockIndex_ = 0;
  nextBlockId_ = 1;
}

// Stores the value big-endian, so memory reads can copy the bytes out as they are. The caller
// holds lock_ and passes an address inside the bootstrap area; there is no range check.
void GigeCameraModel::_store32(uint32_t address, uint32_t value) {
  for (int i = 0; i < 4; ++i) bootstrap_[address + i] = uint8_t(value >> (24 - 8 * i));
}

// Clears the whole field before copying, so nothing of a longer earlier text remains. At most size
// - 1 bytes are copied, which keeps a closing zero: a 16-byte field holds 15 bytes of text.
void GigeCameraModel::_storeText(uint32_t address, const std::string& text, uint32_t size) {
  std::memset(&bootstrap_[address], 0, size);
  std::memcpy(&bootstrap_[address], text.data(), std::min<size_t>(text.size(), size - 1));
}

// Called after each stored feature write, so the size cannot lag behind the settings. The caller
// holds lock_.
void GigeCameraModel::_updatePayloadSize() {
  // In chunk mode the image is the first chunk, the timestamp the second.
  const uint32_t chunks = features_[kChunkModeActive] != 0 ? 2 * kChunkTrailerBytes + 8 : 0;
  // For 640 x 480 in kMono8 this is 307200 bytes. Chunk mode adds two 8-byte trailers and the
  // 8-byte timestamp, 24 in all, giving 307224.
  features_[kPayloadSize] = features_[kWidth] * features_[kHeight] * bytesPerPixel(features_[kPixelFormat]) + chunks;
}

// Locking entry for callers outside the model; _read32 itself takes no lock. An address that is
// neither a feature nor inside the bootstrap area reads as 0.
uint32_t GigeCameraModel::registerValue(uint32_t address) const {
  std::lock_guard<std::mutex> hold(lock_);
  return _read32(address);
}

uint32_t GigeCameraModel::controllerIp() const {
  std::lock_guard<std::mutex> hold(lock_);
  return controllerIp_;
}

// Returns a copy made under the lock, so the caller can walk it while the camera goes on running.
std::vector<GigeLostPacket> GigeCameraModel::lostPackets() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lost_;
}

std::vector<GigeAction> GigeCameraModel::actions() const {
  std::lock_guard<std::mutex> hold(lock_);
  return actions_;
}

// Gives the plain XML even when the camera serves the file zipped.
std::string GigeCameraModel::description() const { return gigeCameraDescription(config_); }

// Features are tested first because they lie above kBootstrapSize and would fail the range check
// that follows.
bool GigeCameraModel::_registerExists(uint32_t address) const {
  if (address & 3) return false;
  if (_isFeature(address)) return true;
  if (address >= kBootstrapSize) return false;
  // Registers beyond those of one message and one stream channel do not exist.
  if (address >= kMcp + 0x40 && address < kScp) return false;
  if (address >= kScp + 0x40 && address < kManifestTable) return false;
  if (address >= kManifestTable + 0x10 && address < kActionGroupKey) return false;
  return address < kActionGroupMask + 4;
}

bool GigeCameraModel::_isFeature(uint32_t address) {
  // kChunkModeActive stands apart from the contiguous range and has to be named by itself.
  return (address >= kFeatureBase && address < kFeatureEnd) || address == kChunkModeActive;
}

uint32_t GigeCameraModel::_read32(uint32_t address) const {
  if (_isFeature(address)) {
    auto it = features_.find(address);
    return it == features_.end() ? 0 : it->second;
  }
  if (address == kTimestampHigh || address == kTimestampLow) {
    const uint64_t latched = uint64_t(be32(&bootstrap_[kTimestampHigh])) << 32 | be32(&bootstrap_[kTimestampLow]);
    return address == kTimestampHigh ? uint32_t(latched >> 32) : uint32_t(latched);
  }
  if (address + 4 > bootstrap_.size()) return 0;
  return be32(&bootstrap_[address]);
}

// Serves three areas: the description file, the features and the bootstrap image. False means the
// range does not fit in one area. The caller holds lock_.
bool GigeCameraModel::_readBytes(uint32_t address, uint32_t count, std::vector<uint8_t>& out) const {
  out.clear();
  if (address >= kDescriptionAddress) {
    const uint64_t offset = address - kDescriptionAddress;
    // Reads must be multiples of four, so the file is rounded up to one and the extra bytes read
    // as zero: a file of 6699 bytes can be read up to 6700. The 64-bit sum cannot wrap.
    if (offset + count > ((uint64_t(descriptionFile_.size()) + 3) & ~3ull)) return false;
    for (uint32_t i = 0; i < count; ++i)
      out.push_back(offset + i < descriptionFile_.size() ? descriptionFile_[offset + i] : 0);
    return true;
  }
  // Feature values are kept as numbers, not bytes, so each word is turned into big-endian here.
  if (address >= kFeatureBase && address + count <= kFeatureEnd && (address & 3) == 0 && (count & 3) == 0) {
    for (uint32_t a = address; a < address + count; a += 4) {
      const uint32_t v = _read32(a);
      for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (24 - 8 * i)));
    }
    return true;
  }
  // Only the outer bound is checked. A memory read may therefore cross gaps that _registerExists
  // refuses to single register reads, and returns the bytes stored there.
  if (uint64_t(address) + count > kBootstrapSize) return false;
  out.assign(bootstrap_.begin() + address, bootstrap_.begin() + address + count);
  return true;
}

// Control belongs to one socket, so address and port must both match; another program on the same
// host is not the controller. An address of 0 means nobody holds control.
bool GigeCameraModel::_isController(const UdpDatagram& d) const {
  return controllerIp_ != 0 && d.sourceIp == controllerIp_ && d.sourcePort == controllerPort_;
}

// Anyone may read unless the controller asked for exclusive access; then only it may.
bool GigeCameraModel::_mayRead(const UdpDatagram& d) const {
  const bool exclusive = (_read32(kCcp) & kCcpExclusive) != 0;
  return !exclusive || _isController(d);
}

bool GigeCameraModel::_mayWrite(const UdpDatagram& d) const {
  // A camera without a controller takes writes from anyone; with one, only
  // from it.
  return controllerIp_ == 0 || _isController(d);
}

// The common end of control, reached by a write to kCcp, a forced address or a lost heartbeat. The
// caller holds lock_.
void GigeCameraModel::_releaseControl() {
  controllerIp_ = 0, controllerPort_ = 0;
  _store32(kCcp, 0);
  _store32(kPrimaryPort, 0);
  _store32(kPrimaryAddress, 0);
  // The channels close with the control they belonged to.
  _store32(kScp, 0);
  _store32(kMcp, 0);
  acquiring_ = false;
  // Unacknowledged events are forgotten too, so _timers does not resend them to a host that has
  // gone.
  events_.clear();
}

// Puts the 8-byte acknowledge header of status, code, payload length and request id before the
// data. The answer goes to the port the command came from; changing only to.sourceIp, as the
// broadcast replies do, still reaches the asking socket.
void GigeCameraModel::_reply(const UdpDatagram& to, uint16_t status, uint16_t ackCode, uint16_t ackId,
                             const std::vector<uint8_t>& data) {
  std::vector<uint8_t> packet(8 + data.size());
  put16(packet, 0, status);
  put16(packet, 2, ackCode);
  put16(packet, 4, uint16_t(data.size()));
  put16(packet, 6, ackId);
  if (!data.empty()) std::memcpy(&packet[8], data.data(), data.size());
  station_.send(to.sourceIp, kGvcpPort, to.sourcePort, packet.data(), uint32_t(packet.size()));
}

// Checks the frame's shape once for all commands, then dispatches. lock_ is not held across the
// dispatch, because each handler takes it itself.
void GigeCameraModel::_handle(const UdpDatagram& d) {
  const std::vector<uint8_t>& p = d.data;
  if (d.destinationPort == kGvcpPort + 1) {  // message channel: event acknowledges come here
    if (p.size() >= 8 && (be16(&p[2]) == kEventAck || be16(&p[2]) == kEventDataAck)) _eventAck(d, be16(&p[6]));
    return;
  }
  if (d.destinationPort != kGvcpPort || p.size() < 8 || p[0] != 0x42) return;
  const uint8_t flag = p[1];
  const uint16_t command = be16(&p[2]);
  const uint16_t length = be16(&p[4]);
  const uint16_t requestId = be16(&p[6]);
  // After this check a handler may read as many payload bytes as the header declares. Commands
  // with a fixed layout still test the size they need.
  if (size_t(length) + 8 > p.size()) return;  // a short command is not answered
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Any well-formed command from the controller counts as a sign of life, not only an access to
    // kCcp.
    if (_isController(d)) lastHeartbeat_ = _now();
  }
  // Bit 0 asks for an acknowledge. It is not passed to the read handlers, which always answer
  // because the answer is the result.
  const bool ack = (flag & 0x01) != 0;
  switch (command) {
    case kDiscoveryCmd: _discovery(d, requestId, flag); break;
    case kForceIpCmd: _forceIp(d, requestId, flag); break;
    case kReadRegCmd: _readReg(d, requestId); break;
    case kWriteRegCmd: _writeReg(d, requestId, ack); break;
    case kReadMemCmd: _readMem(d, requestId); break;
    case kWriteMemCmd: _writeMem(d, requestId, ack); break;
    case kActionCmd: _action(d, requestId, flag); break;
    default:
      // An acknowledge code is the command code plus one, as in 0x0080 and 0x0081, so even an
      // unknown command gets a matching answer.
      if (ack) _reply(d, kStatusNotImplemented, uint16_t(command + 1), requestId, {});
      break;
  }
}

void GigeCameraModel::_discovery(const UdpDatagram& d, uint16_t requestId, uint8_t flag) {
  std::vector<uint8_t> data;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The 248 bytes run from address 0 to the end of the user name: 0x00E8 + 16 = 0x00F8 = 248.
    data.assign(bootstrap_.begin(), bootstrap_.begin() + 248);
  }
  UdpDatagram to = d;
  // Broadcast when allowed, or when the host is on another subnet and could
  // not be reached by unicast.
  const bool otherSubnet = ((d.sourceIp ^ station_.ip()) & station_.mask()) != 0;
  if ((flag & 0x10) || otherSubnet) to.sourceIp = 0xFFFFFFFF;
  _reply(to, kStatusSuccess, kDiscoveryAck, requestId, data);
}

// Reaches the camera by MAC address, so it works even if its IP address does not suit the network.
// A command for another MAC is ignored silently.
void GigeCameraModel::_forceIp(const UdpDatagram& d, uint16_t requestId, uint8_t flag) {
  const std::vector<uint8_t>& p = d.data;
  // The gateway is the last field read, at bytes 60 to 63, so 64 bytes cover all of them.
  if (p.size() < 64) return;
  Mac target;
  std::memcpy(target.data(), &p[10], 6);
  if (target != config_.mac) return;
  const uint32_t ip = be32(&p[28]), mask = be32(&p[44]), gateway = be32(&p[60]);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // An address of 0 keeps the current settings, yet control is released either way. The
    // persistent address registers are not changed.
    if (ip != 0) {
      station_.setAddress(ip, mask, gateway);
      _store32(kCurrentIp, ip);
      _store32(kCurrentMask, mask);
      _store32(kCurrentGateway, gateway);
    }
    _releaseControl();
  }
  if (flag & 0x01) {
    UdpDatagram to = d;
    to.sourceIp = 0xFFFFFFFF;  // the host may not reach the new address yet
    _reply(to, kStatusSuccess, kForceIpAck, requestId, {});
  }
}

// Answers with one value for each address asked. lock_ is held for the whole list, so the values
// belong to one moment.
void GigeCameraModel::_readReg(const UdpDatagram& d, uint16_t requestId) {
  const std::vector<uint8_t>& p = d.data;
  const uint16_t length = be16(&p[4]);
  std::vector<uint8_t> values;
  uint16_t status = kStatusSuccess;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The limit of 536 bytes allows 134 addresses in one command.
    if (length == 0 || length % 4 != 0 || length > 536) {
      status = kStatusInvalidParameter;
    } else if (!_mayRead(d)) {
      status = kStatusAccessDenied;
    } else {
      for (uint16_t i = 0; i < length; i += 4) {
        const uint32_t address = be32(&p[8 + i]);
        if (address & 3) {
          status = kStatusBadAlignment;
          break;
        }
        if (!_registerExists(address)) {
          status = kStatusInvalidAddress;
          break;
        }
        values.resize(values.size() + 4);
        put32(values, values.size() - 4, _read32(address));
      }
    }
  }
  // All or nothing: one bad address drops the values already read, and the answer carries only the
  // status.
  if (status != kStatusSuccess) values.clear();
  _reply(d, status, kReadRegAck, requestId, values);
}

// Applies address and value pairs in order, or puts the whole command off when pendingAckMs is set
// and its first address lies in the main feature range.
void GigeCameraModel::_writeReg(const UdpDatagram& d, uint16_t requestId, bool ack) {
  const std::vector<uint8_t>& p = d.data;
  const uint16_t length = be16(&p[4]);
  uint16_t status = kStatusSuccess;
  uint16_t written = 0;
  bool pending = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Each pair takes 8 bytes, so up to 67 fit. A command with a single write to kCcp passes the
    // access check below because _writeRegister makes its own check for that register.
    if (length == 0 || length % 8 != 0 || length > 536) {
      status = kStatusInvalidParameter;
    } else if (!_mayWrite(d) && !(length == 8 && be32(&p[8]) == kCcp)) {
      status = kStatusAccessDenied;
    } else if (config_.pendingAckMs != 0 && be32(&p[8]) >= kFeatureBase && be32(&p[8]) < kFeatureEnd) {
      // Keeps the datagram so that _timers can carry it out and answer its sender. The delay is
      // the same for every entry, which leaves the queue in order of due time.
      pendingWrites_.push_back({_now() + int64_t(config_.pendingAckMs) * 1000000, d});
      pending = true;
    } else {
      for (uint16_t i = 0; i < length; i += 8) {
        status = _writeRegister(d, be32(&p[8 + i]), be32(&p[12 + i]));
        if (status != kStatusSuccess) break;
        ++written;
      }
    }
  }
  if (pending) {
    ++pendingAcksSent_;
    std::vector<uint8_t> data(4, 0);
    // Tells the host how many milliseconds to wait; the real acknowledge comes from _timers.
    put16(data, 2, uint16_t(config_.pendingAckMs));
    _reply(d, kStatusSuccess, kPendingAck, requestId, data);
    return;
  }
  if (!ack) return;
  std::vector<uint8_t> data(4, 0);
  // Reports how many pairs took effect. If the third of three is refused, the answer has its
  // status and a count of 2, and the first two stay written.
  put16(data, 2, written);
  _reply(d, status, kWriteRegAck, requestId, data);
}

// The single gate for register writes, shared by register, memory and delayed writes, so the same
// rules hold for all three. The caller holds lock_. A refused write changes nothing.
uint16_t GigeCameraModel::_writeRegister(const UdpDatagram& from, uint32_t address, uint32_t value) {
  if (address & 3) return kStatusBadAlignment;
  if (!_registerExists(address)) return kStatusInvalidAddress;
  if (address == kCcp) {
    if (controllerIp_ != 0 && !_isController(from)) return kStatusAccessDenied;
    // Releases control when neither access bit is set, so the switchover bit alone also counts as
    // a release.
    if ((value & (kCcpExclusive | kCcpControl)) == 0) {
      _releaseControl();
      return kStatusSuccess;
    }
    // Reached by a new controller or by the present one changing its mode. The heartbeat is
    // restarted here because _handle refreshed it only for a sender that was already the
    // controller.
    controllerIp_ = from.sourceIp, controllerPort_ = from.sourcePort;
    lastHeartbeat_ = _now();
    _store32(kCcp, value & (kCcpExclusive | kCcpControl | kCcpSwitchover));
    _store32(kPrimaryPort, controllerPort_);
    _store32(kPrimaryAddress, controllerIp_);
    return kStatusSuccess;
  }
  if (address >= kFeatureBase) {
    switch (address) {
      case kPayloadSize: case kSensorWidth: case kSensorHeight: return kStatusWriteProtect;
      case kWidth:
        // Offset and width together must stay on the sensor: with a 1920-pixel sensor and an
        // offset of 100, the widest image is 1820.
        if (value == 0 || value + features_[kOffsetX] > config_.sensorWidth) return kStatusInvalidParameter;
        // The width sets the payload size, which must not change under a running acquisition.
        if (acquiring_) return kStatusBusy;
        break;
      case kHeight:
        if (value == 0 || value + features_[kOffsetY] > config_.sensorHeight) return kStatusInvalidParameter;
        if (acquiring_) return kStatusBusy;
        break;
      case kOffsetX:
        // There is no busy check for the offsets: they move the image without changing its size,
        // so they may be written while acquiring.
        if (value + features_[kWidth] > config_.sensorWidth) return kStatusInvalidParameter;
        break;
      case kOffsetY:
        if (value + features_[kHeight] > config_.sensorHeight) return kStatusInvalidParameter;
        break;
      case kPixelFormat:
        if (value != kMono8 && value != kMono16 && value != kRgb8) return kStatusInvalidParameter;
        if (acquiring_) return kStatusBusy;
        break;
      case kAcquisitionMode:
        if (value > 2) return kStatusInvalidParameter;
        break;
      case kChunkModeActive:
        if (value > 1) return kStatusInvalidParameter;
        if (acquiring_) return kStatusBusy;
        break;
      case kFrameRate:
        // Written as a negated range test so that NaN is refused too: every comparison with NaN is
        // false.
        if (!(bitsFloat(value) >= 0.1f && bitsFloat(value) <= 100000.0f)) return kStatusInvalidParameter;
        break;
      case kLineTime:
        // _registerExists knows the address whatever the mode, so an area-scan camera has to deny
        // it here.
        if (!config_.lineScan) return kStatusInvalidAddress;
        if (!(bitsFloat(value) >= config_.minLineTimeUs && bitsFloat(value) <= kMaxLineTimeUs))
          return kStatusInvalidParameter;
        break;
      case kAcquisitionStart:
        // A second start while running succeeds without restarting the block count. The command
        // value is not stored, so the register reads back as 0.
        if (value == 1 && !acquiring_) {
          acquiring_ = true;
          const uint32_t mode = features_[kAcquisitionMode];
          // Mode 1 asks for one block and mode 2 for kFrameCount blocks, where a count of 0 is
          // raised to 1. Other modes set 0.
          blocksLeft_ = mode == 1 ? 1 : mode == 2 ? std::max<uint32_t>(features_[kFrameCount], 1) : 0;
          nextBlockAt_ = _now();
        }
        return kStatusSuccess;
      case kAcquisitionStop:
        if (value == 1) acquiring_ = false;
        return kStatusSuccess;
      case kTestEventGenerate:
        // raiseEvents takes lock_, which is already held here and is not recursive, so the request
        // is only counted and _timers raises the event.
        if (value == 1) ++testEventsRequested_;  // raised outside the register lock
        return kStatusSuccess;
      case kTriggerSoftware:
        return kStatusSuccess;
      default: break;
    }
    features_[address] = value;
    _updatePayloadSize();
    return kStatusSuccess;
  }
  // Lists the writable bootstrap registers; an existing address not named here is write-protected.
  switch (address) {
    case kUserName: case kUserName + 4: case kUserName + 8: case kUserName + 12:
    case kPersistentIp: case kPersistentMask: case kPersistentGateway: case kCurrentIpConfig:
    case kHeartbeatTimeout: case kDiscoveryAckDelay: case kPendingTimeout:
    case kActionDeviceKey: case kActionGroupKey: case kActionGroupMask:
    case kMcp: case kMcda: case kMctt: case kMcrc:
    case kScp: case kScda: case kScpd:
      // A smaller timeout is raised to 500, not refused, so the host should read the register back
      // to learn the value in force.
      if (address == kHeartbeatTimeout && value < 500) value = 500;  // the standard's smallest
      _store32(address, value);
      // Port 0 in the low half closes the stream channel, which ends the acquisition as well.
      if (address == kScp && (value & 0xFFFF) == 0) acquiring_ = false;
      return kStatusSuccess;
    case kGvcpConfig:
      _store32(address, value & (kGvcpConfigHeartbeatDisable | kGvcpConfigExtendedStatus));
      return kStatusSuccess;
    case kGvspConfig:
      if ((value & kGvspConfigExtendedIds) && !config_.extendedIds) return kStatusInvalidParameter;
      _store32(address, value & kGvspConfigExtendedIds);
      return kStatusSuccess;
    case kTimestampControl:
      // Bit 0 is handled before bit 1, so writing 3 clears the registers and then latches the
      // current time.
      if (value & 1) {
        _store32(kTimestampHigh, 0), _store32(kTimestampLow, 0);
      }
      if (value & 2) {
        const uint64_t now = uint64_t(_now());
        // Both halves are latched together, so a host that reads them in two commands still gets
        // parts of one moment.
        _store32(kTimestampHigh, uint32_t(now >> 32)), _store32(kTimestampLow, uint32_t(now));
      }
      return kStatusSuccess;
    case kScps: {
      if ((value & 0xFFFF) < kSmallestPacket || (value & 0xFFFF) > kLargestPacket) return kStatusInvalidParameter;
      // The fire bit is an order and not a setting, so it is removed and reads back as 0. The mask
      // then keeps the don't-fragment bit and the 16-bit size.
      _store32(kScps, (value & ~kScpsFireTestPacket) & 0xC000FFFF);
      if (value & kScpsFireTestPacket) _fireTestPacket(value);
      return kStatusSuccess;
    }
    default:
      return kStatusWriteProtect;
  }
}

// The payload is a 4-byte address and a count in its last two bytes, hence exactly 8. On success
// the answer repeats the address before the data; on failure it is empty.
void GigeCameraModel::_readMem(const UdpDatagram& d, uint16_t requestId) {
  const std::vector<uint8_t>& p = d.data;
  std::vector<uint8_t> data;
  uint16_t status = kStatusSuccess;
  if (be16(&p[4]) != 8) {
    status = kStatusInvalidParameter;
  } else {
    const uint32_t address = be32(&p[8]);
    const uint16_t count = be16(&p[14]);
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<uint8_t> bytes;
    if (!_mayRead(d)) status = kStatusAccessDenied;
    else if ((address & 3) || (count & 3)) status = kStatusBadAlignment;
    else if (count == 0 || count > kMaxMemoryCount) status = kStatusInvalidParameter;
    else if (!_readBytes(address, count, bytes)) status = kStatusInvalidAddress;
    if (status == kStatusSuccess) {
      data.resize(4);
      put32(data, 0, address);
      data.insert(data.end(), bytes.begin(), bytes.end());
    }
  }
  _reply(d, status, kReadMemAck, requestId, data);
}

// Breaks the block into 32-bit writes through _writeRegister, so a 16-byte user name arrives as
// four register writes.
void GigeCameraModel::_writeMem(const UdpDatagram& d, uint16_t requestId, bool ack) {
  const std::vector<uint8_t>& p = d.data;
  const uint16_t length = be16(&p[4]);
  uint16_t status = kStatusSuccess;
  uint16_t written = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The address is read only if the payload has room for it; shorter commands are refused below.
    const uint32_t address = length >= 4 ? be32(&p[8]) : 0;
    const uint32_t count = length >= 4 ? length - 4u : 0;
    if (length < 8 || count > kMaxMemoryCount) status = kStatusInvalidParameter;
    else if (!_mayWrite(d)) status = kStatusAccessDenied;
    else if ((address & 3) || (count & 3)) status = kStatusBadAlignment;
    else if (address >= kDescriptionAddress) status = kStatusWriteProtect;
    else {
      for (uint32_t i = 0; i < count; i += 4) {
        status = _writeRegister(d, address + i, be32(&p[12 + i]));
        if (status != kStatusSuccess) break;
        // Counts bytes, where a register write counts pairs: a failure at the third word reports
        // 8.
        written = uint16_t(written + 4);
      }
    }
  }
  if (!ack) return;
  std::vector<uint8_t> data(4, 0);
  put16(data, 2, written);
  _reply(d, status, kWriteMemAck, requestId, data);
}

// Records a matching action for actions() to return; it does not itself start or trigger anything.
void GigeCameraModel::_action(const UdpDatagram& d, uint16_t requestId, uint8_t flag) {
  const std::vector<uint8_t>& p = d.data;
  const bool scheduled = (flag & 0x80) != 0;
  // The header and three words make 20 bytes; a scheduled action adds a 64-bit time, making 28.
  if (p.size() < (scheduled ? 28u : 20u)) return;
  GigeAction action{be32(&p[8]), be32(&p[12]), be32(&p[16]), scheduled,
                    scheduled ? uint64_t(be32(&p[20])) << 32 | be32(&p[24]) : 0};
  {
    std::lock_guard<std::mutex> hold(lock_);
    // An action that is not for this camera is ignored silently.
    if (action.deviceKey != _read32(kActionDeviceKey) || action.groupKey != _read32(kActionGroupKey) ||
        (action.groupMask & _read32(kActionGroupMask)) == 0)
      return;
    actions_.push_back(action);
  }
  if (flag & 0x01) _reply(d, kStatusSuccess, kActionAck, requestId, {});
}

// Message channel.

bool GigeCameraModel::raiseEvents(const std::vector<uint16_t>& eventIds) {
  if (eventIds.empty()) return false;
  bool extended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    extended = (_read32(kGvspConfig) & kGvspConfigExtendedIds) != 0;
  }
  // Extended ids make each item 24 bytes instead of 16 and move its timestamp from offset 8 to 16.
  // Two events then take 8 + 48 = 56 bytes.
  const size_t item = extended ? 24 : 16;
  std::vector<uint8_t> packet(8 + item * eventIds.size(), 0);
  packet[0] = 0x42;
  packet[1] = uint8_t(0x01 | (extended ? 0x20 : 0));
  put16(packet, 2, kEventCmd);
  put16(packet, 4, uint16_t(item * eventIds.size()));
  const uint64_t now = uint64_t(_now());
  for (size_t i = 0; i < eventIds.size(); ++i) {
    const size_t at = 8 + i * item;
    put16(packet, at + 2, eventIds[i]);
    put16(packet, at + 4, 0xFFFF);  // not tied to a stream channel
    if (extended) put64(packet, at + 16, now);
    else put64(packet, at + 8, now);
  }
  // The request id is still 0 at this point; _sendEvent assigns it under lock_.
  return _sendEvent(std::move(packet));
}

bool GigeCameraModel::raiseEventData(uint16_t eventId, const std::vector<uint8_t>& data) {
  bool extended;
  {
    std::lock_guard<std::mutex> hold(lock_);
    extended = (_read32(kGvspConfig) & kGvspConfigExtendedIds) != 0;
  }
  const size_t item = extended ? 24 : 16;
  // With the 8-byte header, 540 keeps the packet within 548 bytes. That leaves 524 bytes of data,
  // or 516 with extended ids.
  if (item + data.size() > 540) return false;
  std::vector<uint8_t> packet(8 + item + data.size(), 0);
  packet[0] = 0x42;
  packet[1] = uint8_t(0x01 | (extended ? 0x20 : 0));
  put16(packet, 2, kEventDataCmd);
  put16(packet, 4, uint16_t(item + data.size()));
  put16(packet, 8 + 2, eventId);
  put16(packet, 8 + 4, 0xFFFF);
  put64(packet, 8 + (extended ? 16 : 8), uint64_t(_now()));
  if (!data.empty()) std::memcpy(&packet[8 + item], data.data(), data.size());
  return _sendEvent(std::move(packet));
}

bool GigeCameraModel::_sendEvent(std::vector<uint8_t> packet) {
  uint32_t host, port;
  OutstandingEvent event;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!powered_ || !config_.messageChannel) return false;
    host = _read32(kMcda), port = _read32(kMcp) & 0xFFFF;
    if (host == 0 || port == 0) return false;
    // Wraps from 0xFFFF to 1, so 0 is never used as a request id.
    eventRequestId_ = uint16_t(eventRequestId_ == 0xFFFF ? 1 : eventRequestId_ + 1);
    put16(packet, 6, eventRequestId_);
    event = {packet, eventRequestId_, _now() + int64_t(_read32(kMctt)) * 1000000, _read32(kMcrc)};
    // Recorded before sending, so that even an immediate acknowledge finds its entry. The entry
    // keeps its own copy of the packet for resending.
    events_.push_back(event);
  }
  return station_.send(host, kGvcpPort + 1, uint16_t(port), packet.data(), uint32_t(packet.size()));
}

// Matches by request id and host address. After a resend two acknowledges may come; the first
// removes the entry, so the second is not counted.
void GigeCameraModel::_eventAck(const UdpDatagram& d, uint16_t ackId) {
  std::lock_guard<std::mutex> hold(lock_);
  if (d.sourceIp != _read32(kMcda)) return;
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (it->requestId == ackId) {
      events_.erase(it);
      ++eventsAcknowledged_;
      return;
    }
  }
}

// Decides under lock_ what is due, then sends and writes after releasing it, since raiseEvents,
// _reply's callers and the delayed writes work with the lock free at the start. With the power off
// nothing runs, not even the stream.
void GigeCameraModel::_timers() {
  const int64_t now = _now();
  std::vector<PendingWrite> due;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> resend;
  uint32_t eventPort = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!powered_) return;
    const bool heartbeatOn = (_read32(kGvcpConfig) & kGvcpConfigHeartbeatDisable) == 0;
    // The 64-bit cast matters: a timeout of 5000 ms is 5000000000 ns, more than 32 bits can hold.
    if (controllerIp_ != 0 && heartbeatOn && now - lastHeartbeat_ > int64_t(_read32(kHeartbeatTimeout)) * 1000000) {
      ++heartbeatExpiries_;
      _releaseControl();
    }
    // Looking at the front is enough, because the entries are in order of due time.
    while (!pendingWrites_.empty() && pendingWrites_.front().due <= now) {
      due.push_back(std::move(pendingWrites_.front()));
      pendingWrites_.pop_front();
    }
    eventPort = _read32(kMcp) & 0xFFFF;
    for (auto it = events_.begin(); it != events_.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      // With the initial kMctt of 300 and kMcrc of 3, an unanswered event is sent once, resent at
      // about 300, 600 and 900 ms, and given up at about 1200.
      if (it->triesLeft == 0) {
        ++eventsGivenUp_;
        it = events_.erase(it);
        continue;
      }
      --it->triesLeft;
      it->deadline = now + int64_t(_read32(kMctt)) * 1000000;
      resend.emplace_back(_read32(kMcda), it->packet);
      ++it;
    }
  }
  // exchange takes the count and zeroes it in one step, so a request made meanwhile is kept for
  // the next pass.
  for (int n = testEventsRequested_.exchange(0); n > 0; --n) raiseEvents({kEventTest});
  // The packet goes out unchanged with its old request id, so an acknowledge of any copy settles
  // the event.
  for (const auto& [host, packet] : resend)
    station_.send(host, kGvcpPort + 1, uint16_t(eventPort), packet.data(), uint32_t(packet.size()));
  for (const PendingWrite& w : due) {
    const std::vector<uint8_t>& p = w.request.data;
    const uint16_t length = be16(&p[4]);
    uint16_t status = kStatusSuccess, written = 0;
    {
      // Locked anew for each command and released before its answer. The writes pass through
      // _writeRegister now, so they are judged by the state at this moment and not at arrival.
      std::lock_guard<std::mutex> hold(lock_);
      for (uint16_t i = 0; i < length; i += 8) {
        status = _writeRegister(w.request, be32(&p[8 + i]), be32(&p[12 + i]));
        if (status != kStatusSuccess) break;
        ++written;
      }
    }
    if (p[1] & 0x01) {
      std::vector<uint8_t> data(4, 0);
      put16(data, 2, written);
      _reply(w.request, status, kWriteRegAck, be16(&p[6]), data);
    }
  }
  // Runs last, after expired control has been released and delayed writes applied, so the stream
  // sees the outcome of both.
  _streamTick();
}

}  // namespace cameras
