/*
 * Carries a camera from the moment an opened device is taken over until it is let go, and gives
 * the calls in between their paths to the hardware. Taking over builds a node map from the
 * camera's own description and hooks the error callback; releasing undoes this in reverse
 * dependency order. Register and memory calls go straight to the device, with stricter address
 * rules for GigE Vision. Device events travel from the callback into the event queue, then a
 * signal wakes the application, which fetches, optionally binds to the node map, and releases each
 * record. Separate mutexes guard the node map's event data and the stream set.
 */
#include "krnl0lib/camera/krnlcameradevice.h"

#include "cpl/errorreport.h"
#include "krnl0lib/camera/cameraerror.h"
#include "krnl0lib/camera/cameraeventqueue.h"
#include "krnl0lib/camera/chunkparser.h"
#include "krnl0lib/camera/genicamport.h"
#include "krnl0lib/camera/gevcontrolchannel.h"
#include "krnl0lib/camera/gevdevice.h"
#include "krnl0lib/camera/gevevents.h"
#include "krnl0lib/camera/gevstream.h"
#include "krnl0lib/camera/gevstreamlinkbase.h"
#include "krnl0lib/camera/krnlcamerastream.h"
#include "krnl0lib/camera/ziparchive.h"
#include "krnl0lib/genicam/elementcode.h"
#include "krnl0lib/genicam/genicamreader.h"
#include "krnl0lib/genicam/nodemap.h"
#include "krnl0lib/genicam/portnode.h"

#include <cstring>
#include <memory>
#include <new>

