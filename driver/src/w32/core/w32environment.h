// The application's environment blocks as a process's kernel DLLs see them:
// kernel copies of what GetEnvironmentStrings(W) answered in the
// application, cached until SetEnvironmentVariable, each counted by its
// users and released in the application when the last one frees it.
#pragma once

#include "kernel/tasksync.h"
#include "ktree.h"

#include <cstdint>

namespace QXC {

class W32ProcessEnvironment {
 public:
  W32ProcessEnvironment() = default;
  ~W32ProcessEnvironment();
  W32ProcessEnvironment(const W32ProcessEnvironment&) = delete;
  W32ProcessEnvironment& operator=(const W32ProcessEnvironment&) = delete;

  // The cached block (one more user), fetched first when none is cached;
  // null when the copy failed.
  char* strings();
  char16_t* stringsW();
  // False for a block that did not come from strings() (stringsW()).
  bool release(const char* block);
  bool releaseW(const char16_t* block);
  // Forgets both cached blocks; those handed out stay valid and recorded.
  void forgetCached();

  struct Record {
    uint64_t remote;  // the block in the application
    void* copy;       // the kernel copy, owned
    int32_t users;
  };

  TaskMutex mutex;
  _Map<uint64_t, Record> narrow;  // by the kernel copy's address
  _Map<uint64_t, Record> wide;
  void* cachedNarrow = nullptr;
  void* cachedWide = nullptr;

 private:
  void* _strings(bool isWide);
  bool _release(const void* block, bool isWide);
};

}  // namespace QXC
