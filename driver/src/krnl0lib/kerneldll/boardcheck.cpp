// The board check of the kernel-DLL service: which loaded kernel module
// drives a device.
#include "cpl/errorreport.h"
#include "krnl0lib/kerneldll/krnlruvfile.h"
#include "krnl0lib/kerneldll/pecall.h"
#include "krnl0lib/kerneldll/ruvplussvc.h"
#include "qxerror.h"

namespace QXC {

namespace {
constexpr const char* kBoardCheckExport = "QXDRV_checkBoard";
// What the check answers when no module drives the board.
constexpr int32_t kBoardNotClaimed = QXERROR_FILE_NOT_FOUND;
}  // namespace

int32_t RuvPlusSvc::findBoardModule(const char* deviceName, KrnlRuvFile** module) {
  if (deviceName == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 1);
  if (module == nullptr) return qxErrorCode(QXERROR_BAD_PARAMETER, 2);
  *module = nullptr;
  int32_t count = 0;
  KrnlRuvFile** files = _holdLoadedModules(&count);
  int32_t result = kBoardNotClaimed;
  for (int32_t i = 0; i < count; ++i) {
    uint64_t check = 0;
    if (files[i]->getFunction(kBoardCheckExport, &check, 0) != 0 || check == 0) continue;
    // QXDRV_checkBoard(full name, 0); a fault inside ends only this call.
    const PeCallOutcome outcome = _guardedPeCall(check, const_cast<char*>(deviceName), nullptr, true);
    if (outcome.status == 0 && outcome.result == 0) {
      *module = files[i];
      result = 0;
      break;
    }
  }
  _releaseLoadedModules(files, count);
  return result;
}

}  // namespace QXC
