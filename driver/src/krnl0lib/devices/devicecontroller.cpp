// Requests to the user-mode device controller, and its registration.
#include "krnl0lib/devices/devicecontroller.h"

#include "cpl/errorreport.h"
#include "krnl0lib/dataservices/pipering.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "qxapitable.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\devicenodesvc";

// Copies text into a field, NUL-padded; a text as long as the field or
// longer fills it without a terminator.
template <size_t N>
void _fill(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text == nullptr) return;
  const size_t length = strnlen(text, N);
  std::memcpy(field, text, length);
}

}  // namespace

DeviceController::DeviceController() { KeInitializeMutex(&mutex, 0); }

void* DeviceController::operator new(size_t size) { return _allocBlock(size); }
void DeviceController::operator delete(void* controller) { _freeBlock(controller); }

int32_t DeviceController::request(uint32_t operation, const char* first, const char* second, const char* third) {
  _DeviceMutexLock lock(&mutex);
  if (!ready) return _reportError(QXERROR_NOT_READY, "Device controller not ready", kSource, __LINE__);
  if (pipeHandle == 0) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  DeviceControllerRequest record{};
  record.operation = operation;
  _fill(record.first, first);
  _fill(record.second, second);
  _fill(record.third, third);
  record.result = 0;
  KrnlPipe* pipe = _pipeOfHandle(int32_t(pipeHandle));
  if (pipe == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  if (pipe->ring.itemSize != int32_t(sizeof record))
    return _reportError(QXERROR_BAD_PARAMETER, "Device controller pipe item size", kSource, __LINE__);
  int32_t code = pipe->putOne(&record);
  if (code != 0) return code;
  QX_setEvent(int32_t(requestEvent | QX_FLAG_QUIET));
  QX_waitForEvent(int32_t(answerEvent), QX_FLAG_QUIET, 0);
  // The pipe may have gone with the controller while the driver waited.
  pipe = _pipeOfHandle(int32_t(pipeHandle));
  if (pipe == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  if (pipe->takeOne(&record) != 0) return QXERROR_NO_DATA;
  if (record.result != 0)
    return _reportError(int32_t(record.result), "Device controller failure", kSource, __LINE__);
  return 0;
}

int _attachControllerEntry(QXCallBlock* block) {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr || service->controller == nullptr) return QXERROR_NOT_SUPPORTED;
  DeviceController* controller = service->controller;
  // Only a pipe of the caller's own, made for these records, is taken.
  KrnlPipe* pipe = _pipeOfHandle(int32_t(uint32_t(block->words[3])));
  if (pipe == nullptr) return qxErrorCode(QXERROR_INVALID_HANDLE, 3);
  if (pipe->ring.itemSize != int32_t(sizeof(DeviceControllerRequest)))
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Device controller pipe item size", kSource, __LINE__);
  _DeviceMutexLock lock(&controller->mutex);
  controller->answerEvent = uint32_t(block->words[1]);
  controller->requestEvent = uint32_t(block->words[2]);
  controller->pipeHandle = uint32_t(block->words[3]);
  controller->ready = 1;
  return 0;
}

int _detachControllerEntry(QXCallBlock*) {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr || service->controller == nullptr) return QXERROR_NOT_SUPPORTED;
  _DeviceMutexLock lock(&service->controller->mutex);
  service->controller->ready = 0;
  return 0;
}

}  // namespace QXC
