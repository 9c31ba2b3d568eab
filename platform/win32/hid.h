// The application's HID.dll. The simulated machine shows Windows no HID
// device, so no handle is one and no preparsed data exists; the HID class
// GUID is the system's.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

namespace win32::hid {

constexpr int32_t kHidpStatusInvalidPreparsedData = int32_t(0xC0110001u);

void HidD_GetHidGuid(void* guid);
BOOL HidD_GetAttributes(void* device, void* attributes);
BOOL HidD_GetPreparsedData(void* device, void** preparsed);
BOOL HidD_FreePreparsedData(void* preparsed);
int32_t HidP_GetCaps(void* preparsed, void* capabilities);
// The feature and string calls of a device handle.
BOOL HidD_DeviceBuffer(void* device, void* buffer, DWORD length);
BOOL HidD_GetIndexedString(void* device, DWORD index, void* buffer, DWORD length);

}  // namespace win32::hid

namespace win32 {
ModuleExports hidExports();
}  // namespace win32