namespace QXC {
namespace {

constexpr const char* kSource = "src/krnl0lib/camera/krnlcameradevice";
constexpr int32_t kWaitForever = 0;
constexpr uint16_t kNoStreamChannel = 0xFFFF;
// Schema 1.1.0: older GigE Vision descriptions reach whole registers through
// register commands.
constexpr uint32_t kSchemaWithMemoryAccess = 0x010100;

// Compares the last four characters without regard to case. Setting bit 0x20 turns A-Z into a-z
// and is skipped for other characters, so "Cam.ZIP" gives the tail ".zip" and matches. Names under
// four characters are refused first, since n - 4 would wrap around.
bool nameEndsWithZip(const char* name) {
  const size_t n = std::strlen(name);
  if (n < 4) return false;
  char tail[5] = {};
  for (int i = 0; i < 4; ++i) tail[i] = char(name[n - 4 + i] | (name[n - 4 + i] >= 'A' && name[n - 4 + i] <= 'Z' ? 0x20 : 0));
  return std::strcmp(tail, ".zip") == 0;
}

struct BlockFree {
  void operator()(uint8_t* block) const { delete[] block; }
};
using Block = std::unique_ptr<uint8_t[], BlockFree>;

// Returns null when memory runs out instead of throwing, so callers test the block. Size 0 still
// gets one byte of storage.
Block allocBlock(uint32_t size) { return Block(new (std::nothrow) uint8_t[size == 0 ? 1 : size]); }

}  // namespace

// The mutex reference is declared before held_, so it is bound by the time held_ is computed from
// the request. held_ records whether the request succeeded, and the destructor releases only then.
CameraGenicamLock::CameraGenicamLock(KrnlCameraDevice* camera)
    : mutex_(camera->genicamMutex), held_(mutex_.request(kWaitForever) == 0) {}
CameraGenicamLock::~CameraGenicamLock() {
  if (held_) mutex_.release();
}

CameraStreamLock::CameraStreamLock(KrnlCameraDevice* camera)
    : mutex_(camera->streamMutex), held_(mutex_.request(kWaitForever) == 0) {}
CameraStreamLock::~CameraStreamLock() {
  if (held_) mutex_.release();
}

KrnlCameraDevice::KrnlCameraDevice(int32_t type, const _string<char>& name, uint32_t flags,
                                   KrnlCameraInterface* interface)
    : KrnlHandle(type, name, flags), openFlags(flags), interface(interface), errorSlot(this), eventSlot(this) {}

KrnlCameraDevice::~KrnlCameraDevice() {
  // A camera ended without its own close still leaves its streams and its
  // interface's set.
  close();
  // Harmless after close, because releaseDevice sets each pointer it deletes to null. It also
  // frees an event queue that fetchEvent made while the camera had no device.
  releaseDevice();
  // releaseDevice leaves the parser alone and attachDevice creates one only when there is none, so
  // this is where it ends.
  delete chunkParser;
}

int32_t KrnlCameraDevice::attachDevice(GenTlDevice* opened) {
  // Ownership passes here, before anything can fail: after an error return the caller must not use
  // or delete the opened device.
  device = opened;
  if (usesGenicam()) {
    const int32_t result = buildNodeMap();
    if (result != 0) {
      delete device;
      device = nullptr;
      return result;
    }
    // A camera opened without GenICam has no node map and so gets no parser, nor does one whose
    // transport is neither "GEV" nor "U3V".
    if (nodeMap != nullptr && chunkParser == nullptr) {
      const GenTlText transport = device->getTlType();
      if (std::strcmp(transport.c_str(), "GEV") == 0) chunkParser = new GevChunkParser(this);
      else if (std::strcmp(transport.c_str(), "U3V") == 0) chunkParser = new U3VChunkParser(this);
    }
  }
  // The callback captures this camera by plain pointer, so it must be taken off before the camera
  // goes away; releaseDevice does that.
  device->installErrorHandler(GenTlDeviceErrorHandler(
      [this](GenTlObject* source, GenTlErrorEvent* event) { return onDeviceError(source, event); }));
  device->refreshStreams();
  return 0;
}

void KrnlCameraDevice::releaseDevice() {
  if (device != nullptr) {
    // The order matters from here on. The callbacks go first because they use the event queue and
    // this object. The node map goes before the adapter its port node points at, and the adapter
    // before the device it was constructed with.
    device->installEventHandler(GenTlDeviceEventHandler());
    device->installErrorHandler(GenTlDeviceErrorHandler());
  }
  delete eventQueue;
  eventQueue = nullptr;
  delete nodeMap;
  nodeMap = nullptr;
  delete portAdapter;
  portAdapter = nullptr;
  delete device;
  device = nullptr;
}

// ---- node map --------------------------------------------------------------------------

int32_t KrnlCameraDevice::buildNodeMap() {
  // Each failing step moves on to the next URL, so one unreadable description does not spoil the
  // rest. The error at the end is reached when no URL yields a node map, including when the device
  // has no port or no URLs.
  char name[CameraXmlFiles::kNameSize];
  GenTlPort* port = device->getPort();
  for (int32_t index = 0; port != nullptr && index < port->getUrlCount(); ++index) {
    uint32_t length = 0;
    if (descriptionCache.getXmlInfo(port, index, name, &length) != 0) continue;
    Block file = allocBlock(length);
    if (!file || descriptionCache.readXmlFile(port, index, file.get(), length) != 0) continue;
    uint32_t textLength = length;
    if (nameEndsWithZip(name)) {
      ZipArchive archive;
      archive.open(file.get(), file.get() + length);
      if (archive.entries().size() == 0) continue;
      // Only the archive's first entry is taken as the description. Its stated size is checked
      // against the archive length before it decides how much to allocate.
      const uint8_t* entry = *archive.entries().at(0);
      if (!ZipArchive::sizeFitsArchive(entry, length)) continue;
      const uint32_t size = ZipArchive::uncompressedSize(entry);
      Block inflated = allocBlock(size);
      if (!inflated || !archive.extract(entry, inflated.get())) continue;
      // The archive was opened over the memory of file, so the packed bytes may be replaced only
      // after extraction. From here file and textLength describe plain text in both cases.
      file = std::move(inflated);
      textLength = size;
    }
    GeniCam::NodeMap* built = nullptr;
    GeniCam::_buildNodeMap(file.get(), int32_t(textLength), &built);
    // The previous map goes before the previous adapter is deleted below, since its port node may
    // still point there. A null result counts as a failed description and leads to the next URL.
    delete nodeMap;
    nodeMap = built;
    if (nodeMap == nullptr) continue;

    GeniCam::PortImp* adapter = nullptr;
    // The version compares as one number: 1.0.1 is 0x010001, below 0x010100, so a GigE Vision
    // camera with it gets the legacy port. Devices of other types get the ordinary port whatever
    // their schema.
    if (nodeMap->schemaVersion < kSchemaWithMemoryAccess && device->getType() == GenTlGevDevice) {
      adapter = new GenicamLegacyPort(device);
    } else {
      adapter = new GenicamPort(device);
    }
    delete portAdapter;
    portAdapter = adapter;
    // Connects the map to the hardware. A description without a port node named "Device" is still
    // accepted, but then no node receives the adapter here.
    GeniCam::Node* port = nodeMap->find(GeniCam::GString("Device"));
    if (port != nullptr && port->getNodeType() == GeniCam::kNodeTypePort) {
      static_cast<GeniCam::PortNode*>(port)->portObject = portAdapter;
    }
    return 0;
  }
  return _reportError(CAMERA_DESCRIPTION_NOT_READABLE, "GenICam file not readable", kSource, __LINE__);
}

GeniCam::Node* KrnlCameraDevice::_findNode(const char* name) const {
  if (nodeMap == nullptr || name == nullptr) return nullptr;
  return nodeMap->find(GeniCam::GString(name));
}

// ---- registers and memory -----------------------------------------------------------------

int32_t KrnlCameraDevice::readRegister(uint64_t address, void* buffer) {
  // GigE Vision registers go through the control channel with a 32-bit address. Address
  // 0x100000000 is divisible by 4, yet the shift gives 1 and it is refused; the cast would
  // otherwise turn it into 0. The buffer must hold four bytes and is written only on success.
  if (isGev()) {
    if (address % 4 != 0) {
      return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot read camera register, misaligned address.", kSource, __LINE__);
    }
    if (address >> 32) {
      return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot read camera register, address out of range.", kSource,
                          __LINE__);
    }
    uint32_t value = 0;
    const int32_t result = static_cast<GevDevice*>(device)->controlChannel->readReg(uint32_t(address), &value);
    if (result == 0) std::memcpy(buffer, &value, 4);
    return result;
  }
  uint32_t value = 0;
  const int32_t result = device->getPort()->readMem(address, &value, 4);
  if (result != 0) return result;
  // Brings the value into the processor's little-endian order: bytes 12 34 56 78 from a big-endian
  // camera load as 0x78563412 and become 0x12345678.
  if (device->isBigEndian()) value = __builtin_bswap32(value);
  std::memcpy(buffer, &value, 4);
  return 0;
}

