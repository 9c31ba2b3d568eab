// The one step of opening an XML file that goes to the file service: the
// whole file named by a partition handle (0: a Windows file) and a path,
// read into one block.
#pragma once

#include "cpl/string.h"

#include <cstdint>

namespace QXC {

// On success *bytes (freed with _freeBlock) holds the *size bytes of the
// file. Otherwise the file service's code, reported as the failed step
// ("Failed to open XML file", "... seek ...", "... read ..."), with nothing
// allocated.
int32_t _readWholeFile(int32_t hPartition, const _string<char>& path, uint8_t** bytes, int32_t* size);

}  // namespace QXC
