// Memory that holds machine code written at run time (interrupt stubs copied
// from templates, start-up code): readable, writable and executable, as the
// executable non-paged pool is on the real machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace machine {

// Page-granular; zeroed. nullptr when the host refuses.
uint8_t* allocateCode(size_t size);
void freeCode(uint8_t* code, size_t size);

}  // namespace machine
