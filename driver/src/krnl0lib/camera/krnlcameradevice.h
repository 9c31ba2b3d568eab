// The kernel object behind a camera handle: the opened device, the node map
// built from the camera's own description with the port adapter it reads
// the camera through, the chunk parser, the description cache, the camera's
// streams and the queue through which device events reach the application.
//
// Features by name are in camerafeatures.cpp, acquisition start and stop in
// cameraacquisition.cpp.
#pragma once

#include "kernel/krnlobject.h"
#include "kernel/tasksync.h"
#include "krnl0lib/camera/camerahandlercontexts.h"
#include "krnl0lib/camera/camerarecords.h"
#include "krnl0lib/camera/cameraxml.h"
#include "krnl0lib/camera/gentl.h"
#include "ktree.h"
#include "qxcamera.h"

#include <cstdint>

namespace QXC {

namespace GeniCam {
class NodeMap;
class PortImp;
class Node;
}  // namespace GeniCam

class KrnlCameraInterface;
class KrnlCameraStream;
class ChunkParser;
class CameraEventQueue;


// Type codes of a feature, as the application is told them.
enum CameraFeatureType : int32_t {
  kFeatureTypeNone = 0,
  kFeatureTypeCategory = 1,
  kFeatureTypeBoolean = 2,
  kFeatureTypeEnumeration = 3,
  kFeatureTypeInteger = 4,
  kFeatureTypeCommand = 5,
  kFeatureTypeFloat = 6,
  kFeatureTypeString = 7,
  kFeatureTypeRegister = 8,
};

class KrnlCameraDevice : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeCameraDevice;

  KrnlCameraDevice(int32_t type, const _string<char>& name, uint32_t flags, KrnlCameraInterface* interface = nullptr);
  // Deletes what close leaves: the chunk parser, and whatever an unclosed
  // camera still holds.
  ~KrnlCameraDevice() override;

  bool usesGenicam() const { return (openFlags & QXF_CAMERA_NO_GENICAM) == 0; }
  bool isGev() const { return device != nullptr && device->getType() == GenTlGevDevice; }

  // Opens the device of hardwareId on the camera's interface and takes it
  // over (below).
  int32_t open(const GenTlText& hardwareId);
  // Closes the streams, lets the device go and leaves the interface's camera
  // set; a camera without a device is left as it is. 0. Calls on the camera
  // that run meanwhile are waited out first, later ones refused.
  int32_t close();
  // A call on the camera begins (false once close has begun: nothing is
  // entered) or ends.
  bool enterCall();
  void leaveCall();
  // A stream on channel (bit 30: the PGC1000 receiver's), entered in the
  // stream set.
  int32_t createStream(KrnlCameraStream** out, int32_t channelNumber, uint32_t flags);

  // Takes an opened device over: builds the node map (unless the camera is
  // used without GenICam), creates the chunk parser by the transport, hooks
  // the device's error callback and renews its stream list. A failed build
  // is returned and the device is deleted.
  int32_t attachDevice(GenTlDevice* opened);
  // Deletes the event queue, node map, port adapter and the device (the
  // streams are closed by the caller before).
  void releaseDevice();

  // The node map from the first URL whose description reads, unpacks,
  // parses and finalises.
  int32_t buildNodeMap();

  int32_t readRegister(uint64_t address, void* buffer);
  int32_t writeRegister(uint64_t address, uint32_t value, bool noAck);
  int32_t readMemory(uint64_t address, void* buffer, uint32_t length);
  int32_t writeMemory(uint64_t address, const void* buffer, uint32_t length, bool noAck);

  // Description files (camera commands 6 and 7, and the plain forms).
  int32_t getXmlInfo(int32_t index, char* name, uint32_t* length);
  int32_t readXmlFile(int32_t index, void* buffer, uint32_t size);
  int32_t getXmlInfoUnzipped(int32_t index, char* name, uint32_t* length);
  int32_t getXmlFileUnzipped(int32_t index, void* buffer, uint32_t size);