int32_t KrnlCameraDevice::writeRegister(uint64_t address, uint32_t value, bool noAck) {
  if (isGev()) {
    if (address % 4 != 0) {
      return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot write camera register, misaligned address.", kSource,
                          __LINE__);
    }
    if (address >> 32) {
      return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot write camera register, address of out range.", kSource,
                          __LINE__);
    }
    return static_cast<GevDevice*>(device)->controlChannel->writeReg(uint32_t(address), value, noAck);
  }
  // The reverse of the swap in readRegister, so a value written and read back keeps its meaning.
  // The control channel path above takes the value unswapped.
  if (device->isBigEndian()) value = __builtin_bswap32(value);
  return device->getPort()->writeMem(address, &value, 4, noAck);
}

int32_t KrnlCameraDevice::readMemory(uint64_t address, void* buffer, uint32_t length) {
  // Memory is passed on as raw bytes, with no swap for big-endian devices. The multiple-of-four
  // rule applies to GigE Vision alone.
  if (isGev()) {
    if (address % 4 != 0) {
      return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot read camera memory, misaligned address.", kSource, __LINE__);
    }
    if (length % 4 != 0) {
      return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot read camera memory, misaligned length.", kSource, __LINE__);
    }
  }
  // The port takes a signed length, so 0x80000000, which passes the alignment test, would turn
  // negative in the cast.
  if (length > uint32_t(INT32_MAX)) return QXERROR_OUT_OF_RANGE;
  return device->getPort()->readMem(address, buffer, int32_t(length));
}

int32_t KrnlCameraDevice::writeMemory(uint64_t address, const void* buffer, uint32_t length, bool noAck) {
  if (isGev()) {
    if (address % 4 != 0) {
      return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot write camera memory, misaligned address.", kSource, __LINE__);
    }
    if (length % 4 != 0) {
      return _reportError(CAMERA_BAD_ALIGNMENT, "Cannot write camera memory, misaligned length.", kSource, __LINE__);
    }
  }
  if (length > uint32_t(INT32_MAX)) return QXERROR_OUT_OF_RANGE;
  return device->getPort()->writeMem(address, buffer, int32_t(length), noAck);
}

