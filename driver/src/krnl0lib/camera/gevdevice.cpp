/*
 * Describes a discovered camera and turns it into an opened device with a control channel, a
 * register port and named streams. GevDevice::open() builds these in order of need: the link, the
 * channel that takes control over it, the capabilities, the port that depends on them, and then
 * the identity strings read through that port. openStream() accepts the names that open() listed,
 * with an optional suffix that selects the grabber link. The destructor takes the parts down so
 * that nothing outlives what it uses.
 */
#include "krnl0lib/camera/gevdevice.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/geveventchannel.h"
#include "krnl0lib/camera/gevinterface.h"
#include "krnl0lib/camera/gevport.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/camera/gevudplink.h"
#include "krnl0lib/sockets/ipprotocol.h"

#include <cstdlib>
#include <cstring>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/gevdevice";
constexpr const char* kPgcSuffix = "(PLC2PGC1000)";

using namespace gevreg;

}  // namespace

// --- the device as discovery found it ---------------------------------------------------

GenTlInterface* GevDeviceInfo::getInterface() { return interface; }

GenTlText GevDeviceInfo::getDisplayName() {
  GenTlText text(getVendor());
  text.append(" ");
  text.append(getModel());
  text.append("(");
  text.append(getSerialNumber());
  text.append(")");
  return text;
}

GenTlText GevDeviceInfo::getId() {
  // The low 48 bits are the MAC address and the high 16 an index, appended when it is not 0. For
  // example, 0x0001001122334455 gives 00:11:22:33:44:55#1.
  GenTlText id = GenTlText::format("%02X:%02X:%02X:%02X:%02X:%02X", unsigned(mac >> 40) & 0xFF,
                                   unsigned(mac >> 32) & 0xFF, unsigned(mac >> 24) & 0xFF, unsigned(mac >> 16) & 0xFF,
                                   unsigned(mac >> 8) & 0xFF, unsigned(mac) & 0xFF);
  const unsigned index = unsigned(mac >> 48);
  if (index != 0) id.append(GenTlText::format("#%d", int(index)));
  return id;
}

// This and the next three methods refuse with a reported code, because a discovery result has no
// connection to the camera.
int32_t GevDeviceInfo::refreshStreams() {
  return _reportError(QXERROR_NOT_SUPPORTED, "Cannot refresh camera stream enum on readonly object.", kSource, __LINE__);
}
int32_t GevDeviceInfo::openStream(const GenTlText&, GenTlStream**) {
  return _reportError(QXERROR_NOT_SUPPORTED, "Cannot open camera stream on readonly object.", kSource, __LINE__);
}
int32_t GevDeviceInfo::installErrorHandler(const GenTlDeviceErrorHandler&) {
  return _reportError(QXERROR_NOT_SUPPORTED, "Cannot install camera error handler on readonly object.", kSource,
                      __LINE__);
}
int32_t GevDeviceInfo::installEventHandler(const GenTlDeviceEventHandler&) {
  return _reportError(QXERROR_NOT_SUPPORTED, "Cannot install camera event handler on readonly object.", kSource,
                      __LINE__);
}

// --- the opened device ------------------------------------------------------------------

GevDevice::GevDevice(GevInterface* interface) : GevDeviceInfo(interface) {}

GevDevice::~GevDevice() {
  // The event channel's task ends with the channel, before the handler goes.
  delete eventChannel;
  eventChannel = nullptr;
  // The heartbeat task may still raise an error until the control channel goes.
  handlerLock.request();
  eventHandler = GenTlDeviceEventHandler();
  errorHandler = GenTlDeviceErrorHandler();
  handlerLock.release();
  // The port was built on the control channel and therefore goes before it.
  delete port;
  port = nullptr;
  delete controlChannel;
  controlChannel = nullptr;
  streamNames.clear();
}

GenTlText GevDevice::getStreamName(int32_t index) {
  // For two streams, the indexes -2 to 1 pass; others give an empty text.
  if (index < -streamNames.size() || index >= streamNames.size()) return GenTlText();
  return *streamNames.at(index);
}

GenTlPort* GevDevice::getPort() { return port; }

GenTlText GevDevice::readStringRegister(uint32_t address, int32_t size) {
  char text[64] = {};
  // Returns an empty text for a size outside 1 to 64, before open() has created the port, and when
  // the read fails.
  if (size <= 0 || size > int32_t(sizeof text) || port == nullptr || port->readMem(address, text, size) != 0)
    return GenTlText();
  // A string that fills its register has no terminating zero, so the length is bounded by size.
  return GenTlText(text, int32_t(strnlen(text, size_t(size))));
}

GenTlText GevDevice::getUserDefinedName() {
  if (!hasGvcpCapability(kCapUserDefinedName)) return GenTlText();
  return readStringRegister(kUserDefinedName, 16);
}

