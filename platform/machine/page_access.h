// The dedicated processors run on the host's own mappings of the driver's
// memory, not through the page tables the driver builds for them. A page
// that the driver takes out of the real-time address space is made
// inaccessible here as well, so that an access to it faults as it would on
// the machine.
#pragma once

namespace machine {

// page: 4096-aligned. False when the host refuses.
bool setPageAccessible(void* page, bool accessible);

}  // namespace machine
