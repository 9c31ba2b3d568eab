// The .cti carries the driver and the simulated PC: a consumer that only
// loads the library gets the PC of its machine description (ORVANE_MACHINE,
// or the built-in one) on the system module's first open of the driver, and
// GCCloseLib takes it down again, so the process exits without a machine
// still running under it.
#include "ZvGevController.h"
#include "ZvGevMachineBringUp.h"

namespace {

struct ZvGevLibraryMachine {
  ZvGevLibraryMachine() {
    ZvInstallMachineBringUp();
    ZvGevController::Instance().SetAfterClose(&ZvTakeMachineDown);
  }
};

const ZvGevLibraryMachine libraryMachine;

}  // namespace
