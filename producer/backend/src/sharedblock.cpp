#include "sharedblock.h"

#include "nxi/exceptions.h"

#include "OrvaneDrv.h"

#include <cstring>

namespace NXI {

SharedData* mapSharedData(int32_t handle, const char* command) {
  void* block = nullptr;
  const int32_t result = QX_getSharedMemEx(handle, &block, 0);
  if (result != 0) {
    const std::string message = std::string("Error running command ") + command;
    printDriverError(result, command, message.c_str());
    return nullptr;
  }
  return static_cast<SharedData*>(block);
}

bool latestCameraEventError(const SharedData* sd, uint32_t* error) {
  const int8_t index = readOnce(sd->cameraEventIndex);
  if (index != 0 && index != 1) return false;
  std::memcpy(error, reinterpret_cast<const uint8_t*>(&sd->cameraEvents[index]) + 8, sizeof *error);
  return true;
}

bool latestStreamEventError(const SharedData* sd, uint32_t* error) {
  const int8_t index = readOnce(sd->streamEventIndex);
  if (index != 0 && index != 1) return false;
  std::memcpy(error, sd->streamEvents[index].context + 4, sizeof *error);
  return true;
}

}  // namespace NXI
