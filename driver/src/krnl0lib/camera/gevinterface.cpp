/*
 * Finds cameras through one network adapter by broadcast, opens them by name, and broadcasts
 * address and action commands. The three broadcasting operations share one link with a single send
 * packet and a single receive packet, so each holds the link's mutex from taking the packet until
 * it is done. The socket signals the link's event when datagrams arrive, and the waiting operation
 * then drains them with receive(). refresh() rebuilds the camera list that getDevice() and
 * openDevice() work from, so it has to run before them.
 */
#include "krnl0lib/camera/gevinterface.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gvcp.h"
#include "krnl0lib/realtime/realtimer.h"
#include "krnl0lib/sockets/ipprotocol.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/gevinterface";
constexpr int32_t kLinkPackets = 256;
constexpr int64_t kAnswerTime = 4'000'000;  // 400 ms
constexpr uint32_t kAllHosts = 0xFFFFFFFF;
// More cameras than any adapter carries.
constexpr int32_t kMaxDiscoveredDevices = 256;
constexpr int32_t kForceIpPacket = 64;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t networkWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
// A text may fill its field with no terminating zero, so the length search stops at the field's
// width.
GenTlText fixedText(const uint8_t* p, int32_t width) {
  return GenTlText(reinterpret_cast<const char*>(p), int32_t(strnlen(reinterpret_cast<const char*>(p), size_t(width))));
}
// The time left until deadline as a wait that never means "no limit".
int32_t waitUntil(int64_t deadline) {
  // A deadline that has passed gives 0, which the callers take as time up without waiting. The cap
  // keeps a long wait from turning negative in 32 bits.
  const int64_t left = deadline - _taskMasterTime();
  return left <= 0 ? 0 : int32_t(left > 0x7FFFFFFF ? 0x7FFFFFFF : left);
}

}  // namespace

// --- broadcast link ------------------------------------------------------------------

GevBroadcastLink::~GevBroadcastLink() {
  // The handler points into this link, so it is detached before the socket is let go. After a
  // failed create() there is no socket to detach from.
  if (socket) udpSocket()->setRecvHandler(_Delegate<void()>());
  socket.reset();
  // Both packets are members of the link; popping them empties the queues and frees no memory.
  while (freeSend.pop(nullptr)) {
  }
  while (freeReceive.pop(nullptr)) {
  }
}

// On success the caller owns the link; on failure *out stays null.
int32_t GevBroadcastLink::create(GevBroadcastLink** out, const GevAdapter& adapter) {
  *out = nullptr;
  if (adapter.ip == nullptr)
    return _reportError(qxErrorCode(QXERROR_NOT_READY, 7), "Cannot create camera broadcast link, network adapter has invalid IP-configuration.",
                        kSource, __LINE__);
  auto* link = new GevBroadcastLink();
  link->destination = SocketAddress{ipv4Address(adapter.ipv4() | ~adapter.netmask()), kProtocolUdp, gevreg::kGvcpPort};
  SocketConfig c{};
  c.broadcast = 1;
  c.recvPacketCount = kLinkPackets;
  c.sendPacketCount = kLinkPackets;
  c._setLocalAddress(ipv4Address(adapter.ipv4()));
  c.protocol = kProtocolUdp;
  c.port = 0;
  auto* s = new UdpSocket(adapter.ip, c);
  _NetRef hold(s);
  const int r = s->create();
  if (r != 0) {
    hold.reset();
    delete link;
    return _reportError(r, "Cannot create camera broadcast link, no socket available.", kSource, __LINE__);
  }
  link->socket = hold;
  s->linkIndex = 0;
  s->setRecvHandler(_Delegate<void()>(link, &GevBroadcastLink::_signal));
  link->sendPacket = Packet{link->sendBytes, kPacketBytes, {}};
  link->receivePacket = Packet{link->receiveBytes, kPacketBytes, {}};
  // One packet in each direction: until it is given back, the next request or receive returns
  // null.
  link->freeSend.push(&link->sendPacket);
  link->freeReceive.push(&link->receivePacket);
  *out = link;
  return 0;
}

GevBroadcastLink::Packet* GevBroadcastLink::requestPacket() {
  Packet* p = nullptr;
  if (!freeSend.pop(&p)) return nullptr;
  // Both fields are set anew because callers overwrite them: the address with the all-hosts one,
  // the length with that of the command. Until a command is built, the length means the room
  // available.
  p->address = destination;
  p->length = kPacketBytes;
  return p;
}

