// The fixed records the camera functions exchange with applications, kernel
// DLLs and the GenTL producer, and the context records each camera handler
// type hands its callback. All packed and little-endian; texts are 8-bit,
// NUL-terminated and zero-filled to the end of their field. A record a
// caller passes in starts with its size, by which the driver tells layouts
// apart.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QXC {

#pragma pack(push, 1)

struct QXCameraInfo {
  int32_t structSize;  // 404
  char hardwareId[80];
  char vendorName[80];
  char modelName[80];
  char serialNumber[80];
  char userDefinedName[80];
};
static_assert(sizeof(QXCameraInfo) == 404 && offsetof(QXCameraInfo, vendorName) == 84 &&
              offsetof(QXCameraInfo, userDefinedName) == 324);

struct QXCameraInfoGevEx {
  int32_t structSize;  // 516
  char hardwareId[80];
  char vendorName[80];
  char modelName[80];
  char serialNumber[80];
  char userDefinedName[80];
  // GigE Vision devices only; zero otherwise. Addresses in network order.
  uint32_t versionMajor;
  uint32_t versionMinor;
  uint32_t deviceMode;
  uint32_t supportedIpConfig;
  uint32_t currentIpConfig;
  uint32_t currentIp;
  uint32_t currentMask;
  uint32_t defaultGateway;
  char deviceVersion[32];
  char manufacturerInfo[48];
};
static_assert(sizeof(QXCameraInfoGevEx) == 516 && offsetof(QXCameraInfoGevEx, versionMajor) == 404 &&
              offsetof(QXCameraInfoGevEx, currentIp) == 424 && offsetof(QXCameraInfoGevEx, deviceVersion) == 436 &&
              offsetof(QXCameraInfoGevEx, manufacturerInfo) == 468);

// The older GigE Vision layout.
struct QXCameraInfoGev {
  int32_t structSize;  // 378
  char vendorName[32];
  char modelName[32];
  char serialNumber[16];
  char userDefinedName[16];
  char macText[18];
  int32_t subIndex;
  char unused[256];  // always written empty
};
static_assert(sizeof(QXCameraInfoGev) == 378 && offsetof(QXCameraInfoGev, macText) == 100 &&
              offsetof(QXCameraInfoGev, subIndex) == 118 && offsetof(QXCameraInfoGev, unused) == 122);

struct QXCameraEvent {
  int32_t structSize;  // 48
  int32_t eventId;
  int64_t timestamp;
  int64_t blockId;
  int32_t streamChannel;  // -1 when the event names none
  int32_t dataLength;
  uint64_t data;          // application view
  uint64_t driverData;    // driver view: identifies the event on release
};
static_assert(sizeof(QXCameraEvent) == 48 && offsetof(QXCameraEvent, streamChannel) == 24 &&
              offsetof(QXCameraEvent, driverData) == 40);

struct QXCameraAction {
  int32_t structSize;  // 28
  uint32_t deviceKey;
  uint32_t groupKey;
  uint32_t groupMask;
  uint64_t actionTime;
  uint32_t flags;  // bit 0: scheduled
};
static_assert(sizeof(QXCameraAction) == 28 && offsetof(QXCameraAction, actionTime) == 16 &&
              offsetof(QXCameraAction, flags) == 24);
constexpr uint32_t kCameraActionScheduled = 0x1;

struct QXCameraBlock {
  int32_t blockType;  // 1 image, 2 chunk data only, 3 JPEG, 4 JPEG 2000, 0 other
  uint64_t memory;        // application view
  uint64_t driverMemory;  // driver view
  uint64_t blockId;
  uint64_t timestamp;
  uint8_t typeFields[44];
};
static_assert(sizeof(QXCameraBlock) == 80 && offsetof(QXCameraBlock, memory) == 4 &&
              offsetof(QXCameraBlock, blockId) == 20 && offsetof(QXCameraBlock, typeFields) == 36);

struct QXCameraForceIp {
  int32_t structSize;  // 34
  char hardwareId[18];
  uint32_t ip;       // network order
  uint32_t mask;     // network order
  uint32_t gateway;  // network order
};
static_assert(sizeof(QXCameraForceIp) == 34 && offsetof(QXCameraForceIp, ip) == 22 &&
              offsetof(QXCameraForceIp, gateway) == 30);

struct QXCameraTimeouts {
  int32_t structSize;      // 16
  int32_t commandTimeout;  // 100 ns
  int32_t retryCount;
  int32_t heartbeatTimeout;  // 100 ns
};
static_assert(sizeof(QXCameraTimeouts) == 16);

struct QXCameraStreamStatistics {
  int32_t structSize;  // 16
  int32_t announced;
  int32_t queued;
  int32_t output;
};
static_assert(sizeof(QXCameraStreamStatistics) == 16);

// Handler types of QX_installCameraHandler and the context records their
// call contexts hand the callback.
enum CameraHandlerType : int32_t {
  kCameraHandlerRecvImage = 1,
  kCameraHandlerDroppedImage = 2,
  kCameraHandlerError = 3,
  kCameraHandlerGevAttach = 4,
  kCameraHandlerGevDetach = 5,
  kCameraHandlerAttach = 6,
  kCameraHandlerDetach = 7,
  kCameraHandlerEvent = 8,
  kCameraHandlerStreamError = 9,
};

struct CameraRecvImageRecord {
  int32_t type;
  int32_t owner;
  int32_t camera;
};
struct CameraDroppedImageRecord {
  int32_t type;
  int32_t owner;
  int32_t camera;
  int64_t blockId;
};
struct CameraErrorRecord {
  int32_t type;
  int32_t owner;
  int32_t code;
};
struct CameraGevAttachDetachRecord {
  int32_t type;
  int32_t owner;
  QXCameraInfoGev info;
};
struct CameraAttachDetachRecord {
  int32_t type;
  int32_t owner;
  QXCameraInfo info;
};
struct CameraEventRecord {
  int32_t type;
  int32_t owner;
};
// The exception to the common prefix: the code comes second.
struct CameraStreamErrorRecord {
  int32_t type;
  int32_t code;
  int32_t stream;
  int32_t camera;
  int64_t blockId;
};
static_assert(sizeof(CameraRecvImageRecord) == 12 && sizeof(CameraDroppedImageRecord) == 20 &&
              sizeof(CameraErrorRecord) == 12 && sizeof(CameraGevAttachDetachRecord) == 386 &&
              sizeof(CameraAttachDetachRecord) == 412 && sizeof(CameraEventRecord) == 8 &&
              sizeof(CameraStreamErrorRecord) == 24);

#pragma pack(pop)

}  // namespace QXC
