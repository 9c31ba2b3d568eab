// HID.dll of a machine without HID devices.
#include "win32/hid.h"

#include "win32/device_io.h"

#include <cstring>

namespace win32::hid {
namespace {
// {4D1E55B2-F16F-11CF-88CB-001111000030} in its memory order.
constexpr uint8_t kHidGuid[16] = {0xB2, 0x55, 0x1E, 0x4D, 0x6F, 0xF1, 0xCF, 0x11,
                                  0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30};

// Common answer of the calls that take a device handle: the last error is set before FALSE is
// returned, so the application can ask for the reason.
BOOL noDevice() {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
}  // namespace

// Writes 16 bytes to guid; a null pointer is ignored.
void HidD_GetHidGuid(void* guid) {
  if (guid != nullptr) std::memcpy(guid, kHidGuid, sizeof kHidGuid);
}

BOOL HidD_GetAttributes(void*, void*) { return noDevice(); }
BOOL HidD_GetPreparsedData(void*, void**) { return noDevice(); }
// Takes no device handle, so it leaves the last error as it was.
BOOL HidD_FreePreparsedData(void*) { return FALSE; }
// Answers with a status code instead of a BOOL and does not touch the last error.
int32_t HidP_GetCaps(void*, void*) { return kHidpStatusInvalidPreparsedData; }
BOOL HidD_DeviceBuffer(void*, void*, DWORD) { return noDevice(); }
BOOL HidD_GetIndexedString(void*, DWORD, void*, DWORD) { return noDevice(); }

}  // namespace win32::hid

namespace win32 {

// Five names share HidD_DeviceBuffer, since each takes a handle, a buffer and a length. The casts
// drop the signatures, so a changed parameter list is not caught here.
ModuleExports hidExports() {
  using namespace hid;
  return {
      {"HidD_GetHidGuid", reinterpret_cast<void*>(&HidD_GetHidGuid)},
      {"HidD_GetAttributes", reinterpret_cast<void*>(&HidD_GetAttributes)},
      {"HidD_GetPreparsedData", reinterpret_cast<void*>(&HidD_GetPreparsedData)},
      {"HidD_FreePreparsedData", reinterpret_cast<void*>(&HidD_FreePreparsedData)},
      {"HidP_GetCaps", reinterpret_cast<void*>(&HidP_GetCaps)},
      {"HidD_GetFeature", reinterpret_cast<void*>(&HidD_DeviceBuffer)},
      {"HidD_SetFeature", reinterpret_cast<void*>(&HidD_DeviceBuffer)},
      {"HidD_GetManufacturerString", reinterpret_cast<void*>(&HidD_DeviceBuffer)},
      {"HidD_GetProductString", reinterpret_cast<void*>(&HidD_DeviceBuffer)},
      {"HidD_GetSerialNumberString", reinterpret_cast<void*>(&HidD_DeviceBuffer)},
      {"HidD_GetIndexedString", reinterpret_cast<void*>(&HidD_GetIndexedString)},
  };
}

}  // namespace win32
