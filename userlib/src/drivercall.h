// The library's own call path for entries that answer in further words of
// the call block (the classic entries of the RPC server and shared memory).
#pragma once

#include <cstdint>

struct EPROCESS;

namespace orvanedrv {

// As QX_callDriver; arguments receives words 1 to count of the answered block.
int32_t callDriverWords(int32_t code, uint64_t* arguments, uint32_t count);

// Ends the file agent of process, if it has one (before its driver closes).
void stopFileAgent(EPROCESS* process);

}  // namespace orvanedrv