// The packet returns to the free queue whether or not sending worked, so the caller must not
// release it after this call.
bool GevBroadcastLink::send(Packet* p) {
  int n = 0;
  const bool sent = udpSocket()->sendTo(p->address, p->data, int(p->length), &n) == 0;
  freeSend.push(p);
  return sent;
}

// Returns null once no datagram can be read. The caller hands a returned packet back with
// releaseReceived() before calling again, as there is no second one.
GevBroadcastLink::Packet* GevBroadcastLink::receive() {
  Packet* p = nullptr;
  if (!freeReceive.pop(&p)) return nullptr;
  for (;;) {
    int n = 0;
    const int r = udpSocket()->recvFrom(&p->address, p->data, int(kPacketBytes), &n);
    if (r == 0) {
      p->length = uint32_t(n);
      return p;
    }
    if (r != QXERROR_NO_MEMORY) break;
    // Larger than any answer: out of the queue with it.
    int size = 0;
    // A call without a buffer asks for the size of the waiting datagram. Reading it into scratch
    // memory removes it, and the loop goes on to the next one; if that cannot be done, the search
    // for a packet ends here.
    if (udpSocket()->recvFrom(nullptr, nullptr, 0, &size) != 0 || size <= 0) break;
    auto* scratch = new (std::nothrow) uint8_t[size_t(size)];
    if (scratch == nullptr) break;
    udpSocket()->recvFrom(nullptr, scratch, size, &n);
    delete[] scratch;
  }
  freeReceive.push(p);
  return nullptr;
}

// --- interface ----------------------------------------------------------------------

GevInterface::~GevInterface() {
  byId.clear();
  devices.clear();
  delete link;
}

// Has to succeed before refresh(), forceIp() or broadcastAction(), which use the link without
// testing it.
int32_t GevInterface::createLink() { return GevBroadcastLink::create(&link, adapter); }

GenTlText GevInterface::getId() { return GenTlText("TODO: Hardware id of KrnlNetworkAdapter"); }

GenTlDevice* GevInterface::getDevice(int32_t index) {
  // Negative indexes pass too, down to minus the count: with three cameras, -3 to 2 are accepted.
  if (index < -devices.size() || index >= devices.size()) return nullptr;
  return devices.at(index)->get();
}

void fillFromDiscovery(GevDeviceInfo* info, const GevDiscoveryInfo& ack, const SocketAddress& sender) {
  // High part 0x0011 and low part 0x22334455 give 0x001122334455.
  info->mac = uint64_t(ack.macHigh) << 32 | ack.macLow;
  const uint8_t* r = ack.rest;  // data byte 24 on
  // The answer lays its fields out like the bootstrap registers, and r starts 24 bytes in. The
  // model name, register 0x68 or 104, is therefore at r + 80.
  info->currentIp = networkWord(r + 12);
  info->subnetMask = networkWord(r + 28);
  info->defaultGateway = networkWord(r + 44);
  info->manufacturerName = fixedText(r + 48, 32);
  info->modelName = fixedText(r + 80, 32);
  info->deviceVersion = fixedText(r + 112, 32);
  info->manufacturerInfo = fixedText(r + 144, 48);
  info->serialNumber = fixedText(r + 192, 16);
  info->userDefinedName = fixedText(r + 208, 16);
  info->controlIp = hostOrderOf(sender.address);
  info->controlPort = uint16_t(sender.port);
  info->versionMajor = ack.versionMajor;
  info->versionMinor = ack.versionMinor;
  info->deviceMode = ack.deviceMode;
  info->supportedIpConfig = ack.supportedIpConfig;
  info->currentIpConfig = ack.currentIpConfig;
}

// Called by refresh() with the link's mutex held. A datagram that does not parse as a discovery
// answer is passed over without an error.
void GevInterface::_collect(const GevBroadcastLink::Packet& packet) {
  GevDiscoveryInfo ack{};
  if (parseDiscoveryAck(GenCpProtocol::GenCpPacket{packet.data, packet.length, packet.length}, &ack) != 0) return;
  _Ptr<GevDeviceInfo> info(new GevDeviceInfo(this));
  fillFromDiscovery(info.get(), ack, packet.address);
  const GenTlText id = info->getId();
  if (byId.find(id) != byId.end()) return;  // a second answer of the same camera
  // Every answer is a camera on the wire, and anyone may answer: past this
  // many the search keeps what it has.
  if (devices.size() >= kMaxDiscoveredDevices) return;
  byId.insert(id, info.get());
  devices.append(info);
}

