// The application threads that serve ring-3 callbacks.
#pragma once

struct EPROCESS;

namespace orvanedrv {

// Waits for the callback threads of process to end (after its driver handle
// was closed, which ends its callbacks) and forgets them.
void joinCallBackThreads(EPROCESS* process);

}  // namespace orvanedrv
