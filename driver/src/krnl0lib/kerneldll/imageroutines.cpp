/*
 * Finds the calling process's loaded kernel DLL that contains an address and returns its stub; an
 * address in none of them comes back unchanged, with inImage false.
 */
#include "krnl0lib/kerneldll/imageroutines.h"

#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"

namespace QXC {

uint64_t KernelDllRoutineEntries::entryFor(Process* process, uint64_t routine, bool* inImage) {
  *inImage = false;
  RuvPlusSvc* service = RuvPlusSvc::instance();
  if (service == nullptr || process == nullptr) return routine;
  int32_t count = 0;
  KrnlRuvFile** files = service->_holdLoadedModules(&count);
  uint64_t entry = routine;
  for (int32_t i = 0; i < count; ++i) {
    KrnlRuvFile* file = files[i];
    if (file->getOwner() != process || file->imageBase == 0) continue;
    // Checking the lower bound first keeps the unsigned subtraction from wrapping around.
    if (routine < file->imageBase || routine - file->imageBase >= file->imageSize) continue;
    *inImage = true;
    entry = file->sysvEntry(routine);
    break;
  }
  if (files != nullptr) RuvPlusSvc::_releaseLoadedModules(files, count);
  return entry;
}

}  // namespace QXC
