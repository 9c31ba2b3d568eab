/* gevVelora_kernel: the producer's acquisition DLL inside the real-time
   kernel. It keeps no state of its own: everything lives in the camera block
   whose mapping each function receives. The driver's functions are bound by
   ordinal from OrvaneDrv. */
#include "gevvelora_shared.h"

#define QX_API __declspec(dllimport)
#define EXPORT __declspec(dllexport)
typedef int (*CallBackRoutine)(void* pArgs, void* pContext);

QX_API int QX_createEvent(int* phEvent, const char* name, int flags);
QX_API int QX_closeEvent(int hEvent);
QX_API int QX_setEvent(int hEvent);
QX_API int QX_createCallBack(int* phCallBack, CallBackRoutine routine, void* pArgs, int flags, int prio);
QX_API int QX_removeCallBack(int hCallBack);
QX_API int QX_removePipe(int hPipe);
QX_API int QX_putPipe(int hPipe, const void* pBuffer, int length, int* pLength, int flags);
QX_API int QX_openCamera(int* phCamera, int hObject, const char* pHardwareId, int flags);
QX_API int QX_closeCamera(int hCamera, int flags);
QX_API int QX_createCameraStream(int* phStream, int hCamera, int channel, int numBuffers, int bufferSize, int flags);
QX_API int QX_closeCameraStream(int hStream, int flags);
QX_API int QX_installCameraHandler(int hObject, int type, int hCallBack, int flags);
QX_API int QX_recvCameraImage(int hStream, void** ppData, const void** ppBlock, int flags);
QX_API int QX_releaseCameraImage(int hStream, void* pData, int flags);

enum {
  NOT_SUPPORTED = 0x100A0000, /* a null block */
  CAMERA_BUSY = 0x10370000,
  BUSY_CALLS = 10,
  OPEN_NO_GENICAM = 0x1000,
  KERNEL_CALLBACK = 12, /* QXF_KERNEL_EXEC | direct: runs in the real-time kernel */
  HANDLER_IMAGE = 1,
  HANDLER_LOSS = 2,
  HANDLER_CAMERA_EVENT = 3,
  HANDLER_STREAM_EVENT = 9
};

static void add(uint64_t* counter, uint64_t value) { __atomic_fetch_add(counter, value, __ATOMIC_RELAXED); }

static int8_t flip(int8_t index) { return index == 0 ? 1 : 0; }

static void copyBytes(void* to, const void* from, unsigned count) {
  volatile uint8_t* t = (volatile uint8_t*)to;
  const uint8_t* f = (const uint8_t*)from;
  for (unsigned i = 0; i < count; ++i) t[i] = f[i];
}

/* The driver writes a caller's outputs only into memory an application
   could name, which the stack of the stream's receive context is not: the
   image callback's outputs live in this image. Each stream takes an area of
   its own when its image handler is installed (one image callback runs at a
   time per stream); should all be taken, the spare one serves under a lock. */
typedef struct ReceiveArea {
  SharedData* owner;
  void* data;
  const void* block;
  QXCameraImage record;
  int written;
} ReceiveArea;

enum { RECEIVE_AREAS = 64 };
static ReceiveArea receiveAreas[RECEIVE_AREAS];
static ReceiveArea spareArea;
static int spareLock;

