/*
 * Reads the error code out of the newest camera or stream event slot. Only indexes 0 and 1 name a
 * slot; for others, such as -1, *error stays untouched.
 */
#include "sharedblock.h"

#include <cstring>

namespace NXI {

bool latestCameraEventError(const SharedData* sd, uint32_t* error) {
  const int8_t index = sd->cameraEventIndex;
  if (index != 0 && index != 1) return false;
  std::memcpy(error, reinterpret_cast<const uint8_t*>(&sd->cameraEvents[index]) + 8, sizeof *error);
  return true;
}

bool latestStreamEventError(const SharedData* sd, uint32_t* error) {
  const int8_t index = sd->streamEventIndex;
  if (index != 0 && index != 1) return false;
  std::memcpy(error, sd->streamEvents[index].context + 4, sizeof *error);
  return true;
}

}  // namespace NXI
