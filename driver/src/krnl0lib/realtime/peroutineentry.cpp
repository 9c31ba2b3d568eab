/*
 * Forwards routine addresses to one lookup object, held in a global pointer that is published
 * atomically.
 */
#include "krnl0lib/realtime/peroutineentry.h"

#include "krnl0lib/frame/process.h"

namespace QXC {

namespace {
PeRoutineEntries* installed = nullptr;
}  // namespace

void _installPeRoutineEntries(PeRoutineEntries* entries) { __atomic_store_n(&installed, entries, __ATOMIC_RELEASE); }

uint64_t _driverEntryOf(uint64_t routine, bool* inImage) {
  *inImage = false;
  PeRoutineEntries* entries = __atomic_load_n(&installed, __ATOMIC_ACQUIRE);
  // Routine 0 returns 0 without a lookup, so a 0 result alone does not mean that a stub failed.
  if (entries == nullptr || routine == 0) return routine;
  return entries->entryFor(Process::current(), routine, inImage);
}

}  // namespace QXC
