// The stream channel's side in the camera: the receiver it sends to, the
// channel registers, the source-port ping and the packet-size probe.
#include "cpl/errorreport.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevinterface.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/camera/gevstreamlink.h"
#include "krnl0lib/camera/gevstreamlinkplc2pgc1000.h"
#include "krnl0lib/sockets/ipprotocol.h"

#include <cstring>

namespace QXC {

// The debug log's writer (its header names a message-sink record that the
// socket layer's socket address shadows).
void _logWarning(const char* format, ...);

namespace {

constexpr const char* kSource = "src/krnl0lib/camera/gevstreamchannel";
constexpr int32_t kStreamRecvPackets = 1024, kStreamSendPackets = 8;
constexpr int32_t kEthernetHeader = 14;
constexpr int32_t kTestPacketWait = 50'000;  // 5 ms
constexpr int32_t kPingBytes = 64;

using namespace gevstream;

}  // namespace

// Creates the receiver and then opens the channel towards it. On success link is set and holds one
// reference; on failure link is null again.
int32_t GevStream::openLink(bool usePgc1000) {
  const GevAdapter& adapter = device->interface->adapter;
  if (adapter.ip == nullptr)
    return _reportError(qxErrorCode(QXERROR_NOT_READY, 7), "Network adapter has invalid IP-configuration", kSource,
                        __LINE__);
  SocketConfig c{};
  c.recvPacketCount = kStreamRecvPackets;
  c.sendPacketCount = kStreamSendPackets;
  c._setLocalAddress(ipv4Address(adapter.ipv4()));
  c.protocol = kProtocolUdp;
  // Port 0 leaves the choice to the socket layer; openChannel later gives the camera the port from
  // link->localPort().
  c.port = 0;
  // The frame grabber's port receives the blocks itself: its socket only
  // names the stream's address and sends the source-port ping.
  if (usePgc1000) c.recvPacketCount = kStreamSendPackets;
  // Points to the same object as link but through its socket base, which has the releaseRef used
  // on failure.
  Socket* socket = nullptr;
  int32_t r = 0;
  if (usePgc1000) {
    auto* created = new GevStreamLinkPlc2Pgc1000(adapter, c, this);
    // This is the stream's own reference, dropped by releaseLink in the destructor or by the
    // failure branch below.
    created->addRef();
    socket = created;
    link = created;
    r = created->create();
  } else {
    auto* created = new GevStreamLink(adapter, c, this);
    created->addRef();
    socket = created;
    link = created;
    r = created->create();
  }
  if (r == 0) r = openChannel();
  if (r != 0) {
    // Cleared so that the destructor does not touch a receiver that has been given up.
    link = nullptr;
    socket->releaseRef();
    return r;
  }
  parcelId = adapter.parcelId();
  return 0;
}

int32_t GevStream::openChannel() {
  GevControlChannel* control = device->controlChannel;
  uint32_t scp = 0;
  int32_t r = control->readReg(registerAddress(kScp), &scp);
  if (r != 0) return r;
  // A nonzero port means the channel is open in the camera. It is refused only if it already
  // points at this address; a channel aimed elsewhere is closed and redirected below.
  if ((scp & 0xFFFF) != 0) {
    uint32_t scda = 0;
    r = control->readReg(registerAddress(kScda), &scda);
    if (r != 0) return r;
    if (scda == link->localIpv4())
      return _reportError(QXERROR_ALREADY_IN_USE, "Cannot open camera stream, stream already opened.", kSource,
                          __LINE__);
  }
  // The order matters: port 0 closes the channel, the address and packet size are set while it is
  // closed, and writing the real port last opens it.
  if ((r = control->writeReg(registerAddress(kScp), 0, false)) != 0) return r;
  if ((r = control->writeReg(registerAddress(kScda), link->localIpv4(), false)) != 0) return r;
  // Failure is only logged, since the probe below tries sizes of its own.
  if (control->writeReg(registerAddress(kScps), kScpsDoNotFragment | kDefaultPacketSize, false) != 0)
    _logWarning("Camera stream does not support default packet size of %d bytes", int(kDefaultPacketSize));
  if ((r = control->writeReg(registerAddress(kScp), link->localPort(), false)) != 0) return r;
  channelOpen = 1;
  // The result is ignored, so a camera without a source port can still be opened.
  pingSourcePort();
  if (!probePacketSize()) {
    closeChannel();
    return _reportError(QXERROR_FAILED, "Cannot open camera stream, unable to determine MTU.", kSource, __LINE__);
  }
  // Compares prefixes only, so any model name starting with SXG matches. For these the channel is
  // closed and reopened after the probe.
  if (std::strncmp(device->manufacturerName.c_str(), "Baumer", 6) == 0 &&
      std::strncmp(device->modelName.c_str(), "SXG", 3) == 0) {
    if ((r = control->writeReg(registerAddress(kScp), 0, false)) != 0) return r;
    if ((r = control->writeReg(registerAddress(kScp), link->localPort(), false)) != 0) return r;
  }
  return 0;
}

// The result of the write is ignored, so the channel counts as closed here even if the camera does
// not answer.
void GevStream::closeChannel() {
  device->controlChannel->writeReg(registerAddress(kScp), 0, false);
  channelOpen = 0;
}

int32_t GevStream::pingSourcePort() {
  if (!device->hasGvspCapability(gevreg::kCapStreamSourcePort))
    return _reportError(QXERROR_NOT_SUPPORTED, "The camera does not support stream source port pinging.", kSource,
                        __LINE__);
  uint32_t scsp = 0;
  // A failed read leaves scsp at 0 and so ends in the "no port defined" error.
  device->controlChannel->readReg(registerAddress(kScsp), &scsp);
  const uint16_t port = uint16_t(scsp & 0xFFFF);
  if (port == 0)
    return _reportError(QXERROR_FAILED, "Cannot ping camera stream source port, no port defined.", kSource, __LINE__);
  uint8_t ping[kPingBytes] = {};
  if (link->sendDatagram(device->controlIp, port, ping, kPingBytes) != 0)
    return _reportError(CAMERA_TRANSFER_INCOMPLETE, "Unable to send ping to camera stream source port", kSource,
                        __LINE__);
  return 0;
}

// Finds the largest size bit by bit, keeping each step whose test packets arrive. With a limit of
// 1500, the steps 8192 to 2048 are skipped, 1024 is kept, 512 would make 1536 and is skipped, and
// the rest build up to 1500 if all pass. Results are multiples of 4, at most 16380.
bool GevStream::probePacketSize() {
  const GevAdapter& adapter = device->interface->adapter;
  GevControlChannel* control = device->controlChannel;
  probing = 1;
  const int32_t limit = adapter.maxFrameSize - kEthernetHeader;
  // An aggregated adapter gets one test packet per link, and a single loss rejects the size.
  const int32_t tries = adapter.aggregated() ? adapter.linkCount() : 1;
  // Without this capability the arrival of the packet is enough and its contents are not judged.
  const bool checkData = device->hasGvcpCapability(gevreg::kCapTestPacketData);
  int32_t size = 0;
  for (int32_t step = 8192; step >= 4; step /= 2) {
    const int32_t candidate = size | step;
    if (candidate > limit) continue;
    bool passed = true;
    for (int32_t t = 0; t < tries && passed; ++t) {
      testDataGood = 0;
      // A late packet of the last candidate must not pass for this one.
      testEvent.reset();
      link->beginTestPacket();
      // The result is not checked: if no test packet comes, the wait times out and the size is
      // rejected.
      control->writeReg(registerAddress(kScps), kScpsFireTestPacket | kScpsDoNotFragment | uint32_t(candidate), false);
      link->endTestPacket();
      const bool arrived = testEvent.wait(kTestPacketWait) == 0;
      passed = arrived && (!checkData || testDataGood);
    }
    if (passed) size = candidate;
  }
  probing = 0;
  if (size == 0) return false;
  // Stores the size found without the test packet flag. A failure is only logged; start reads the
  // register back, so packetSize follows what the camera holds.
  const int32_t r = control->writeReg(registerAddress(kScps), kScpsDoNotFragment | uint32_t(size), false);
  if (r != 0) _logWarning("Cannot set packet size %d for camera stream (error %08X)", int(size), unsigned(r));
  return true;
}

}  // namespace QXC