// ---- description files ----------------------------------------------------------------------

int32_t KrnlCameraDevice::getXmlInfo(int32_t index, char* name, uint32_t* length) {
  // This and the three calls below use the device without a null test, so a device must be
  // attached.
  return descriptionCache.getXmlInfo(device->getPort(), index, name, length);
}

int32_t KrnlCameraDevice::readXmlFile(int32_t index, void* buffer, uint32_t size) {
  return descriptionCache.readXmlFile(device->getPort(), index, buffer, size);
}

int32_t KrnlCameraDevice::getXmlInfoUnzipped(int32_t index, char* name, uint32_t* length) {
  return descriptionCache.getXmlInfoUnzipped(device->getPort(), index, name, length);
}

int32_t KrnlCameraDevice::getXmlFileUnzipped(int32_t index, void* buffer, uint32_t size) {
  return descriptionCache.getXmlFileUnzipped(device->getPort(), index, buffer, size);
}

// ---- streams ------------------------------------------------------------------------------------

void KrnlCameraDevice::addStream(KrnlCameraStream* stream) {
  CameraStreamLock lock(this);
  // The set holds plain pointers and does not own the streams. A stream must be removed before it
  // is deleted, or _reconfigureStreams would walk onto it.
  streams.insert(stream);
}

void KrnlCameraDevice::removeStream(KrnlCameraStream* stream) {
  CameraStreamLock lock(this);
  streams.eraseKey(stream);
}

// ---- device callbacks and camera events --------------------------------------------------------

int32_t KrnlCameraDevice::onDeviceError(GenTlObject*, GenTlErrorEvent* event) {
  const int32_t code = event->getCode();
  // Streams are set up again before the signal, so an application woken by the reconnect finds
  // that work already done. The code is stored before signalling for the same reason.
  if (uint32_t(code) == uint32_t(CAMERA_RECONNECTED)) _reconfigureStreams();
  errorSlot.code = code;
  SignalSlot::signal(&errorSlot);
  return 0;
}

// After the camera came back, a stream whose channel no longer points at
// its receiver is set up again.
void KrnlCameraDevice::_reconfigureStreams() {
  // Held for the whole walk, register access included, so addStream and removeStream wait until it
  // ends.
  CameraStreamLock lock(this);
  for (auto i = streams.begin(); i != streams.end(); i.increment()) {
    KrnlCameraStream* object = *i;
    if (object->stream == nullptr || object->stream->getType() != GenTlGevStream) continue;
    auto* stream = static_cast<GevStream*>(object->stream);
    if (stream->link == nullptr || stream->device == nullptr || stream->device->controlChannel == nullptr) continue;
    GevControlChannel* channel = stream->device->controlChannel;
    // A stream is left alone only if both registers read back and match the local address and
    // port. Only the low 16 bits of the port register count: 0x8000C350 compares as 0xC350, port
    // 50000. A failed read is treated like a mismatch.
    uint32_t destination = 0, port = 0;
    if (channel->readReg(stream->registerAddress(gevstream::kScda), &destination) == 0 &&
        destination == stream->link->localIpv4() &&
        channel->readReg(stream->registerAddress(gevstream::kScp), &port) == 0 &&
        (port & 0xFFFF) == stream->link->localPort()) {
      continue;
    }
    channel->writeReg(stream->registerAddress(gevstream::kScp), 0, false);
    stream->channelOpen = 0;
    stream->openChannel();
  }
}

int32_t KrnlCameraDevice::onDeviceEvent(GenTlDevice*, GenTlGenApiEvent* event) {
  // Without a queue the event is dropped and reported as handled.
  if (eventQueue == nullptr) return 0;
  // These defaults stand for events that are not GigE Vision device events: time 0, block 0 and
  // channel -1.
  int64_t timestamp = 0, blockId = 0;
  int32_t channelIndex = -1;
  if (event->getType() == GenTlGevDeviceEvent) {
    GevEvent* gev = static_cast<GevDeviceEvent*>(event)->event.get();
    timestamp = int64_t(gev->getTimestamp());
    blockId = int64_t(gev->getBlockId());
    // 0xFFFF: the event names no stream channel.
    const uint16_t channel = gev->getStreamChannel();
    channelIndex = channel == kNoStreamChannel ? -1 : channel;
  }
  const int32_t result = eventQueue->put(int32_t(event->getEventId()), timestamp, blockId, channelIndex,
                                         event->getData(), event->getDataSize());
  // The signal follows only a successful put, so a woken task has a record to fetch.
  if (result != 0) return result;
  SignalSlot::signal(&eventSlot);
  return 0;
}

