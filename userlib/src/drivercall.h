// The library's own call path for entries that answer in further words of
// the call block (the classic entries of the RPC server and shared memory).
#pragma once

#include <cstdint>

namespace orvanedrv {

// As QX_callDriver; arguments receives words 1 to count of the answered block.
int32_t callDriverWords(int32_t code, uint64_t* arguments, uint32_t count);

}  // namespace orvanedrv