  // Features by name. Texts are copied into at most length (size) bytes,
  // zero-filled behind a shorter text and cut without a terminating zero.
  int32_t getFeature(const char* name, void* buffer, int32_t length);
  int32_t setFeature(const char* name, const void* value, int32_t length);
  int32_t getFeatureType(const char* name, int32_t* type);
  int32_t getFeatureStringLength(const char* name, int32_t* length);
  // The name of feature (category) or entry (enumeration) number index.
  int32_t enumFeatures(const char* name, int32_t index, GenTlText* text);
  int32_t enumFeatureValues(const char* name, int32_t index, int64_t* value);

  // Acquisition: mode 1 one frame, -1 continuous, 2 or more that many
  // frames, 0 the camera's mode untouched.
  int32_t startAcquisition(int32_t mode);
  int32_t stopAcquisition();

  // The stream set.
  void addStream(KrnlCameraStream* stream);
  void removeStream(KrnlCameraStream* stream);

  // Camera events.
  int32_t installEventHandler(KrnlSignal* signal);
  int32_t fetchEvent(QXCameraEvent* record);
  int32_t releaseEvent(const QXCameraEvent* record);
  int32_t setEventData(const QXCameraEvent* record);
  int32_t onDeviceError(GenTlObject* source, GenTlErrorEvent* event);
  int32_t onDeviceEvent(GenTlDevice* source, GenTlGenApiEvent* event);

  // The node of name, or null.
  GeniCam::Node* _findNode(const char* name) const;

  uint32_t openFlags;
  KrnlCameraInterface* interface;
  GenTlDevice* device = nullptr;  // owned
  TaskMutex genicamMutex;
  GeniCam::NodeMap* nodeMap = nullptr;       // owned; null without a description
  GeniCam::PortImp* portAdapter = nullptr;   // owned; the port of node "Device"
  ChunkParser* chunkParser = nullptr;        // owned
  CameraXmlFiles descriptionCache;
  TaskMutex streamMutex;
  _Set<KrnlCameraStream*> streams;
  CameraEventQueue* eventQueue = nullptr;  // owned, made on first use
  CameraErrorSlot errorSlot;
  CameraEventSlot eventSlot;
  // Calls on the camera in progress, and whether close has begun: the
  // device, node map and streams go only once no call uses them.
  volatile int32_t calls = 0;
  volatile uint8_t closing = 0;
  // One close at a time: the camera's own and its interface's may meet.
  TaskMutex closeMutex;

 private:
  int32_t _ensureEventQueue();
  void _reconfigureStreams();
  // Removes every event-data entry that points at driverData; the caller
  // holds the genicam mutex.
  void _eraseEventData(uint64_t driverData);
};

// Holds a camera's genicam mutex for a scope.
class CameraGenicamLock {
 public:
  explicit CameraGenicamLock(KrnlCameraDevice* camera);
  ~CameraGenicamLock();
  CameraGenicamLock(const CameraGenicamLock&) = delete;
  CameraGenicamLock& operator=(const CameraGenicamLock&) = delete;

 private:
  TaskMutex& mutex_;
  bool held_;
};

// One call on a camera for a scope; entered() is false when the camera is
// closing (the call then answers kHandleTerminated).
class CameraCall {
 public:
  explicit CameraCall(KrnlCameraDevice* camera) : camera_(camera), entered_(camera->enterCall()) {}
  ~CameraCall() {
    if (entered_) camera_->leaveCall();
  }
  CameraCall(const CameraCall&) = delete;
  CameraCall& operator=(const CameraCall&) = delete;
  bool entered() const { return entered_; }

 private:
  KrnlCameraDevice* camera_;
  bool entered_;
};

// Holds a camera's stream mutex for a scope.
class CameraStreamLock {
 public:
  explicit CameraStreamLock(KrnlCameraDevice* camera);
  ~CameraStreamLock();
  CameraStreamLock(const CameraStreamLock&) = delete;
  CameraStreamLock& operator=(const CameraStreamLock&) = delete;

 private:
  TaskMutex& mutex_;
  bool held_;
};

}  // namespace QXC
