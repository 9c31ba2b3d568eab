// The held snapshot of a process's loaded kernel DLLs.
#include "w32/core/loadedimages.h"

#include "krnl0lib/frame/process.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"

namespace QXC::W32 {

// Without a process or the service the snapshot stays empty, and each lookup gives null.
LoadedImages::LoadedImages(Process* process) {
  RuvPlusSvc* service = RuvPlusSvc::instance();
  if (process == nullptr || service == nullptr) return;
  files_ = service->_holdLoadedModules(&count_);
  // The list holds every process's modules: only the process's own count.
  int32_t kept = 0;
  // Compacts in place: of owners A, B, A the two A files end at 0 and 1, and B's hold is released
  // here, because the destructor releases only the kept ones.
  for (int32_t i = 0; i < count_; ++i) {
    if (files_[i]->getOwner() == process) {
      files_[kept++] = files_[i];
    } else {
      files_[i]->releaseHold();
    }
  }
  count_ = kept;
}

LoadedImages::~LoadedImages() {
  if (files_ != nullptr) RuvPlusSvc::_releaseLoadedModules(files_, count_);
}

KrnlRuvFile* LoadedImages::containing(uint64_t address) const {
  for (int32_t i = 0; i < count_; ++i) {
    KrnlRuvFile* file = files_[i];
    // Comparing the distance avoids an overflow of base + size: base 0x10000 and size 0x1000 take
    // 0x10FFF but not 0x11000.
    if (file->imageBase != 0 && address >= file->imageBase && address - file->imageBase < file->imageSize) return file;
  }
  return nullptr;
}

KrnlRuvFile* LoadedImages::withBase(uint64_t base) const {
  // Zero would otherwise match a file that has no image base.
  if (base == 0) return nullptr;
  for (int32_t i = 0; i < count_; ++i) {
    if (files_[i]->imageBase == base) return files_[i];
  }
  return nullptr;
}

KrnlRuvFile* LoadedImages::named(const _string<char>& fileName) const {
  for (int32_t i = count_ - 1; i >= 0; --i) {
    if (_string<char>::equals(files_[i]->fileName(), fileName)) return files_[i];
  }
  return nullptr;
}

KrnlRuvFile* LoadedImages::withExports(const PeFunctionSet* set) const {
  for (int32_t i = 0; i < count_; ++i) {
    // Compares identity, not contents.
    if (&files_[i]->exportSet == set) return files_[i];
  }
  return nullptr;
}

}  // namespace QXC::W32
