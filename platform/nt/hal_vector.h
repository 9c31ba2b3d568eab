// The HAL's translation of a bus interrupt line into the vector Windows
// connects it to.
//
// Windows on an APIC machine gives every line a vector from its own pool;
// with the legacy PIC it maps line n to 0x30 + n. The mode is a property of
// the simulated Windows that tests choose.
#pragma once

#include "nt/mm.h"
#include "nt/types.h"

ULONG HalGetInterruptVector(INTERFACE_TYPE interfaceType, ULONG busNumber, ULONG busInterruptLevel,
                            ULONG busInterruptVector, KIRQL* irql, KAFFINITY* affinity);

namespace nt {

// Whether Windows routes interrupts through the legacy PIC instead of the
// APIC (default: the APIC).
void setLegacyPicMode(bool legacy);
bool legacyPicMode();

}  // namespace nt
