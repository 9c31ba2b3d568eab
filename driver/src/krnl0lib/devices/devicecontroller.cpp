// Requests to the user-mode device controller, and its registration.
#include "krnl0lib/devices/devicecontroller.h"

#include "cpl/errorreport.h"
#include "krnl0lib/dataservices/pipeapi.h"
#include "krnl0lib/devices/devicenode.h"
#include "krnl0lib/devices/devicenodesvc.h"
#include "krnl0lib/frame/dispatchentry.h"
#include "krnl0lib/realtime/eventsvc.h"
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

// An empty reference and an object already marked terminated count alike, so callers need one test
// for both.
bool _gone(const _HandleRef& held) {
  return held.get() == nullptr || __atomic_load_n(&held.get()->terminated, __ATOMIC_SEQ_CST) != 0;
}

// The registered pipe, reached from whichever process makes the request.
HeldPipe _controllerPipe(const _HandleRef& pipe) {
  // An object that is not shared memory gives an empty pipe. The hold is taken for the second
  // reference built below, apart from the one the controller keeps.
  auto* memory = dynamic_cast<KrnlSharedMem*>(pipe.get());
  if (memory == nullptr) return {};
  memory->hold();
  return _pipeOfMemory(_Held<KrnlSharedMem>(_HandleRef(memory), memory));
}

bool _isEvent(const _HandleRef& held) { return !_gone(held) && held.get()->getType() == KrnlEvent::kType; }

}  // namespace

DeviceController::DeviceController() { KeInitializeMutex(&mutex, 0); }

void* DeviceController::operator new(size_t size) { return _allocBlock(size); }
void DeviceController::operator delete(void* controller) { _freeBlock(controller); }

// Runs one exchange: the record goes into the pipe, the request event is set, and after the answer
// event the record is read back from the same pipe. The mutex is held throughout, the wait
// included, so two requests never mix their records and a withdrawal waits for the one under way.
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
  // A program that ended without withdrawing left its objects terminated.
  if (_gone(pipe)) {
    return _reportError(qxErrorCode(QXERROR_INVALID_HANDLE, 1), "Could not get pipe memory.", kSource, __LINE__);
  }
  // A failed write ends the request before the event is set, so the program is not woken for a
  // record that never arrived.
  int32_t code = _putPipeRecord(_controllerPipe(pipe), &record, int32_t(sizeof record));
  if (code != 0) return code;
  static_cast<KrnlEvent*>(requested.get())->event->set();
  static_cast<KrnlEvent*>(answer.get())->event->waitFor(0);
  // The program may have ended while the driver waited.
  if (_gone(pipe)) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  // The answer overwrites the record that was sent, so result now holds the program's code. A
  // failed read comes back as "no data", whatever its own code was.
  if (_getPipeRecord(_controllerPipe(pipe), &record, int32_t(sizeof record)) != 0) return QXERROR_NO_DATA;
  if (record.result != 0)
    return _reportError(int32_t(record.result), "Device controller failure", kSource, __LINE__);
  return 0;
}

// Takes the answer event from words[1], the request event from words[2] and the pipe from
// words[3]; the number in a handle or parameter error names the word at fault. The handles are
// checked before the mutex is taken, so a refused registration leaves an earlier one as it was.
int _attachControllerEntry(QXCallBlock* block) {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr || service->controller == nullptr) return QXERROR_NOT_SUPPORTED;
  DeviceController* controller = service->controller;
  // Only a pipe and events of the caller's own are taken, the pipe made for
  // these records.
  HeldPipe held = _pipeOfHandle(int32_t(uint32_t(block->words[3])));
  if (!held) return qxErrorCode(QXERROR_INVALID_HANDLE, 3);
  _HandleRef pipe = _referenceHandle(int32_t(uint32_t(block->words[3])));
  if (_gone(pipe)) return qxErrorCode(QXERROR_INVALID_HANDLE, 3);
  // request() moves whole records, so the pipe must be of an item kind and its items exactly 552
  // bytes long.
  if ((held->shape().kind != kPipeItems && held->shape().kind != kPipeLockFreeItems) ||
      held->shape().itemSize != int32_t(sizeof(DeviceControllerRequest)))
    return _reportError(qxErrorCode(QXERROR_BAD_PARAMETER, 3), "Device controller pipe item size", kSource, __LINE__);
  _HandleRef answer = _referenceHandle(int32_t(uint32_t(block->words[1])));
  if (!_isEvent(answer)) return qxErrorCode(QXERROR_INVALID_HANDLE, 1);
  _HandleRef requested = _referenceHandle(int32_t(uint32_t(block->words[2])));
  if (!_isEvent(requested)) return qxErrorCode(QXERROR_INVALID_HANDLE, 2);
  _DeviceMutexLock lock(&controller->mutex);
  controller->answerEvent = uint32_t(block->words[1]);
  controller->requestEvent = uint32_t(block->words[2]);
  controller->pipeHandle = uint32_t(block->words[3]);
  // Moving the references in replaces those of an earlier registration; no withdrawal is needed in
  // between.
  controller->pipe = static_cast<_HandleRef&&>(pipe);
  controller->answer = static_cast<_HandleRef&&>(answer);
  controller->requested = static_cast<_HandleRef&&>(requested);
  controller->ready = 1;
  return 0;
}

// The handle numbers stay behind, but request() tests ready before it looks at them. Dropping the
// references under the mutex keeps them alive for a request that is still running.
int _detachControllerEntry(QXCallBlock*) {
  DeviceNodeSvc* service = _deviceNodeSvc();
  if (service == nullptr || service->controller == nullptr) return QXERROR_NOT_SUPPORTED;
  DeviceController* controller = service->controller;
  _DeviceMutexLock lock(&controller->mutex);
  controller->ready = 0;
  controller->pipe.reset();
  controller->answer.reset();
  controller->requested.reset();
  return 0;
}

}  // namespace QXC
