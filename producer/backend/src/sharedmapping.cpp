// The backend's mappings of its shared blocks, reported when they fail.
#include "sharedblock.h"

#include "nxi/exceptions.h"

#include "OrvaneDrv.h"

#include <string>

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

}  // namespace NXI