// A failure to create the link or to gain control ends the opening. Once control is held, a
// register that cannot be read does not: the value derived from it is left unset and open() still
// returns 0.
int32_t GevDevice::open(uint32_t ip, uint16_t cameraPort) {
  controlIp = ip;
  controlPort = cameraPort;
  controlChannel = new GevControlChannel(this);
  auto* link = new GevControlLink(SocketAddress{ipv4Address(ip), kProtocolUdp, cameraPort});
  const int32_t created = link->create(interface->adapter);
  if (created != 0) {
    // The channel does not own the link yet, so it is deleted here. After the assignment below the
    // channel's destructor does that, and a failed open() can simply return.
    delete link;
    return created;
  }
  link->owner = controlChannel;
  controlChannel->link = link;
  controlChannel->installLinkHandler();
  const int32_t r = controlChannel->open();
  if (r != 0) return r;
  // The capabilities first: the port needs to know whether the camera has a
  // manifest table.
  controlChannel->readReg(kGvcpCapability, &gvcpCapability);
  port = new GevPort(controlChannel, hasGvcpCapability(kCapManifest));
  manufacturerName = readStringRegister(kManufacturerName, 32);
  modelName = readStringRegister(kModelName, 32);
  deviceVersion = readStringRegister(kDeviceVersion, 32);
  manufacturerInfo = readStringRegister(kManufacturerInfo, 48);
  uint32_t value = 0;
  // The major version is in the upper half: 0x00020001 gives 2 and 1.
  if (controlChannel->readReg(kVersion, &value) == 0) versionMajor = value >> 16, versionMinor = value & 0xFFFF;
  controlChannel->readReg(kDeviceMode, &deviceMode);
  controlChannel->readReg(kGvcpCapability, &gvcpCapability);
  controlChannel->readReg(kGvspCapability, &gvspCapability);
  // The bootstrap registers have room for 512 stream channels and one
  // message channel; a larger count is the camera's error, not a reason to
  // allocate a name per channel.
  if (controlChannel->readReg(kStreamChannelCount, &value) == 0) {
    streamChannelCount = int32_t(value < kMaxStreamChannels ? value : kMaxStreamChannels);
  }
  if (controlChannel->readReg(kMessageChannelCount, &value) == 0) messageChannelCount = value != 0 ? 1 : 0;
  if (hasGvcpCapability(kCapSerialNumber)) serialNumber = readStringRegister(kSerialNumber, 16);
  controlChannel->readReg(kSupportedIpConfig, &supportedIpConfig);
  controlChannel->readReg(kCurrentIpConfig, &currentIpConfig);
  // The register value arrives in host order and is kept in network order, so 0x0A0B0C0D is stored
  // as 0x0D0C0B0A. The mask and the gateway are treated alike.
  if (controlChannel->readReg(kCurrentIp, &value) == 0) currentIp = __builtin_bswap32(value);
  if (controlChannel->readReg(kSubnetMask, &value) == 0) subnetMask = __builtin_bswap32(value);
  if (controlChannel->readReg(kDefaultGateway, &value) == 0) defaultGateway = __builtin_bswap32(value);
  streamNames.clear();
  for (int32_t i = 0; i < streamChannelCount; ++i) streamNames.append(GenTlText::format("STREAM%d", i));
  return 0;
}

int32_t GevDevice::openStream(const GenTlText& name, GenTlStream** out) {
  *out = nullptr;
  const char* text = name.c_str();
  // Skips the six letters of STREAM; a shorter name gets index 0 and fails the comparison below.
  const int32_t index = name.length() > 6 ? int32_t(std::strtol(text + 6, nullptr, 10)) : 0;
  const GenTlText plain = GenTlText::format("STREAM%d", index);
  GenTlText grabber = plain;
  grabber.append(GenTlText(kPgcSuffix));
  const bool usePgc = name == grabber.c_str();
  // Comparing with the name rebuilt from the index rejects loose spellings: STREAM01 parses as 1,
  // but STREAM1 is not what was passed.
  if (!(name == plain.c_str()) && !usePgc)
    return _reportError(QXERROR_NOT_FOUND, "Cannot open camera stream, invalid stream name.", kSource, __LINE__);
  // Still needed after the name check, since STREAM-1 rebuilds to itself.
  if (index < 0 || index >= streamChannelCount)
    return _reportError(QXERROR_NOT_FOUND, "Cannot open camera stream, stream not found.", kSource, __LINE__);
  auto* stream = new GevStream(this, index);
  const int32_t r = stream->openLink(usePgc);
  // The caller receives the stream only after its link has opened; until then it is deleted here
  // and out stays null.
  if (r != 0) {
    delete stream;
    return r;
  }
  *out = stream;
  return 0;
}

}  // namespace QXC
