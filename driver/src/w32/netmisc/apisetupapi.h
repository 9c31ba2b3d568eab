// setupapi.dll for kernel DLLs: the devices and device interfaces are the
// application's Windows machine's, so every call travels to the
// application's setupapi.dll.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

// Offers device enumeration to kernel DLLs. By the Windows contract the calls build on each other:
// a SetupDiGetClassDevs call yields a set, the enumeration calls walk it by an index from 0, the
// detail and property calls read from the elements found, and SetupDiDestroyDeviceInfoList ends
// the set. The set is typed void* but is an opaque handle of the application's setupapi.dll.
class ApiSetupApi : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"setupapi.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS int32_t SetupDiDestroyDeviceInfoList(void* set);
  static QXC_W32_MS int32_t SetupDiEnumDeviceInfo(void* set, uint32_t index, void* deviceInfo);
  static QXC_W32_MS int32_t SetupDiEnumDeviceInterfaces(void* set, void* deviceInfo, const void* interfaceClass,
                                                        uint32_t index, void* interfaceData);
  // By the Windows contract failure is INVALID_HANDLE_VALUE, all bits set, so a test for null does
  // not detect it.
  static QXC_W32_MS void* SetupDiGetClassDevsA(const void* classGuid, const char* enumerator, void* window,
                                               uint32_t flags);
  static QXC_W32_MS void* SetupDiGetClassDevsW(const void* classGuid, const char16_t* enumerator, void* window,
                                               uint32_t flags);
  // By the Windows contract a call with a null detail and size 0 fails but stores the needed bytes
  // in requiredSize, for a second call with a real buffer.
  static QXC_W32_MS int32_t SetupDiGetDeviceInterfaceDetailA(void* set, void* interfaceData, void* detail,
                                                             uint32_t detailSize, uint32_t* requiredSize,
                                                             void* deviceInfo);
  static QXC_W32_MS int32_t SetupDiGetDeviceInterfaceDetailW(void* set, void* interfaceData, void* detail,
                                                             uint32_t detailSize, uint32_t* requiredSize,
                                                             void* deviceInfo);
  static QXC_W32_MS int32_t SetupDiGetDeviceRegistryPropertyA(void* set, void* deviceInfo, uint32_t property,
                                                              uint32_t* dataType, void* buffer, uint32_t bufferSize,
                                                              uint32_t* requiredSize);
  // bufferSize counts bytes here as well: 10 UTF-16 units and their terminator need 22.
  static QXC_W32_MS int32_t SetupDiGetDeviceRegistryPropertyW(void* set, void* deviceInfo, uint32_t property,
                                                              uint32_t* dataType, void* buffer, uint32_t bufferSize,
                                                              uint32_t* requiredSize);
};

}  // namespace QXC::W32
