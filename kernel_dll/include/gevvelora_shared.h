/* The two records that cross between the producer's backend (user mode) and
   gevVelora_kernel (in the real-time kernel): the packed 287-byte shared
   block and the 80-byte image record of the output image pipe. Plain C, so
   the PE DLL and the host backend compile the same layout. */
#ifndef GEVVELORA_SHARED_H
#define GEVVELORA_SHARED_H

#include <stdint.h>

#pragma pack(push, 1)

typedef struct SharedCameraEvent {
  uint8_t context[8]; /* first 8 bytes of the driver's event context */
  uint32_t error;     /* QXError of the camera event */
} SharedCameraEvent;

typedef struct SharedStreamEvent {
  uint8_t context[24]; /* first 24 bytes of the driver's event context; u32 at 4 is the QXError */
} SharedStreamEvent;

typedef struct SharedData {
  int32_t hKernel;
  int32_t hImageEvent;
  int32_t hImageCallBack;
  int32_t hLossEvent;
  int32_t hStreamEventEvent;
  int32_t hCameraEventEvent;
  int32_t hCameraEventCallBack;
  int32_t hLossCallBack;
  int32_t hStreamEventCallBack;
  int32_t hMemberAdapters[4];
  int32_t hAdapter;
  int32_t hCamera;
  int32_t hStream;
  int32_t hOutputImagePipe;
  char cameraName[80];
  uint8_t acquisitionStopped;
  uint8_t reserved[7];
  SharedCameraEvent cameraEvents[2];
  int8_t cameraEventIndex;
  SharedStreamEvent streamEvents[2];
  int8_t streamEventIndex;
  uint64_t reservedCounters[3];
  uint64_t lostFrames;
  uint64_t droppedFrames;
  uint64_t lastBlockId;
  int8_t openOption;
  uint32_t bufferCount;
  uint32_t bufferSize;
} SharedData;

/* The driver's block record of QX_recvCameraImage, carried whole. */
typedef struct QXCameraImage {
  uint32_t type; /* 1 = a completed image block */
  uint64_t data; /* address of the image in the driver buffer */
  uint8_t driver0[8];
  uint64_t blockId;
  uint64_t timestamp;
  uint8_t driver1[8];
  uint32_t pixelFormat;
  uint32_t width;
  uint32_t height;
  uint8_t driver2[24];
} QXCameraImage;

#pragma pack(pop)

#define GEVVELORA_IMAGE_COMPLETED 1u

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(SharedCameraEvent) == 12);
static_assert(sizeof(SharedStreamEvent) == 24);
static_assert(sizeof(SharedData) == 287);
static_assert(offsetof(SharedData, hMemberAdapters) == 36);
static_assert(offsetof(SharedData, hAdapter) == 52);
static_assert(offsetof(SharedData, hOutputImagePipe) == 64);
static_assert(offsetof(SharedData, cameraName) == 68);
static_assert(offsetof(SharedData, acquisitionStopped) == 148);
static_assert(offsetof(SharedData, cameraEvents) == 156);
static_assert(offsetof(SharedData, cameraEventIndex) == 180);
static_assert(offsetof(SharedData, streamEvents) == 181);
static_assert(offsetof(SharedData, streamEventIndex) == 229);
static_assert(offsetof(SharedData, reservedCounters) == 230);
static_assert(offsetof(SharedData, lostFrames) == 254);
static_assert(offsetof(SharedData, droppedFrames) == 262);
static_assert(offsetof(SharedData, lastBlockId) == 270);
static_assert(offsetof(SharedData, openOption) == 278);
static_assert(offsetof(SharedData, bufferCount) == 279);
static_assert(offsetof(SharedData, bufferSize) == 283);
static_assert(sizeof(QXCameraImage) == 80);
static_assert(offsetof(QXCameraImage, data) == 4);
static_assert(offsetof(QXCameraImage, blockId) == 20);
static_assert(offsetof(QXCameraImage, timestamp) == 28);
static_assert(offsetof(QXCameraImage, pixelFormat) == 44);
static_assert(offsetof(QXCameraImage, width) == 48);
static_assert(offsetof(QXCameraImage, height) == 52);
#else
_Static_assert(sizeof(SharedData) == 287, "SharedData is 287 bytes");
_Static_assert(sizeof(QXCameraImage) == 80, "QXCameraImage is 80 bytes");
#endif

#endif
