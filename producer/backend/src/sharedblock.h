// Reads of the shared block and its event slots. An application can write
// the block at any time, so each field is read once and every index is
// checked before it names a slot.
#pragma once

#include "gevvelora_shared.h"

#include <cstdint>

namespace NXI {

// Maps a block by its handle and reports a failure; null when unmapped.
SharedData* mapSharedData(int32_t handle, const char* command);

// The QXError of the latest camera event, false when the index names no slot.
bool latestCameraEventError(const SharedData* sd, uint32_t* error);
// The QXError of the latest stream event (u32 at slot offset 4), likewise.
bool latestStreamEventError(const SharedData* sd, uint32_t* error);

// A field read once, as the kernel or another thread may write it.
template <typename T>
T readOnce(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

}  // namespace NXI
