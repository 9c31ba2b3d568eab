// The backend's readers of memory an application can write: the camera
// block's event slots and the image records of the output image pipe.
#include "nxi/frame.h"
#include "sharedblock.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SharedData block{};
  std::memcpy(&block, data, size < sizeof block ? size : sizeof block);
  uint32_t error = 0;
  NXI::latestCameraEventError(&block, &error);
  NXI::latestStreamEventError(&block, &error);
  if (size > sizeof block) {
    QXCameraImage record{};
    const size_t rest = size - sizeof block;
    std::memcpy(&record, data + sizeof block, rest < sizeof record ? rest : sizeof record);
    NXI::VeloraFrame frame(record);
    const NXI::ImageFormat format = frame.getImageFormat();
    if (format.channelCount != 1 && format.channelCount != 3 && format.channelCount != 4) __builtin_trap();
    if (frame.clone()->getBlockId() != record.blockId) __builtin_trap();
  }
  return 0;
}
