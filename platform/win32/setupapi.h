// The application's setupapi.dll over the simulated machine's Plug and Play
// tree: device information sets of the device nodes present (all classes;
// a class GUID alone finds none, as no node carries a setup class here),
// their hardware ids, descriptions, services and locations. No device
// registers an interface, so interface enumerations end at once.
#pragma once

#include "win32/modules.h"
#include "win32/types.h"

#include <cstdint>

namespace win32::setupapi {

constexpr DWORD kDigcfPresent = 0x2;
constexpr DWORD kDigcfAllClasses = 0x4;
constexpr DWORD kDigcfDeviceInterface = 0x10;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;

void* SetupDiGetClassDevsW(const void* classGuid, const WCHAR* enumerator, void* window, DWORD flags);
void* SetupDiGetClassDevsA(const void* classGuid, const char* enumerator, void* window, DWORD flags);
BOOL SetupDiDestroyDeviceInfoList(void* set);
BOOL SetupDiEnumDeviceInfo(void* set, DWORD index, void* deviceInfo);
BOOL SetupDiEnumDeviceInterfaces(void* set, const void* deviceInfo, const void* interfaceClass, DWORD index,
                                 void* interfaceData);
BOOL SetupDiGetDeviceInterfaceDetailW(void* set, const void* interfaceData, void* detail, DWORD detailSize,
                                      DWORD* requiredSize, void* deviceInfo);
BOOL SetupDiGetDeviceRegistryPropertyW(void* set, const void* deviceInfo, DWORD property, DWORD* dataType,
                                       void* buffer, DWORD bufferSize, DWORD* requiredSize);
BOOL SetupDiGetDeviceRegistryPropertyA(void* set, const void* deviceInfo, DWORD property, DWORD* dataType,
                                       void* buffer, DWORD bufferSize, DWORD* requiredSize);

}  // namespace win32::setupapi

namespace win32 {
ModuleExports setupapiExports();
}  // namespace win32
