// Entry points that let PE code and the driver call each other: a stub of
// executable memory per target that loads the target and jumps to the
// crossing of the two calling conventions.
#pragma once

#include <cstdint>

namespace QXC {

// A new stub that PE code calls for the driver function target, or 0 when
// no executable memory is left. Freed with _freeAbiStub.
uint64_t _newMsAbiStub(uint64_t target);
// A new stub through which the driver calls the PE routine target with up
// to six arguments as one of its own functions.
uint64_t _newSysvStub(uint64_t target);
void _freeAbiStub(uint64_t stub);

}  // namespace QXC
