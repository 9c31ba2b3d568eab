/*
 * Keeps one global pointer to the installed answer, stored with release and loaded with acquire so
 * that a lookup sees it fully built.
 */
#include "krnl0lib/devices/boardmodules.h"

namespace QXC {

namespace {
BoardModules* _installed = nullptr;
}

void _installBoardModules(BoardModules* modules) { __atomic_store_n(&_installed, modules, __ATOMIC_RELEASE); }

bool _boardClaimedByModule(const char* fullName) {
  BoardModules* modules = __atomic_load_n(&_installed, __ATOMIC_ACQUIRE);
  return modules != nullptr && fullName != nullptr && modules->claimsBoard(fullName);
}

}  // namespace QXC
