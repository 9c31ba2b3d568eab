/* Imvolta: GevBench's kernel DLL inside the real-time kernel. For the camera
   whose hardware id the program left in the shared record it opens the
   camera on the program's virtual adapter and a stream, and hands each
   finished image to the program (image data and buffer, then the image
   event); an image that finds the program still busy with the one before
   is counted as a background image and given back at once. */
#include "imvolta_shared.h"

#define QX_API __declspec(dllimport)
#define EXPORT __declspec(dllexport)
/* The driver calls ring-0 callback routines in its own (System V) calling
   convention, not the Microsoft one of the rest of this image. */
#define CALLBACK_ROUTINE __attribute__((sysv_abi))

typedef int (*CallBackRoutine)(void* pArgs, void* pContext) CALLBACK_ROUTINE;

QX_API int QX_getSharedMemEx(int hMem, void** ppMem, int flags);
QX_API int QX_createEvent(int* phEvent, const char* name, int flags);
QX_API int QX_closeEvent(int hEvent);
QX_API int QX_setEvent(int hEvent);
QX_API int QX_createCallBack(int* phCallBack, CallBackRoutine routine, void* pArgs, int flags, int prio);
QX_API int QX_removeCallBack(int hCallBack);
QX_API int QX_openCamera(int* phCamera, int hObject, const char* pHardwareId, int flags);
QX_API int QX_closeCamera(int hCamera, int flags);
QX_API int QX_configCamera(int hCamera, int command, const char* name, int index, void* data, int length, int flags);
QX_API int QX_createCameraStream(int* phStream, int hCamera, int channel, int numBuffers, int bufferSize, int flags);
QX_API int QX_closeCameraStream(int hStream, int flags);
QX_API int QX_installCameraHandler(int hObject, int type, int hCallBack, int flags);
QX_API int QX_recvCameraImage(int hStream, void** ppData, const void** ppBlock, int flags);
QX_API int QX_releaseCameraImage(int hStream, void* pData, int flags);

enum {
  NOT_SUPPORTED = 0x100A0000, /* a null block */
  CAMERA_BUSY = 0x10370000,
  BUSY_CALLS = 10,
  KERNEL_CALLBACK = 12, /* QXF_KERNEL_EXEC | direct: runs in the real-time kernel */
  HANDLER_IMAGE = 1,
  HANDLER_DROPPED = 2,
  CONFIG_GET = 1,
  CONFIG_GET_ENUM_VALUE = 0x20001, /* an enumeration's number, not its text */
  STREAM_BUFFERS = 16,
  BLOCK_IMAGE = 1
};

/* The leading fields of the driver's block record. */
#pragma pack(push, 1)
typedef struct Block {
  uint32_t type;
  uint64_t memory;       /* the image in the application's view */
  uint64_t driverMemory; /* the image in the driver's view */
  uint64_t blockId;
} Block;
/* The context of a dropped image. */
typedef struct DroppedImage {
  int32_t type;
  int32_t owner;
  int32_t camera;
  int64_t blockId;
} DroppedImage;
#pragma pack(pop)

static TestSharedData* shared;

/* The driver writes a caller's outputs only into memory an application could
   name, which the stack of the stream's receive context is not. */
static struct {
  void* data;
  const void* block;
  Block record;
} receiveArea;

static void copyBytes(void* to, const void* from, unsigned count) {
  volatile uint8_t* t = (volatile uint8_t*)to;
  const uint8_t* f = (const uint8_t*)from;
  for (unsigned i = 0; i < count; ++i) t[i] = f[i];
}

static void add(uint32_t* counter, uint32_t value) { __atomic_fetch_add(counter, value, __ATOMIC_RELAXED); }

static CALLBACK_ROUTINE int _imageCallBack(void* pArgs, void* pContext) {
  TestSharedData* sd = (TestSharedData*)pArgs;
  (void)pContext;
  if (sd == 0) return NOT_SUPPORTED;
  receiveArea.data = 0;
  receiveArea.block = 0;
  if (QX_recvCameraImage(sd->hStream, &receiveArea.data, &receiveArea.block, 0) != 0 || receiveArea.block == 0)
    return 0;
  void* data = receiveArea.data;
  copyBytes(&receiveArea.record, receiveArea.block, sizeof receiveArea.record);
  if (receiveArea.record.type != BLOCK_IMAGE) {
    QX_releaseCameraImage(sd->hStream, data, 0);
    return 0;
  }
  const uint64_t id = receiveArea.record.blockId;
  /* The program clears the image number at each start: the first image
     after it closes no gap. */
  const uint64_t last = sd->imageNumber == 0 ? 0 : sd->lastBlockId;
  /* A block id at or below the last one (a restart or wrap) counts nothing. */
  if (last != 0 && id > last + 1) add(&sd->lostFrames, (uint32_t)(id - last - 1));
  sd->lastBlockId = id;
  sd->imageNumber = (uint32_t)id;
  if (__atomic_load_n(&sd->imageData, __ATOMIC_ACQUIRE) != 0 || sd->stopRequested != 0) {
    add(&sd->backgroundImages, 1);
    QX_releaseCameraImage(sd->hStream, data, 0);
    return 0;
  }
  sd->imageBuffer = receiveArea.record.memory;
  __atomic_store_n(&sd->imageData, receiveArea.record.memory, __ATOMIC_RELEASE);
  QX_setEvent(sd->hImageEvent);
  return 0;
}

