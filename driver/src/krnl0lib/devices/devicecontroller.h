// The device controller: the user-mode program that carries out, on the
// Windows device tree, what the driver cannot do from inside it (install a
// driver for a device, enable and disable it). Requests travel as one
// 552-byte pipe item each; the program answers in the same pipe.
#pragma once

#include "kernel/handle.h"
#include "nt/dispatcher.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

struct QXCallBlock;

enum : uint32_t {
  kControllerInstall = 0,
  kControllerEnable = 1,
  kControllerDisable = 2,
  kControllerChildRequest = 3,
  kControllerVolumesOffline = 4,
};

// Texts are NUL-padded; one that fills its field is cut there without a
// terminator.
#pragma pack(push, 1)
struct DeviceControllerRequest {
  uint32_t operation;
  char first[32];
  char second[256];
  char third[256];
  uint32_t result;  // 0 when sent; the controller's answer code
};
#pragma pack(pop)
static_assert(sizeof(DeviceControllerRequest) == 552);
static_assert(offsetof(DeviceControllerRequest, first) == 4 && offsetof(DeviceControllerRequest, second) == 36 &&
              offsetof(DeviceControllerRequest, third) == 292 && offsetof(DeviceControllerRequest, result) == 548);

class DeviceController {
 public:
  DeviceController();
  DeviceController(const DeviceController&) = delete;
  DeviceController& operator=(const DeviceController&) = delete;

  // 0, or the controller's failure code (also reported) or the transport's.
  int32_t request(uint32_t operation, const char* first, const char* second, const char* third);

  static void* operator new(size_t size);
  static void operator delete(void* controller);

  uint32_t pipeHandle = 0;
  uint32_t answerEvent = 0;
  uint32_t requestEvent = 0;
  KMUTEX mutex;
  uint8_t ready = 0;
  // The pipe and the two events, found among the controller program's own
  // objects when it registers. Requests come from other processes' contexts
  // (an application that opens a device by name, its action thread), where
  // the program's handles name nothing of theirs.
  _HandleRef pipe;
  _HandleRef answer;
  _HandleRef requested;
};

// Classic dispatch entries of the controller program: register (answer
// event, request event, pipe) and withdraw.
int _attachControllerEntry(QXCallBlock* block);
int _detachControllerEntry(QXCallBlock* block);

}  // namespace QXC
