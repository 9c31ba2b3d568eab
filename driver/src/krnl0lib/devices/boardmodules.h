// Whether a loaded kernel module claims a board: the module's
// QXDRV_checkBoard export answers 0 for the device's full name. The kernel
// modules belong to the kernel-DLL service above device management; the
// composition root installs the answer while the driver runs.
#pragma once

namespace QXC {

class BoardModules {
 public:
  virtual ~BoardModules() = default;
  // True when a loaded module drives the board named fullName.
  virtual bool claimsBoard(const char* fullName) = 0;
};

// Null removes the installed answer.
void _installBoardModules(BoardModules* modules);
// False while nothing is installed (no kernel-DLL service).
bool _boardClaimedByModule(const char* fullName);

}  // namespace QXC