int32_t KrnlCameraDevice::_ensureEventQueue() {
  if (eventQueue != nullptr) return 0;
  int32_t result = 0;
  eventQueue = CameraEventQueue::create(&result);
  return result;
}

int32_t KrnlCameraDevice::installEventHandler(KrnlSignal* signal) {
  if (signal == nullptr) {
    // The device callback is removed before the signal slot is cleared. The queue stays, so
    // records already waiting can still be fetched and released.
    if (device != nullptr) device->installEventHandler(GenTlDeviceEventHandler());
    SignalSlot::install(&eventSlot, nullptr);
    return 0;
  }
  if (eventQueue == nullptr) {
    // A queue whose resize fails stays in place, empty.
    auto* queue = new CameraEventQueue();
    const int32_t result = queue->resize();
    eventQueue = queue;
    if (result != 0) return result;
  }
  // Queue and slot are in place before the device callback is hooked up, because onDeviceEvent
  // uses both from its first call.
  const int32_t result = SignalSlot::install(&eventSlot, signal);
  if (result != 0) return result;
  if (device != nullptr) {
    device->installEventHandler(GenTlDeviceEventHandler(
        [this](GenTlDevice* source, GenTlGenApiEvent* event) { return onDeviceEvent(source, event); }));
  }
  return 0;
}

int32_t KrnlCameraDevice::fetchEvent(QXCameraEvent* record) {
  const int32_t result = _ensureEventQueue();
  if (result != 0) return result;
  return eventQueue->fetch(record);
}

int32_t KrnlCameraDevice::releaseEvent(const QXCameraEvent* record) {
  // Node map entries pointing at the packet are erased before the queue gets it back; otherwise
  // features could read data of a later event. The genicam mutex is dropped again before the queue
  // is called.
  if (nodeMap != nullptr) {
    CameraGenicamLock lock(this);
    _eraseEventData(record->driverData);
  }
  if (eventQueue == nullptr) {
    return _reportError(QXERROR_FAILED, "Cannot release event, no event queue available.", kSource, __LINE__);
  }
  return eventQueue->release(record);
}

int32_t KrnlCameraDevice::setEventData(const QXCameraEvent* record) {
  if (nodeMap == nullptr) {
    return _reportError(QXERROR_NOT_SUPPORTED, "Cannot not set event data, no GenICam available.", kSource, __LINE__);
  }
  CameraGenicamLock lock(this);
  // Event id -1 only unbinds. The pointer is compared and never read, so it needs no check against
  // the queue.
  if (record->eventId == -1) {
    _eraseEventData(record->driverData);
    return 0;
  }
  // Only a packet of this camera's queue may be named: the node map reads
  // event features from it.
  if (eventQueue == nullptr ||
      eventQueue->packets.find(reinterpret_cast<const uint8_t*>(record->driverData)) == eventQueue->packets.end() ||
      record->dataLength < 0 || record->dataLength > CameraEventQueue::kPacketDataBytes) {
    return _reportError(QXERROR_BAD_PARAMETER, "Cannot set event data, invalid event data pointer.", kSource,
                        __LINE__);
  }
  // The map keeps the pointer itself, so the packet must stay unreleased while its features are
  // read; releaseEvent removes the entry.
  nodeMap->putEventData(record->eventId, reinterpret_cast<const void*>(record->driverData), record->dataLength);
  return 0;
}

void KrnlCameraDevice::_eraseEventData(uint64_t driverData) {
  const auto* data = reinterpret_cast<const uint8_t*>(driverData);
  for (auto i = nodeMap->eventData.begin(); i != nodeMap->eventData.end();) {
    auto e = i;
    // Steps on before erasing, as erasing e would invalidate an iterator still standing on it. The
    // walk goes to the end because one packet may be bound under several event ids.
    i.increment();
    if (e->value.data == data) nodeMap->eventData.erase(e);
  }
}

}  // namespace QXC
