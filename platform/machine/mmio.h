// Memory-mapped device registers as driver code reaches them, the way a
// Windows driver uses READ_REGISTER_* and WRITE_REGISTER_*: on a mapping of a
// device's registers (MmMapIoSpace over a range a device model claims, see
// device_windows.h) the access goes to the model; on any other address it is
// a plain volatile access.
#pragma once

#include <cstdint>

namespace machine {

uint8_t readRegister8(const volatile void* address);
uint16_t readRegister16(const volatile void* address);
uint32_t readRegister32(const volatile void* address);
uint64_t readRegister64(const volatile void* address);
void writeRegister8(volatile void* address, uint8_t value);
void writeRegister16(volatile void* address, uint16_t value);
void writeRegister32(volatile void* address, uint32_t value);
void writeRegister64(volatile void* address, uint64_t value);

}  // namespace machine
