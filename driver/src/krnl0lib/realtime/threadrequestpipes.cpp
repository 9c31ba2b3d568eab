#include "krnl0lib/realtime/threadrequestpipes.h"

namespace QXC {

namespace {
// Installed by the driver entry before the Kernel exists.
ThreadRequestPipes* installedPipes = nullptr;
}  // namespace

void _installThreadRequestPipes(ThreadRequestPipes* pipes) { installedPipes = pipes; }

ThreadRequestPipes* _threadRequestPipes() { return installedPipes; }

}  // namespace QXC
