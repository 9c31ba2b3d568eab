// The device setup calls, forwarded to the application's setupapi.dll with
// the kernel DLL's structures in their 64-bit layouts. (The forwarding
// refuses 32-bit applications, so no 32-bit layout is made here.)
#include "w32/core/w32forward.h"
#include "w32/netmisc/apisetupapi.h"


namespace QXC::W32 {

namespace {

// Both forms of a call name this one library. Only the export name handed to _forward tells the
// narrow form from the wide one.
constexpr const char* kSetupApiDll = "setupapi.dll";
constexpr int32_t kGuidBytes = 16;
// A 4-byte size, a 16-byte GUID, a 4-byte device instance and an 8-byte reserved word: 4 + 16 + 4
// + 8 = 32. The caller's own size field is not consulted, so a non-null pointer must lead to all
// 32 bytes, whatever that field says.
constexpr int32_t kDevInfoDataBytes = 32;       // SP_DEVINFO_DATA
// The same sum, with 4 bytes of flags in place of the device instance.
constexpr int32_t kInterfaceDataBytes = 32;     // SP_DEVICE_INTERFACE_DATA

// A caller's buffer of size bytes; none (null crosses) for a null buffer or
// a size of 0, or one beyond what a block can be.
int32_t _bufferBytes(const void* buffer, uint32_t size) {
  // The size is compared while still unsigned. 0x7FFFFFFF passes, while 0x80000000 gives 0 where a
  // bare cast would give a negative length.
  return buffer != nullptr && size != 0 && size <= uint32_t(INT32_MAX) ? int32_t(size) : 0;
}

// For 32-bit results only: the upper half of the forwarded value is dropped, so 0x100000001
// becomes 1. Handles must not pass through here.
int32_t _low32(uint64_t value) { return int32_t(uint32_t(value)); }

// Serves the narrow and the wide export alike: the detail crosses as plain bytes and detailSize
// counts bytes in both, so no conversion is needed.
int32_t _interfaceDetail(const char* name, void* set, void* interfaceData, void* detail, uint32_t detailSize,
                         uint32_t* requiredSize, void* deviceInfo) {
  const int32_t bytes = _bufferBytes(detail, detailSize);
  RpcBuffer data(interfaceData, kInterfaceDataBytes, RpcBuffer::kIn);
  // The detail goes in as well as out because its leading size field is set by the caller and
  // checked by the call. When bytes is 0 the pointer is dropped too, so pointer and length always
  // agree.
  RpcBuffer buffer(bytes > 0 ? detail : nullptr, bytes, RpcBuffer::kInOut);
  RpcBuffer required(requiredSize, 4, RpcBuffer::kInOut);
  RpcBuffer info(deviceInfo, kDevInfoDataBytes, RpcBuffer::kInOut);
  // The caller's detailSize is sent unchanged, even where no buffer crosses. A sizing call with a
  // null detail and size 0 thus arrives as such and gets its answer through required.
  return _low32(_forward(kSetupApiDll, name,
                         {_rpcPointer(uint64_t(uintptr_t(set))), _rpcBuffer(data), _rpcBuffer(buffer),
                          _rpcValue4(detailSize), _rpcBuffer(required), _rpcBuffer(info)}));
}

// Used by both registry property exports. Here the device record is input only, unlike in
// _interfaceDetail, where the call may fill it.
int32_t _registryProperty(const char* name, void* set, void* deviceInfo, uint32_t property, uint32_t* dataType,
                          void* buffer, uint32_t bufferSize, uint32_t* requiredSize) {
  const int32_t bytes = _bufferBytes(buffer, bufferSize);
  RpcBuffer info(deviceInfo, kDevInfoDataBytes, RpcBuffer::kIn);
  RpcBuffer type(dataType, 4, RpcBuffer::kInOut);
  // Null crosses when bytes is 0, as in _interfaceDetail, and a sizing call still receives the
  // type and the required size.
  RpcBuffer data(bytes > 0 ? buffer : nullptr, bytes, RpcBuffer::kInOut);
  RpcBuffer required(requiredSize, 4, RpcBuffer::kInOut);
  return _low32(_forward(kSetupApiDll, name,
                         {_rpcPointer(uint64_t(uintptr_t(set))), _rpcBuffer(info), _rpcValue4(property),
                          _rpcBuffer(type), _rpcBuffer(data), _rpcValue4(bufferSize), _rpcBuffer(required)}));
}

}  // namespace

int32_t ApiSetupApi::SetupDiDestroyDeviceInfoList(void* set) {
  // The set is a handle of the application's library. It crosses as a bare number and is never
  // dereferenced here, so an invalid one is judged over there.
  return _low32(_forward(kSetupApiDll, "SetupDiDestroyDeviceInfoList", {_rpcPointer(uint64_t(uintptr_t(set)))}));
}

int32_t ApiSetupApi::SetupDiEnumDeviceInfo(void* set, uint32_t index, void* deviceInfo) {
  // Both directions are needed: the caller's size field must reach the call, and the device found
  // comes back in the same 32 bytes.
  RpcBuffer info(deviceInfo, kDevInfoDataBytes, RpcBuffer::kInOut);
  return _low32(_forward(kSetupApiDll, "SetupDiEnumDeviceInfo",
                         {_rpcPointer(uint64_t(uintptr_t(set))), _rpcValue4(index), _rpcBuffer(info)}));
}

int32_t ApiSetupApi::SetupDiEnumDeviceInterfaces(void* set, void* deviceInfo, const void* interfaceClass,
                                                 uint32_t index, void* interfaceData) {
  // The cast only drops const for the constructor; kIn marks the GUID as input.
  RpcBuffer guid(const_cast<void*>(interfaceClass), kGuidBytes, RpcBuffer::kIn);
  RpcBuffer info(deviceInfo, kDevInfoDataBytes, RpcBuffer::kIn);
  RpcBuffer data(interfaceData, kInterfaceDataBytes, RpcBuffer::kInOut);
  // The device record precedes the GUID in the argument list, although the buffers are made in the
  // other order. The list must follow the export's own parameter order.
  return _low32(_forward(kSetupApiDll, "SetupDiEnumDeviceInterfaces",
                         {_rpcPointer(uint64_t(uintptr_t(set))), _rpcBuffer(info), _rpcBuffer(guid),
                          _rpcValue4(index), _rpcBuffer(data)}));
}

void* ApiSetupApi::SetupDiGetClassDevsA(const void* classGuid, const char* enumerator, void* window, uint32_t flags) {
  RpcBuffer guid(const_cast<void*>(classGuid), kGuidBytes, RpcBuffer::kIn);
  RpcBuffer text(enumerator);
  // The whole 64-bit value is kept. Failure is INVALID_HANDLE_VALUE, with all 64 bits set, and
  // callers compare against that, so _low32 would not do.
  return reinterpret_cast<void*>(uintptr_t(
      _forward(kSetupApiDll, "SetupDiGetClassDevsA",
               {_rpcBuffer(guid), _rpcBuffer(text), _rpcPointer(uint64_t(uintptr_t(window))), _rpcValue4(flags)})));
}

void* ApiSetupApi::SetupDiGetClassDevsW(const void* classGuid, const char16_t* enumerator, void* window,
                                        uint32_t flags) {
  RpcBuffer guid(const_cast<void*>(classGuid), kGuidBytes, RpcBuffer::kIn);
  // The char16_t pointer selects the wide string constructor; this and the export name are the
  // only differences from the narrow form.
  RpcBuffer text(enumerator);
  return reinterpret_cast<void*>(uintptr_t(
      _forward(kSetupApiDll, "SetupDiGetClassDevsW",
               {_rpcBuffer(guid), _rpcBuffer(text), _rpcPointer(uint64_t(uintptr_t(window))), _rpcValue4(flags)})));
}

int32_t ApiSetupApi::SetupDiGetDeviceInterfaceDetailA(void* set, void* interfaceData, void* detail,
                                                      uint32_t detailSize, uint32_t* requiredSize, void* deviceInfo) {
  return _interfaceDetail("SetupDiGetDeviceInterfaceDetailA", set, interfaceData, detail, detailSize, requiredSize,
                          deviceInfo);
}

int32_t ApiSetupApi::SetupDiGetDeviceInterfaceDetailW(void* set, void* interfaceData, void* detail,
                                                      uint32_t detailSize, uint32_t* requiredSize, void* deviceInfo) {
  return _interfaceDetail("SetupDiGetDeviceInterfaceDetailW", set, interfaceData, detail, detailSize, requiredSize,
                          deviceInfo);
}

int32_t ApiSetupApi::SetupDiGetDeviceRegistryPropertyA(void* set, void* deviceInfo, uint32_t property,
                                                       uint32_t* dataType, void* buffer, uint32_t bufferSize,
                                                       uint32_t* requiredSize) {
  return _registryProperty("SetupDiGetDeviceRegistryPropertyA", set, deviceInfo, property, dataType, buffer,
                           bufferSize, requiredSize);
}

int32_t ApiSetupApi::SetupDiGetDeviceRegistryPropertyW(void* set, void* deviceInfo, uint32_t property,
                                                       uint32_t* dataType, void* buffer, uint32_t bufferSize,
                                                       uint32_t* requiredSize) {
  return _registryProperty("SetupDiGetDeviceRegistryPropertyW", set, deviceInfo, property, dataType, buffer,
                           bufferSize, requiredSize);
}

}  // namespace QXC::W32
