// The kernel DLLs that a process has loaded, as the exception dispatch and
// the library loader look them up while other threads load and free DLLs.
#pragma once

#include "krnl0lib/frame/moduletable.h"
#include "cpl/string.h"

#include <cstdint>

namespace QXC {
class KrnlRuvFile;
class Process;
}  // namespace QXC

namespace QXC::W32 {

// A snapshot of the process's loaded kernel DLLs, taken under the loaded-
// module list's lock, each file held while the snapshot lives: a lookup never
// walks a table that another thread changes, and a file it found is not
// freed before the caller is done with it.
class LoadedImages {
 public:
  explicit LoadedImages(Process* process);
  ~LoadedImages();
  LoadedImages(const LoadedImages&) = delete;
  LoadedImages& operator=(const LoadedImages&) = delete;

  // Each null when no file of the process matches.
  KrnlRuvFile* containing(uint64_t address) const;
  KrnlRuvFile* withBase(uint64_t base) const;
  // A second load under a name replaces the first in the process's table:
  // the latest file of the name is the one meant.
  KrnlRuvFile* named(const _string<char>& fileName) const;
  KrnlRuvFile* withExports(const PeFunctionSet* set) const;

 private:
  KrnlRuvFile** files_ = nullptr;
  int32_t count_ = 0;
};

}  // namespace QXC::W32