/* An image the stream could not complete: one lost frame, unless a gap in
   the block ids of the images after it has already counted it. */
static CALLBACK_ROUTINE int _droppedCallBack(void* pArgs, void* pContext) {
  TestSharedData* sd = (TestSharedData*)pArgs;
  if (sd == 0) return NOT_SUPPORTED;
  if (pContext == 0) {
    add(&sd->lostFrames, 1);
    return 0;
  }
  DroppedImage dropped;
  copyBytes(&dropped, pContext, sizeof dropped);
  const uint64_t id = (uint64_t)dropped.blockId;
  if (sd->imageNumber == 0 || id > sd->lastBlockId) {
    add(&sd->lostFrames, 1);
    sd->lastBlockId = id;
    sd->imageNumber = (uint32_t)id;
  }
  return 0;
}

static int64_t feature(int hCamera, int command, const char* name) {
  int64_t value = 0;
  if (QX_configCamera(hCamera, command, name, 0, &value, sizeof value, 0) != 0) return 0;
  return value;
}

EXPORT int _initFunction(void* pArgs) {
  if (pArgs == 0) return NOT_SUPPORTED;
  int hShared = 0;
  copyBytes(&hShared, pArgs, sizeof hShared);
  TestSharedData* sd = 0;
  int result = QX_getSharedMemEx(hShared, (void**)&sd, 0);
  if (result != 0) return result;
  if (sd == 0) return NOT_SUPPORTED;
  sd->lastBlockId = 0;
  if ((result = QX_createEvent(&sd->hImageEvent, 0, 0)) != 0) return result;
  if ((result = QX_createCallBack(&sd->hImageCallBack, _imageCallBack, sd, KERNEL_CALLBACK, 0)) != 0) return result;
  if ((result = QX_createCallBack(&sd->hLossCallBack, _droppedCallBack, sd, KERNEL_CALLBACK, 0)) != 0) return result;
  /* The hardware id is the program's: bounded, whatever the record holds. */
  char id[sizeof sd->cameraId];
  copyBytes(id, sd->cameraId, sizeof id - 1);
  id[sizeof id - 1] = 0;
  result = CAMERA_BUSY;
  for (int call = 0; call < BUSY_CALLS && result == CAMERA_BUSY; ++call)
    result = QX_openCamera(&sd->hCamera, sd->hVirtualAdapter, id, 0);
  if (result != 0) return result;
  const int64_t width = feature(sd->hCamera, CONFIG_GET, "Width");
  const int64_t height = feature(sd->hCamera, CONFIG_GET, "Height");
  const int64_t format = feature(sd->hCamera, CONFIG_GET_ENUM_VALUE, "PixelFormat");
  const int64_t payload = feature(sd->hCamera, CONFIG_GET, "PayloadSize");
  /* Bits 16 to 23 of a pixel format: the bits of one pixel. */
  const int64_t bytesPerPixel = ((format >> 16) & 0xFF) / 8;
  sd->width = (uint64_t)width;
  sd->height = (uint64_t)height;
  sd->lineSize = (uint64_t)(width * bytesPerPixel);
  sd->pixelFormat = (uint32_t)format;
  result = QX_createCameraStream(&sd->hStream, sd->hCamera, 0, STREAM_BUFFERS, (int)payload, 0);
  if (result != 0) return result;
  if ((result = QX_installCameraHandler(sd->hStream, HANDLER_IMAGE, sd->hImageCallBack, 0)) != 0) return result;
  if ((result = QX_installCameraHandler(sd->hStream, HANDLER_DROPPED, sd->hLossCallBack, 0)) != 0) return result;
  shared = sd;
  return 0;
}

EXPORT int _exitFunction(void* pArgs) {
  (void)pArgs;
  TestSharedData* sd = shared;
  if (sd == 0) return 0;
  shared = 0;
  int result = 0;
  if (sd->hStream != 0) {
    QX_installCameraHandler(sd->hStream, HANDLER_IMAGE, 0, 0);
    QX_installCameraHandler(sd->hStream, HANDLER_DROPPED, 0, 0);
    result = QX_closeCameraStream(sd->hStream, 0);
    sd->hStream = 0;
  }
  if (sd->hCamera != 0) {
    const int closed = QX_closeCamera(sd->hCamera, 0);
    if (result == 0) result = closed;
    sd->hCamera = 0;
  }
  int* callBacks[2] = {&sd->hImageCallBack, &sd->hLossCallBack};
  for (int i = 0; i < 2; ++i) {
    if (*callBacks[i] != 0) QX_removeCallBack(*callBacks[i]);
    *callBacks[i] = 0;
  }
  if (sd->hImageEvent != 0) QX_closeEvent(sd->hImageEvent);
  sd->hImageEvent = 0;
  return result;
}

/* Called by the C runtime's entry after its own start-up; every reason is
   accepted. */
int __stdcall DllMain(void* module, unsigned reason, void* reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  return 1;
}
