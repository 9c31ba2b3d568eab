/*
 * Switches one host page between read-write and no access through mprotect.
 */
#include "machine/page_access.h"

#include <sys/mman.h>

namespace machine {

bool setPageAccessible(void* page, bool accessible) {
  return mprotect(page, 4096, accessible ? PROT_READ | PROT_WRITE : PROT_NONE) == 0;
}

}  // namespace machine