static void claimArea(SharedData* sd) {
  for (int i = 0; i < RECEIVE_AREAS; ++i) {
    SharedData* expected = 0;
    if (__atomic_compare_exchange_n(&receiveAreas[i].owner, &expected, sd, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
      return;
  }
}

static void releaseArea(SharedData* sd) {
  for (int i = 0; i < RECEIVE_AREAS; ++i) {
    SharedData* expected = sd;
    __atomic_compare_exchange_n(&receiveAreas[i].owner, &expected, 0, 0, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  }
}

static ReceiveArea* areaOf(SharedData* sd) {
  for (int i = 0; i < RECEIVE_AREAS; ++i) {
    if (__atomic_load_n(&receiveAreas[i].owner, __ATOMIC_ACQUIRE) == sd) return &receiveAreas[i];
  }
  while (__atomic_exchange_n(&spareLock, 1, __ATOMIC_ACQUIRE) != 0) __asm__ volatile("pause");
  return &spareArea;
}

static void doneWith(ReceiveArea* area) {
  if (area == &spareArea) __atomic_store_n(&spareLock, 0, __ATOMIC_RELEASE);
}

static int _imageCallBack(void* pArgs, void* pContext) {
  SharedData* sd = (SharedData*)pArgs;
  (void)pContext;
  if (sd == 0) return NOT_SUPPORTED;
  ReceiveArea* area = areaOf(sd);
  area->data = 0;
  area->block = 0;
  if (QX_recvCameraImage(sd->hStream, &area->data, &area->block, 0) != 0 || area->block == 0) {
    doneWith(area);
    return 0;
  }
  void* data = area->data;
  copyBytes(&area->record, area->block, sizeof(QXCameraImage));
  if (area->record.type != GEVVELORA_IMAGE_COMPLETED) {
    doneWith(area);
    QX_releaseCameraImage(sd->hStream, data, 0);
    return 0;
  }
  const uint64_t last = sd->lastBlockId;
  const uint64_t id = area->record.blockId;
  /* A block id at or below the last one (a restart or wrap) counts nothing. */
  if (last != 0 && id > last && id - last - 1 != 0) {
    add(&sd->lostFrames, id - last - 1);
    QX_setEvent(sd->hLossEvent);
  }
  sd->lastBlockId = id;
  area->written = 0;
  QX_putPipe(sd->hOutputImagePipe, &area->record, 1, &area->written, 0);
  const int written = area->written;
  doneWith(area);
  if (written != 0) {
    QX_setEvent(sd->hImageEvent);
    return 0;
  }
  /* A full pipe never holds a driver buffer back. */
  add(&sd->droppedFrames, 1);
  QX_setEvent(sd->hLossEvent);
  QX_releaseCameraImage(sd->hStream, data, 0);
  return 0;
}

static int _lossCallBack(void* pArgs, void* pContext) {
  SharedData* sd = (SharedData*)pArgs;
  (void)pContext;
  if (sd == 0) return NOT_SUPPORTED;
  add(&sd->lostFrames, 1);
  QX_setEvent(sd->hLossEvent);
  return 0;
}

static int _cameraEventCallBack(void* pArgs, void* pContext) {
  SharedData* sd = (SharedData*)pArgs;
  if (sd == 0) return NOT_SUPPORTED;
  const int8_t index = flip(sd->cameraEventIndex);
  sd->cameraEventIndex = index;
  if (pContext != 0) copyBytes(&sd->cameraEvents[index], pContext, sizeof(SharedCameraEvent));
  QX_setEvent(sd->hCameraEventEvent);
  return 0;
}

static int _streamEventCallBack(void* pArgs, void* pContext) {
  SharedData* sd = (SharedData*)pArgs;
  if (sd == 0) return NOT_SUPPORTED;
  const int8_t index = flip(sd->streamEventIndex);
  sd->streamEventIndex = index;
  if (pContext != 0) copyBytes(&sd->streamEvents[index], pContext, sizeof(SharedStreamEvent));
  QX_setEvent(sd->hStreamEventEvent);
  return 0;
}

EXPORT int _initFunctionCamera(SharedData* sd) {
  if (sd == 0) return NOT_SUPPORTED;
  sd->lostFrames = 0;
  sd->droppedFrames = 0;
  sd->lastBlockId = 0;
  int* events[4] = {&sd->hImageEvent, &sd->hCameraEventEvent, &sd->hLossEvent, &sd->hStreamEventEvent};
  for (int i = 0; i < 4; ++i) {
    const int result = QX_createEvent(events[i], 0, 0);
    if (result != 0) return result;
  }
  struct {
    int* handle;
    CallBackRoutine routine;
  } callBacks[4] = {{&sd->hImageCallBack, _imageCallBack},
                    {&sd->hCameraEventCallBack, _cameraEventCallBack},
                    {&sd->hLossCallBack, _lossCallBack},
                    {&sd->hStreamEventCallBack, _streamEventCallBack}};
  for (int i = 0; i < 4; ++i) {
    const int result = QX_createCallBack(callBacks[i].handle, callBacks[i].routine, sd, KERNEL_CALLBACK, 0);
    if (result != 0) return result;
  }
  /* The camera name is the producer's: bounded, whatever the block holds. */
  char name[sizeof sd->cameraName];
  copyBytes(name, sd->cameraName, sizeof name - 1);
  name[sizeof name - 1] = 0;
  const int flags = sd->openOption > 0 ? OPEN_NO_GENICAM : 0;
  int result = CAMERA_BUSY;
  for (int call = 0; call < BUSY_CALLS && result == CAMERA_BUSY; ++call)
    result = QX_openCamera(&sd->hCamera, sd->hAdapter, name, flags);
  if (result != 0) return result;
  return QX_installCameraHandler(sd->hCamera, HANDLER_CAMERA_EVENT, sd->hCameraEventCallBack, 0);
}

EXPORT int _initFunctionDataStream(SharedData* sd) {
  if (sd == 0) return NOT_SUPPORTED;
  int result = QX_createCameraStream(&sd->hStream, sd->hCamera, 0, (int)sd->bufferCount, (int)sd->bufferSize, 0);
  if (result != 0) return result;
  claimArea(sd);
  const int types[3] = {HANDLER_IMAGE, HANDLER_LOSS, HANDLER_STREAM_EVENT};
  const int callBacks[3] = {sd->hImageCallBack, sd->hLossCallBack, sd->hStreamEventCallBack};
  for (int i = 0; i < 3; ++i) {
    result = QX_installCameraHandler(sd->hStream, types[i], callBacks[i], 0);
    if (result != 0) return result;
  }
  return 0;
}

EXPORT int _exitFunctionDataStream(SharedData* sd) {
  if (sd == 0) return NOT_SUPPORTED;
  int result = QX_installCameraHandler(sd->hStream, HANDLER_IMAGE, 0, 0);
  if (result != 0) return result;
  releaseArea(sd);
  if (sd->hOutputImagePipe != 0) {
    QX_removePipe(sd->hOutputImagePipe);
    sd->hOutputImagePipe = 0;
  }
  result = QX_closeCameraStream(sd->hStream, 0);
  sd->hStream = 0;
  return result;
}

EXPORT int _exitFunctionCamera(SharedData* sd) {
  if (sd == 0) return NOT_SUPPORTED;
  int result = QX_closeCamera(sd->hCamera, 0);
  sd->hCamera = 0;
  if (result != 0) return result;
  int* callBacks[4] = {&sd->hCameraEventCallBack, &sd->hImageCallBack, &sd->hLossCallBack, &sd->hStreamEventCallBack};
  for (int i = 0; i < 4; ++i) {
    result = QX_removeCallBack(*callBacks[i]);
    *callBacks[i] = 0;
    if (result != 0) return result;
  }
  int* events[4] = {&sd->hStreamEventEvent, &sd->hLossEvent, &sd->hCameraEventEvent, &sd->hImageEvent};
  for (int i = 0; i < 4; ++i) {
    result = QX_closeEvent(*events[i]);
    *events[i] = 0;
    if (result != 0) return result;
  }
  return result;
}

/* Called by the C runtime's entry after its own start-up; every reason
   (process and thread attach and detach) is accepted. */
int __stdcall DllMain(void* module, unsigned reason, void* reserved) {
  (void)module;
  (void)reason;
  (void)reserved;
  return 1;
}
