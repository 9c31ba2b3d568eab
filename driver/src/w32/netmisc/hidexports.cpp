// The HID calls, forwarded to the application's HID.dll. A device handle
// must be one of the calling process's handles of an application handle;
// that handle is held for the call and its application value crosses.
#include "hw/debuglog.h"
#include "w32/core/w32forward.h"
#include "w32/core/w32handles.h"
#include "w32/netmisc/apihid.h"

namespace QXC::W32 {

namespace {

constexpr const char* kHidDll = "HID.dll";
constexpr int32_t kAttributesBytes = 12;    // HIDD_ATTRIBUTES
constexpr int32_t kCapabilitiesBytes = 64;  // HIDP_CAPS
constexpr int32_t kGuidBytes = 16;

// The application's handle behind device, held in held; false (with the
// export's warning for a handle that is none of the caller's) otherwise.
bool _deviceHandle(uint64_t device, const char* warning, _Ptr<W32CountedObject>* held, uint64_t* windowsHandle) {
  // The pseudo handles of the current process and thread name no device; they fail before the
  // lookup, and without the warning.
  if (int64_t(device) == kW32CurrentProcess || int64_t(device) == kW32CurrentThread) return false;
  // Handle 0 skips the lookup and ends like an unknown handle, with the warning and false.
  _Ptr<W32CountedObject> object = device != 0 ? W32ObjectHandle::hold(device) : _Ptr<W32CountedObject>();
  // The kind is tested before the static_cast below, which makes no check of its own.
  if (object.get() == nullptr || object->kind != kW32WindowsHandle) {
    _logWarning("%s", warning);
    return false;
  }
  *windowsHandle = static_cast<W32WindowsHandle*>(object.get())->windowsHandle;
  *held = object;
  // The outputs are written only on this path. The caller keeps held until its forwarded call has
  // returned, so that the object is not released in the middle of the call.
  return true;
}

// The bytes to marshal: 0 for a null buffer, a zero length or one above INT32_MAX. A length of 254
// gives 254; 0x80000000 gives 0 instead of a negative size.
int32_t _bufferBytes(const void* buffer, uint32_t length) {
  return buffer != nullptr && length != 0 && length <= uint32_t(INT32_MAX) ? int32_t(length) : 0;
}

// (device, buffer of length bytes, length): the shape of the feature and string calls.
int32_t _deviceBuffer(const char* name, const char* warning, uint64_t device, void* buffer, uint32_t length,
                      RpcBuffer::Direction direction) {
  _Ptr<W32CountedObject> held;
  uint64_t windowsHandle = 0;
  if (!_deviceHandle(device, warning, &held, &windowsHandle)) return 0;
  const int32_t bytes = _bufferBytes(buffer, length);
  // With 0 bytes no buffer is attached, yet length crosses as the caller gave it, so the
  // application's HID.dll decides the outcome.
  RpcBuffer block(bytes > 0 ? buffer : nullptr, bytes, direction);
  return int32_t(uint32_t(
      _forward(kHidDll, name, {_rpcPointer(windowsHandle), _rpcBuffer(block), _rpcValue4(length)})));
}

}  // namespace

// preparsed is the application's own value from HidD_GetPreparsedData, not a handle of this side,
// so it crosses without a lookup.
int32_t ApiHid::HidD_FreePreparsedData(uint64_t preparsed) {
  return int32_t(uint32_t(_forward(kHidDll, "HidD_FreePreparsedData", {_rpcPointer(preparsed)})));
}

int32_t ApiHid::HidD_GetAttributes(uint64_t device, void* attributes) {
  _Ptr<W32CountedObject> held;
  uint64_t windowsHandle = 0;
  if (!_deviceHandle(device, "W32::ApiHid::HidD_GetAttributes; invalid handle", &held, &windowsHandle)) return 0;
  // Sent both ways because Windows expects the caller to have set the record's Size member before
  // the call.
  RpcBuffer record(attributes, kAttributesBytes, RpcBuffer::kInOut);
  return int32_t(uint32_t(_forward(kHidDll, "HidD_GetAttributes", {_rpcPointer(windowsHandle), _rpcBuffer(record)})));
}

int32_t ApiHid::HidD_GetFeature(uint64_t device, void* report, uint32_t length) {
  // The first byte of report names the report ID wanted, so the contents must go out as well as
  // come back.
  return _deviceBuffer("HidD_GetFeature", "W32::ApiHid::HidD_GetFeature; invalid handle", device, report, length,
                       RpcBuffer::kInOut);
}

// No device is involved, so there is no handle to check, and the void result cannot report a
// failure.
void ApiHid::HidD_GetHidGuid(void* guid) {
  RpcBuffer record(guid, kGuidBytes, RpcBuffer::kInOut);
  _forward(kHidDll, "HidD_GetHidGuid", {_rpcBuffer(record)});
}

// Does not use _deviceBuffer because index stands between the handle and the buffer in the
// argument list.
int32_t ApiHid::HidD_GetIndexedString(uint64_t device, uint32_t index, void* buffer, uint32_t length) {
  _Ptr<W32CountedObject> held;
  uint64_t windowsHandle = 0;
  if (!_deviceHandle(device, "W32::ApiHid::HidD_GetIndexedString; invalid handle", &held, &windowsHandle)) return 0;
  const int32_t bytes = _bufferBytes(buffer, length);
  RpcBuffer block(bytes > 0 ? buffer : nullptr, bytes, RpcBuffer::kInOut);
  return int32_t(uint32_t(_forward(kHidDll, "HidD_GetIndexedString",
                                   {_rpcPointer(windowsHandle), _rpcValue4(index), _rpcBuffer(block),
                                    _rpcValue4(length)})));
}

int32_t ApiHid::HidD_GetManufacturerString(uint64_t device, void* buffer, uint32_t length) {
  // length counts bytes although the text is UTF-16: 100 units and their terminator need 202.
  return _deviceBuffer("HidD_GetManufacturerString", "W32::ApiHid::HidD_GetManufacturerString; invalid handle", device,
                       buffer, length, RpcBuffer::kInOut);
}

int32_t ApiHid::HidD_GetPreparsedData(uint64_t device, uint64_t* preparsed) {
  _Ptr<W32CountedObject> held;
  uint64_t windowsHandle = 0;
  if (!_deviceHandle(device, "W32::ApiHid::HidD_GetPreparsedData; invalid handle", &held, &windowsHandle)) return 0;
  // The slot receives an address in the application's process. The kernel DLL may only pass it on
  // to HidP_GetCaps and must give it back through HidD_FreePreparsedData.
  RpcBuffer slot(preparsed, int32_t(sizeof *preparsed), RpcBuffer::kInOut);
  return int32_t(uint32_t(_forward(kHidDll, "HidD_GetPreparsedData", {_rpcPointer(windowsHandle), _rpcBuffer(slot)})));
}

int32_t ApiHid::HidD_GetProductString(uint64_t device, void* buffer, uint32_t length) {
  return _deviceBuffer("HidD_GetProductString", "W32::ApiHid::HidD_GetProductString; invalid handle", device, buffer,
                       length, RpcBuffer::kInOut);
}

int32_t ApiHid::HidD_GetSerialNumberString(uint64_t device, void* buffer, uint32_t length) {
  return _deviceBuffer("HidD_GetSerialNumberString", "W32::ApiHid::HidD_GetSerialNumberString; invalid handle", device,
                       buffer, length, RpcBuffer::kInOut);
}

int32_t ApiHid::HidD_SetFeature(uint64_t device, void* report, uint32_t length) {
  // The report only goes out; nothing needs to be copied back into the caller's buffer, unlike in
  // HidD_GetFeature.
  return _deviceBuffer("HidD_SetFeature", "W32::ApiHid::HidD_SetFeature; invalid handle", device, report, length,
                       RpcBuffer::kIn);
}

int32_t ApiHid::HidP_GetCaps(uint64_t preparsed, void* capabilities) {
  // The result is a status code, not the nonzero-for-success of the HidD calls, so its 32 bits are
  // passed on unchanged. The record has a fixed size, and capabilities must have room for all 64
  // bytes.
  RpcBuffer record(capabilities, kCapabilitiesBytes, RpcBuffer::kInOut);
  return int32_t(uint32_t(_forward(kHidDll, "HidP_GetCaps", {_rpcPointer(preparsed), _rpcBuffer(record)})));
}

}  // namespace QXC::W32
