/*
 * Keeps the installed TaskModuleTls in one pointer, whose release store and acquire load show
 * readers a fully built object.
 */
#include "krnl0lib/realtime/taskmoduletls.h"

namespace QXC {

namespace {
TaskModuleTls* installed = nullptr;
}  // namespace

void _installTaskModuleTls(TaskModuleTls* tls) { __atomic_store_n(&installed, tls, __ATOMIC_RELEASE); }

TaskModuleTls* _taskModuleTls() { return __atomic_load_n(&installed, __ATOMIC_ACQUIRE); }

}  // namespace QXC
