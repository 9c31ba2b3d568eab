#include "w32/core/w32environment.h"

#include "w32/core/w32forward.h"
#include "w32/core/w32handles.h"

#include "cpl/blockalloc.h"
#include "hw/debuglog.h"
#include "kernel/task.h"
#include "kvector.h"

#include <cstring>

namespace QXC {
namespace {

constexpr const char* kKernel32 = "kernel32.dll";
// An environment block larger than this is not copied.
constexpr int32_t kLargestBlock = 0x100000;

// The remote double-terminated block copied string by string; null when a
// string cannot be read or the block grows past its bound.
void* _copyBlock(RpcConnection* connection, uint64_t remote, bool isWide) {
  const int32_t unit = isWide ? 2 : 1;
  struct Piece {
    void* text;
    int32_t bytes;
  };
  _Vector<Piece> pieces;
  auto freePieces = [&pieces] {
    for (const Piece& piece : pieces) _freeBlock(piece.text);
  };
  uint64_t at = remote;
  int32_t total = 0;
  while (true) {
    void* piece = nullptr;
    const int32_t code = isWide ? connection->readRemoteStringW(at, reinterpret_cast<char16_t**>(&piece))
                                : connection->readRemoteStringA(at, reinterpret_cast<char**>(&piece));
    if (code != 0 || piece == nullptr) {
      freePieces();
      return nullptr;
    }
    int32_t length = 0;
    if (isWide) {
      while (static_cast<const char16_t*>(piece)[length] != 0) ++length;
    } else {
      length = int32_t(std::strlen(static_cast<const char*>(piece)));
    }
    const int32_t bytes = (length + 1) * unit;
    pieces.append(Piece{piece, bytes});
    total += bytes;
    if (total > kLargestBlock) {
      freePieces();
      return nullptr;
    }
    if (length == 0) break;
    at += uint64_t(bytes);
  }
  auto* copy = static_cast<char*>(_allocBlock(size_t(total)));
  char* to = copy;
  for (const Piece& piece : pieces) {
    std::memcpy(to, piece.text, size_t(piece.bytes));
    to += piece.bytes;
  }
  freePieces();
  return copy;
}

}  // namespace

W32ProcessEnvironment::~W32ProcessEnvironment() {
  for (auto* records : {&narrow, &wide}) {
    for (auto& item : *records) _freeBlock(item.value.copy);
    records->clear();
  }
}

char* W32ProcessEnvironment::strings() { return static_cast<char*>(_strings(false)); }
char16_t* W32ProcessEnvironment::stringsW() { return static_cast<char16_t*>(_strings(true)); }
bool W32ProcessEnvironment::release(const char* block) { return _release(block, false); }
bool W32ProcessEnvironment::releaseW(const char16_t* block) { return _release(block, true); }

void* W32ProcessEnvironment::_strings(bool isWide) {
  _W32TaskGuard guard(mutex);
  void*& cached = isWide ? cachedWide : cachedNarrow;
  auto& records = isWide ? wide : narrow;
  if (cached != nullptr) {
    auto known = records.find(uint64_t(uintptr_t(cached)));
    if (known != records.end()) {
      ++known->value.users;
      return cached;
    }
  }
  const char* name = isWide ? "GetEnvironmentStringsW" : "GetEnvironmentStrings";
  const uint64_t remote = W32::_RpcForward<W32::Void>::call(kKernel32, name);
  if (remote == 0) return nullptr;
  void* copy = _copyBlock(RpcConnection::current(), remote, isWide);
  if (copy == nullptr) {
    W32::_RpcForward<W32::Handle>::call(kKernel32, isWide ? "FreeEnvironmentStringsW" : "FreeEnvironmentStringsA",
                                        remote);
    _logWarning(isWide ? "W32::GetEnvironmentStringsW; unable to copy environment strings"
                       : "W32::GetEnvironmentStrings; unable to copy environment strings");
    return nullptr;
  }
  records[uint64_t(uintptr_t(copy))] = Record{remote, copy, 1};
  cached = copy;
  return copy;
}

bool W32ProcessEnvironment::_release(const void* block, bool isWide) {
  uint64_t remote = 0;
  {
    _W32TaskGuard guard(mutex);
    auto& records = isWide ? wide : narrow;
    auto known = records.find(uint64_t(uintptr_t(block)));
    if (block == nullptr || known == records.end()) return false;
    if (--known->value.users > 0) return true;
    void*& cached = isWide ? cachedWide : cachedNarrow;
    if (cached == block) cached = nullptr;
    remote = known->value.remote;
    _freeBlock(known->value.copy);
    records.erase(known);
  }
  W32::_RpcForward<W32::Handle>::call(kKernel32, isWide ? "FreeEnvironmentStringsW" : "FreeEnvironmentStringsA",
                                      remote);
  return true;
}

void W32ProcessEnvironment::forgetCached() {
  _W32TaskGuard guard(mutex);
  cachedNarrow = nullptr;
  cachedWide = nullptr;
}

}  // namespace QXC
