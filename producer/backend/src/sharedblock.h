// Reads of the shared block and its event slots. An application can write
// the block at any time, so each field is copied once into a local and every
// index is checked before it names a slot.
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

// The block is packed: its fields are read and written by member access into
// locals, never through references or pointers of their own type (most are
// not aligned).

}  // namespace NXI
