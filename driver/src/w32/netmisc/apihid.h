// hid.dll for kernel DLLs: HID devices are the application's, opened there
// through CreateFile; every call travels to the application's HID.dll with
// the application's handle behind the kernel DLL's.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiHid : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"hid.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS int32_t HidD_FreePreparsedData(uint64_t preparsed);
  static QXC_W32_MS int32_t HidD_GetAttributes(uint64_t device, void* attributes);
  static QXC_W32_MS int32_t HidD_GetFeature(uint64_t device, void* report, uint32_t length);
  static QXC_W32_MS void HidD_GetHidGuid(void* guid);
  static QXC_W32_MS int32_t HidD_GetIndexedString(uint64_t device, uint32_t index, void* buffer, uint32_t length);
  static QXC_W32_MS int32_t HidD_GetManufacturerString(uint64_t device, void* buffer, uint32_t length);
  static QXC_W32_MS int32_t HidD_GetPreparsedData(uint64_t device, uint64_t* preparsed);
  static QXC_W32_MS int32_t HidD_GetProductString(uint64_t device, void* buffer, uint32_t length);
  static QXC_W32_MS int32_t HidD_GetSerialNumberString(uint64_t device, void* buffer, uint32_t length);
  static QXC_W32_MS int32_t HidD_SetFeature(uint64_t device, void* report, uint32_t length);
  static QXC_W32_MS int32_t HidP_GetCaps(uint64_t preparsed, void* capabilities);
};

}  // namespace QXC::W32
