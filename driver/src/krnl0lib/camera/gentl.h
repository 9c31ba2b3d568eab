// The camera service's view of every camera: abstract classes shaped after the
// GenTL module hierarchy (interface, device, port, stream, buffer, events).
// GigE Vision and USB3 Vision implement them; the camera objects behind the
// camera API use nothing else. Slot order matters: the order of the virtual
// operations below is the order callers rely on.
#pragma once

#include "cpl/string.h"
#include "kclosure.h"
#include "kptr.h"

#include <cstdint>

namespace QXC {

// The code answered by getType: callers tell the transport of an object by it.
enum GenTlObjectType : int32_t {
  GenTlGevInterface = 2,
  GenTlGevDeviceInfo = 3,
  GenTlGevDevice = 4,
  GenTlGevDeviceError = 5,
  GenTlGevDeviceEvent = 6,
  GenTlGevStream = 7,
  GenTlGevStreamEventDroppedBlock = 8,
  GenTlGevBuffer = 9,
  GenTlU3VInterface = 11,
  GenTlU3VDeviceInfo = 12,
  GenTlU3VDevice = 13,
  GenTlU3VDeviceEvent = 14,
  GenTlU3VStream = 15,
  GenTlU3VStreamEventDroppedBlock = 16,
  GenTlU3VBuffer = 17,
};

// Texts are the driver's reference-counted strings, returned by value.
using GenTlText = _string<char>;

class GenTlInterface;
class GenTlDevice;
class GenTlPort;
class GenTlStream;
class GenTlBuffer;
class GenTlErrorEvent;
class GenTlGenApiEvent;
class GenTlObject;

// Handlers, each returning a result code; an empty (default) delegate stands
// for "no handler".
using GenTlDeviceErrorHandler = _Delegate<int32_t(GenTlObject*, GenTlErrorEvent*)>;
using GenTlDeviceEventHandler = _Delegate<int32_t(GenTlDevice*, GenTlGenApiEvent*)>;
using GenTlBufferHandler = _Delegate<int32_t(GenTlStream*)>;
using GenTlStreamErrorHandler = _Delegate<int32_t(GenTlStream*, GenTlErrorEvent*)>;

class GenTlObject {
 public:
  virtual ~GenTlObject() = default;
  virtual int32_t getType() = 0;
};

class GenTlInterface : public GenTlObject {
 public:
  virtual int32_t reserved2() { return 0; }
  virtual GenTlText getId() = 0;
  virtual GenTlText getTlType() = 0;
  // Rebuilds the list of devices (discovery).
  virtual int32_t refresh(int32_t flags) = 0;
  virtual int32_t getDeviceCount() = 0;
  // A negative index counts from the end: -1 is the last device.
  virtual GenTlDevice* getDevice(int32_t index) = 0;
  virtual int32_t openDevice(const GenTlText& name, GenTlDevice** device) = 0;
  virtual GenTlText getName() = 0;
};

class GenTlDevice : public GenTlObject {
 public:
  virtual GenTlInterface* getInterface() = 0;
  virtual GenTlText getId() = 0;
  virtual GenTlText getTlType() = 0;
  virtual int32_t refreshStreams() = 0;
  virtual int32_t getStreamCount() = 0;
  virtual GenTlText getStreamName(int32_t index) = 0;
  virtual GenTlPort* getPort() = 0;
  virtual int32_t openStream(const GenTlText& name, GenTlStream** stream) = 0;
  virtual int32_t installErrorHandler(const GenTlDeviceErrorHandler& handler) = 0;
  virtual int32_t installEventHandler(const GenTlDeviceEventHandler& handler) = 0;
  virtual GenTlText getDisplayName() = 0;
  virtual GenTlText getVendor() = 0;
  virtual GenTlText getModel() = 0;
  virtual GenTlText getUserDefinedName() = 0;
  virtual GenTlText getSerialNumber() = 0;
  virtual GenTlText getVersion() = 0;
  // Ticks per second of the device's time stamps; 0 when not known.
  virtual int64_t getTimestampFrequency() = 0;
  virtual int32_t reserved19() { return 0; }
  virtual bool isBigEndian() = 0;
};

// A transport's entry of its description files (GigE Vision: the manifest).
struct GenTlUrlEntry;

class GenTlPort {
 public:
  virtual ~GenTlPort() = default;
  virtual int32_t readMem(uint64_t address, void* data, int32_t count) = 0;
  virtual int32_t writeMem(uint64_t address, const void* data, int32_t count, bool noAck) = 0;
  virtual int32_t getUrlCount() = 0;
  virtual const GenTlUrlEntry* getUrlEntry(int32_t index) = 0;
  virtual GenTlText getUrl(int32_t index) = 0;
};

class GenTlStream : public GenTlObject {
 public:
  virtual GenTlDevice* getDevice() = 0;
  virtual GenTlText getName() = 0;
  virtual GenTlText getTlType() = 0;
  virtual int32_t getBufferCount() = 0;
  virtual GenTlBuffer* getBuffer(int32_t index) = 0;
  virtual int32_t announceBuffer(void* memory, int32_t size, void* userContext) = 0;
  virtual int32_t allocBuffer(GenTlBuffer** buffer, int32_t size, void* userContext) = 0;
  virtual int32_t revokeBuffer(GenTlBuffer* buffer) = 0;
  virtual int32_t start(int64_t frameCount) = 0;
  virtual int32_t stop(bool abort) = 0;
  virtual int32_t flush(int32_t mode) = 0;
  virtual int32_t installBufferHandler(const GenTlBufferHandler& handler) = 0;
  virtual int32_t installErrorHandler(const GenTlStreamErrorHandler& handler) = 0;
  virtual int32_t popOutputBuffer(GenTlBuffer** buffer) = 0;
  virtual int32_t queueBuffer(GenTlBuffer* buffer) = 0;
  virtual int32_t reserved17() { return 0; }
  virtual int32_t reserved18() { return 0; }
  virtual int32_t getAnnouncedCount() = 0;
  virtual int32_t getQueuedCount() = 0;
  virtual int32_t getOutputCount() = 0;
  virtual int32_t reserved22() { return 0; }
  virtual int32_t readPayloadSize() = 0;
  virtual bool isAcquiring() = 0;
  virtual bool canReadPayloadSize() = 0;
  virtual int32_t reserved26() { return 0; }
  virtual int32_t constant27() = 0;
  virtual int32_t constant28() = 0;
};

class GenTlBuffer : public GenTlObject {
 public:
  virtual GenTlStream* getStream() = 0;
  virtual GenTlText getTlType() = 0;
  // Driver address of the buffer memory.
  virtual void* getBase() = 0;
  virtual int32_t getSize() = 0;
  virtual void* getUserContext() = 0;
  virtual int32_t reserved7() { return 0; }
  virtual int32_t getSizeFilled() = 0;
  virtual bool hasNewData() = 0;
  virtual bool isQueued() = 0;
  virtual bool isAcquiring() = 0;
  virtual bool isIncomplete() = 0;
  virtual bool isImagePresent() = 0;
  virtual bool containsChunkData() = 0;
  virtual bool isDataLargerThanBuffer() = 0;
  // GenTL payload types: 1 image, 2 raw data, 3 file, 4 image with chunk
  // data, 5 JPEG, 6 JPEG 2000, 7 H.264, 8 chunk data only, 0 other.
  virtual int32_t getPayloadType() = 0;
  virtual int64_t getImageOffset() = 0;
  virtual GenTlText getFileName() = 0;
  virtual uint64_t getFrameId() = 0;
  virtual uint64_t getTimestamp() = 0;
  virtual int32_t getWidth() = 0;
  virtual int32_t getHeight() = 0;
  virtual int32_t getXOffset() = 0;
  virtual int32_t getYOffset() = 0;
  virtual int32_t getXPadding() = 0;
  virtual int32_t getYPadding() = 0;
  virtual uint32_t getPixelFormat() = 0;
  // 4: 32-bit pixel format names.
  virtual int32_t getPixelFormatNamespace() = 0;
  virtual int32_t getDeliveredImageHeight() = 0;
  virtual int32_t getDeliveredChunkPayloadSize() = 0;
  virtual uint32_t getChunkLayoutId() = 0;
  // Address of the buffer memory in the application.
  virtual void* getUserBase() = 0;
};

class GenTlErrorEvent {
 public:
  virtual ~GenTlErrorEvent() = default;
  virtual int32_t getType() = 0;
  virtual int32_t getCode() = 0;
  virtual GenTlText getMessage() = 0;
};

class GenTlGenApiEvent {
 public:
  virtual ~GenTlGenApiEvent() = default;
  virtual int32_t getType() = 0;
  virtual GenTlText getEventName() = 0;
  virtual uint64_t getEventId() = 0;
  virtual const void* getData() = 0;
  virtual int32_t getDataSize() = 0;
};

}  // namespace QXC
