/*
 * Fetches the application's environment block, keeps a local copy and shares that copy among
 * callers by a use count. _get files the copy in a table of the process under its own address, and
 * _release finds it again by that address. Both hold environmentLock throughout, so the table, the
 * count and the current block change together. The narrow and wide forms have separate tables and
 * differ otherwise only in the Kind passed in.
 */
#include "w32/core/w32environment.h"

#include "cpl/blockalloc.h"
#include "hw/debuglog.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32process.h"

namespace QXC {

W32Environment::~W32Environment() {
  // Frees the local copy only; the application's block is given back by _release.
  if (ownsLocal) _freeBlock(localBlock);
}

namespace W32 {

namespace {

struct Kind {
  const char* getName;
  const char* freeName;
  const char* warning;
  bool wide;
};
constexpr Kind kNarrow{"GetEnvironmentStrings", "FreeEnvironmentStringsA",
                       "W32::GetEnvironmentStrings; unable to copy environment strings", false};
constexpr Kind kWide{"GetEnvironmentStringsW", "FreeEnvironmentStringsW",
                     "W32::GetEnvironmentStringsW; unable to copy environment strings", true};

void* _get(W32Process* process, const Kind& kind) {
  if (process == nullptr) return nullptr;
  _W32TaskGuard guard(process->environmentLock);
  auto& blocks = kind.wide ? process->environmentBlocksW : process->environmentBlocksA;
  uint64_t& current = kind.wide ? process->currentEnvironmentW : process->currentEnvironmentA;
  // Handing out the same block twice raises its count to 2, so it takes two releases to discard
  // it.
  if (current != 0) {
    auto it = blocks.find(current);
    if (it != blocks.end()) {
      ++it->value->useCount;
      return reinterpret_cast<void*>(uintptr_t(current));
    }
  }
  const uint64_t remote = _RpcForward<Void>::call("kernel32.dll", kind.getName);
  if (remote == 0) return nullptr;
  void* copy = nullptr;
  RpcConnection* connection = RpcConnection::current();
  if (!connection->checkInitialized() || connection->readRemoteStringBlock(remote, kind.wide, &copy) != 0 ||
      copy == nullptr) {
    // Without a record no later release could reach the application's block, so it is given back
    // here.
    _RpcForward<Handle>::call("kernel32.dll", kind.freeName, remote);
    _logWarning("%s", kind.warning);
    return nullptr;
  }
  _Ptr<W32Environment> record(new W32Environment);
  record->remoteBlock = remote;
  record->localBlock = copy;
  record->ownsLocal = 1;
  current = uint64_t(uintptr_t(copy));
  blocks.insert(current, record);
  return copy;
}

bool _release(W32Process* process, const void* block, const Kind& kind) {
  if (process == nullptr || block == nullptr) return false;
  _W32TaskGuard guard(process->environmentLock);
  auto& blocks = kind.wide ? process->environmentBlocksW : process->environmentBlocksA;
  uint64_t& current = kind.wide ? process->currentEnvironmentW : process->currentEnvironmentA;
  const uint64_t key = uint64_t(uintptr_t(block));
  auto it = blocks.find(key);
  if (it == blocks.end()) return false;
  if (--it->value->useCount > 0) return true;
  // Another block may have become current since this one was handed out; that one must stay.
  if (current == key) current = 0;
  // The remote address is read from the record, so this comes before the erase.
  _RpcForward<Handle>::call("kernel32.dll", kind.freeName, it->value->remoteBlock);
  blocks.erase(it);
  return true;
}

}  // namespace

char* GetEnvironmentStrings(W32Process* process) { return static_cast<char*>(_get(process, kNarrow)); }
char16_t* GetEnvironmentStringsW(W32Process* process) { return static_cast<char16_t*>(_get(process, kWide)); }
bool releaseEnvironmentStringsA(W32Process* process, const void* block) { return _release(process, block, kNarrow); }
bool releaseEnvironmentStringsW(W32Process* process, const void* block) { return _release(process, block, kWide); }

}  // namespace W32
}  // namespace QXC
