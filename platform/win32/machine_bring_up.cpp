#include "win32/machine_bring_up.h"

#include "nt/system.h"

#include <atomic>
#include <mutex>

namespace win32 {
namespace {

std::atomic<MachineBringUp> installed{nullptr};
// One bring-up at a time; the routine itself opens devices on this thread,
// which find the Windows it made before they would wait here.
std::mutex bringUpLock;
bool failed = false;

}  // namespace

void installMachineBringUp(MachineBringUp bringUp) { installed.store(bringUp); }

bool ensureMachine() {
  if (nt::Windows::current() != nullptr) return true;
  MachineBringUp bringUp = installed.load();
  if (bringUp == nullptr) return false;
  std::lock_guard guard(bringUpLock);
  if (nt::Windows::current() != nullptr) return true;
  // A description that failed once fails again: report it once.
  if (failed) return false;
  failed = !bringUp();
  return !failed && nt::Windows::current() != nullptr;
}

}  // namespace win32