// The old list goes first, so a search that fails leaves it empty, and a bare pointer from
// getDevice() must not be kept across a call.
int32_t GevInterface::refresh(int32_t flags) {
  link->mutex.request(0);
  byId.clear();
  devices.clear();
  const bool allowBroadcast = (uint32_t(flags) & 0x00800000u) != 0;
  if (allowBroadcast) link->udpSocket()->setBroadcast(true);
  GevBroadcastLink::Packet* out = link->requestPacket();
  if (out == nullptr) {
    link->mutex.release();
    return _reportError(QXERROR_NO_MEMORY, "Cannot refresh camera enumeration, no packet available.", kSource,
                        __LINE__);
  }
  // The all-hosts address replaces the subnet's, so that cameras configured for another subnet can
  // hear the search as well.
  if (allowBroadcast) out->address.address = ipv4Address(kAllHosts);
  GenCpProtocol::GenCpPacket command{out->data, out->length, 0};
  buildDiscovery(command, allowBroadcast);
  out->length = command.length;
  // Answers of an earlier search are not this one's.
  while (GevBroadcastLink::Packet* stale = link->receive()) link->releaseReceived(stale);
  // Reset after the old answers are drained and before sending; a later reset could wipe out the
  // signal of a quick first answer.
  link->event.reset();
  if (!link->send(out)) {
    link->mutex.release();
    return _reportError(qxErrorCode(QXERROR_FAILED, 0xD), "Cannot refresh camera enumeration, sending failed.",
                        kSource, __LINE__);
  }
  // The deadline is fixed once, so answers do not prolong the search. The number of cameras is
  // unknown, so a search that got its command out runs the full time. One signal may stand for
  // several answers, hence the inner loop until receive() returns null.
  const int64_t deadline = _taskMasterTime() + kAnswerTime;
  for (;;) {
    const int32_t wait = waitUntil(deadline);
    const bool timeUp = wait == 0 || link->event.wait(wait) != 0;
    // Answers queued by the time the wait ended came in time, even when the
    // wait ended with the time.
    while (GevBroadcastLink::Packet* in = link->receive()) {
      _collect(*in);
      link->releaseReceived(in);
    }
    if (timeUp) break;
  }
  link->mutex.release();
  return 0;
}

// Only a camera found by the last refresh() can be opened. The result is a new object that the
// caller owns; the found entry stays in the list.
int32_t GevInterface::openDevice(const GenTlText& name, GenTlDevice** out) {
  *out = nullptr;
  GevDeviceInfo* found = nullptr;
  for (auto& d : devices) {
    if (d->getId() == name.c_str()) {
      found = d.get();
      break;
    }
  }
  if (found == nullptr)
    return _reportError(QXERROR_NOT_FOUND, "Cannot open camera, camera not found.", kSource, __LINE__);
  auto* device = new GevDevice(this);
  // The name gives both the hardware address and the index; the found entry supplies only the
  // address and port to connect to.
  device->mac = parseCameraName(name.c_str());
  const int32_t r = device->open(found->controlIp, found->controlPort);
  if (r != 0) {
    delete device;
    return r;
  }
  *out = device;
  return 0;
}

// Packs a name into the layout of GevDeviceInfo::mac: "00:11:22:33:44:55#2" gives
// 0x0002001122334455. Without '#' the index is 0, and text beyond 63 characters is ignored.
uint64_t GevInterface::parseCameraName(const char* text) {
  char copy[64] = {};
  std::strncpy(copy, text, sizeof copy - 1);
  uint64_t index = 0;
  if (char* hash = std::strrchr(copy, '#')) {
    // Base 0 accepts prefixes: "#16" and "#0x10" both give 16, but "#010" is octal and gives 8.
    index = std::strtoull(hash + 1, nullptr, 0);
    *hash = 0;
  }
  uint64_t mac = 0;
  for (char* piece = copy; piece != nullptr;) {
    char* colon = std::strchr(piece, ':');
    if (colon != nullptr) *colon = 0;
    // Each piece shifts the earlier ones up a byte: 0x1122 followed by "33" becomes 0x112233. The
    // mask keeps the last six pieces, so the index bits stay clear.
    mac = (mac * 256 + std::strtoull(piece, nullptr, 16)) & 0xFFFFFFFFFFFFull;
    piece = colon != nullptr ? colon + 1 : nullptr;
  }
  return mac + (index << 48);
}

