// Stand-ins for what the memory manager needs of parts of the driver that do
// not exist yet, each behind the name its owner will give it, as little as the
// memory manager asks:
//   _driverImage         the driver image's module record and image range
// Tests steer them through the setters below.
#pragma once

#include "hw/scheduler.h"
#include "kclosure.h"
#include "kernel/task.h"
#include "nt/mm.h"

#include <cstdint>
#include <functional>

namespace QXC {

class Heap;

constexpr uint32_t kModuleRecordSize = 336;
struct DriverImage {
  void* moduleRecord;  // kModuleRecordSize bytes
  void* base;
  uint64_t size;
};
const DriverImage& _driverImage();
void _setDriverImage(const DriverImage& image);

// The driver's DMA adapter object, as far as device memory reads it.
class DmaAdapter {
 public:
  DMA_ADAPTER* windowsAdapter = nullptr;
  // Used when there is no Windows adapter: an object with the same
  // operations-table layout.
  DMA_ADAPTER* alternativeAdapter = nullptr;
};

}  // namespace QXC