// Broadcasts an address assignment for the one camera named by its hardware address, then waits
// for that command to be acknowledged unless the new address is 0.
int32_t GevInterface::forceIp(const QXCameraForceIp& record) {
  link->mutex.request(0);
  GevBroadcastLink::Packet* out = link->requestPacket();
  if (out == nullptr) {
    link->mutex.release();
    return _reportError(QXERROR_FAILED, "Cannot send camera forceip command, no packet available.", kSource,
                        __LINE__);
  }
  out->address = SocketAddress{ipv4Address(kAllHosts), kProtocolUdp, gevreg::kGvcpPort};
  // The extra byte ends the name even when hardwareId fills its field completely.
  char name[sizeof record.hardwareId + 1] = {};
  std::memcpy(name, record.hardwareId, sizeof record.hardwareId);
  const uint64_t mac = parseCameraName(name);
  // Highest byte first; the casts drop the index held above bit 47.
  const uint8_t macBytes[6] = {uint8_t(mac >> 40), uint8_t(mac >> 32), uint8_t(mac >> 24),
                               uint8_t(mac >> 16), uint8_t(mac >> 8),  uint8_t(mac)};
  if (out->length < uint32_t(kForceIpPacket)) {
    // Nothing has been sent, so the packet is given back by hand; after send() that would put it
    // in the queue twice.
    link->releaseSend(out);
    link->mutex.release();
    return CAMERA_PACKET_SHORT;
  }
  GenCpProtocol::GenCpPacket command{out->data, out->length, 0};
  // The record's words are byte-swapped for the builder: 0x0100A8C0 goes in as 0xC0A80001.
  buildForceIp(command, macBytes, __builtin_bswap32(record.ip), __builtin_bswap32(record.mask),
               __builtin_bswap32(record.gateway));
  out->length = command.length;
  while (GevBroadcastLink::Packet* stale = link->receive()) link->releaseReceived(stale);
  link->event.reset();
  if (!link->send(out)) {
    link->mutex.release();
    return _reportError(qxErrorCode(QXERROR_FAILED, 5), "Cannot send camera forceip command, sending failed.",
                        kSource, __LINE__);
  }
  // With address 0 no acknowledge is awaited, and a successful send is the whole result.
  if (record.ip == 0) {
    link->mutex.release();
    return 0;
  }
  // Only a FORCEIP_ACK ends the wait: discovery answers that come late and
  // other hosts' datagrams on the port do not.
  const int64_t deadline = _taskMasterTime() + kAnswerTime;
  int32_t result = CAMERA_COMMAND_TIMEOUT;
  bool answered = false;
  while (!answered) {
    const int32_t wait = waitUntil(deadline);
    if (wait == 0 || link->event.wait(wait) != 0) break;
    while (GevBroadcastLink::Packet* in = link->receive()) {
      const GenCpProtocol::GenCpPacket ack{in->data, in->length, in->length};
      // The length test comes first because the code is read from bytes 2 and 3 and the request id
      // from bytes 6 and 7.
      const bool isForceIpAck = in->length >= 8 && (in->data[2] << 8 | in->data[3]) == gvcp::kForceIpAck &&
                                (in->data[6] << 8 | in->data[7]) == gvcp::kBroadcastRequestId;
      if (isForceIpAck) {
        result = parseForceIpAck(ack);
        answered = true;
      }
      // Released before the break, so the only receive packet is back in its queue when the wait
      // ends.
      link->releaseReceived(in);
      if (answered) break;
    }
  }
  link->mutex.release();
  if (!answered)
    return _reportError(CAMERA_COMMAND_TIMEOUT, "Camera forceip command timed out.", kSource, __LINE__);
  if (result != 0) return _reportError(result, "Camera forceip command rejected by camera.", kSource, __LINE__);
  return 0;
}

// No answer is awaited: 0 means that the datagram was sent, not that a camera acted on it.
int32_t GevInterface::broadcastAction(const QXCameraAction& record) {
  link->mutex.request(0);
  GevBroadcastLink::Packet* out = link->requestPacket();
  if (out == nullptr) {
    link->mutex.release();
    return _reportError(QXERROR_FAILED, "Cannot send camera action command, no packet available.", kSource,
                        __LINE__);
  }
  out->address.address = ipv4Address(kAllHosts);
  GenCpProtocol::GenCpPacket command{out->data, out->length, 0};
  const int32_t built = buildAction(command, gvcp::kBroadcastRequestId, 0, record.deviceKey, record.groupKey,
                                    record.groupMask, (record.flags & kCameraActionScheduled) != 0, record.actionTime);
  // A command that could not be built is never sent, so its packet has to be released here.
  if (built != 0) {
    link->releaseSend(out);
    link->mutex.release();
    return built;
  }
  out->length = command.length;
  const bool sent = link->send(out);
  link->mutex.release();
  if (!sent)
    return _reportError(qxErrorCode(QXERROR_FAILED, 5), "Cannot send camera action command, sending failed.", kSource,
                        __LINE__);
  return 0;
}

}  // namespace QXC
