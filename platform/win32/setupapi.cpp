// Device information sets over the Plug and Play manager's nodes.
#include "win32/setupapi.h"

#include "nt/pnp.h"
#include "nt/system.h"
#include "win32/device_io.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace win32::setupapi {
namespace {

constexpr DWORD kDevInfoDataBytes = 32;  // SP_DEVINFO_DATA of 64-bit code
// SP_DEVICE_INTERFACE_DATA in 64-bit code: 4 bytes of size, 16 of GUID, 4 of flags and 8 reserved.
constexpr DWORD kInterfaceDataBytes = 32;
constexpr DWORD kRegSz = 1;
constexpr DWORD kRegMultiSz = 7;
constexpr DWORD kPropertyDeviceDesc = 0x0;
constexpr DWORD kPropertyHardwareId = 0x1;
constexpr DWORD kPropertyCompatibleIds = 0x2;
constexpr DWORD kPropertyService = 0x4;
constexpr DWORD kPropertyLocation = 0xD;
void* const kInvalidHandle = reinterpret_cast<void*>(~uintptr_t(0));

// A copy of a node's properties, so a set keeps the state it was built from when the node changes
// or goes away later.
struct Device {
  std::u16string instancePath;
  std::vector<std::u16string> hardwareIds;
  std::vector<std::u16string> compatibleIds;
  std::u16string description;
  std::u16string service;
  std::u16string location;
};

// The order is fixed once the set is built, because a position in devices serves as the device's
// identity for callers.
struct DeviceSet {
  std::vector<Device> devices;
};

// Guards the map and the sets in it. A set may be destroyed by another thread, so a DeviceSet or
// Device pointer must not be used after the lock is released.
std::mutex lock;
// The key is the set's own address, which is also the handle a caller holds, so an unknown handle
// is looked up and never dereferenced.
std::map<void*, std::unique_ptr<DeviceSet>> sets;

// Folds just A to Z; the length check first keeps text[i] in range. An empty prefix matches every
// text.
bool startsWithNoCase(const std::u16string& text, const std::u16string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// The caller must hold lock, and keep it for as long as it uses the result.
DeviceSet* find(void* set) {
  auto it = sets.find(set);
  return it != sets.end() ? it->second.get() : nullptr;
}

// The device a caller's SP_DEVINFO_DATA names (DevInst is its position + 1).
const Device* deviceOf(DeviceSet* set, const void* deviceInfo) {
  if (deviceInfo == nullptr) return nullptr;
  uint32_t size = 0, instance = 0;
  // Copied byte by byte, as the caller's pointer need not be aligned. DevInst is at offset 20,
  // after the 4-byte size and the 16-byte class GUID.
  std::memcpy(&size, deviceInfo, 4);
  std::memcpy(&instance, static_cast<const uint8_t*>(deviceInfo) + 20, 4);
  // Zero is refused before the subtraction below, where it would wrap. In a set of 3 devices the
  // values 1 to 3 are accepted.
  if (size != kDevInfoDataBytes || instance == 0 || instance > set->devices.size()) return nullptr;
  return &set->devices[instance - 1];
}

// The property as a registry value: its type and bytes in UTF-16.
bool property(const Device& d, DWORD which, DWORD* type, std::u16string* value) {
  // Each id gets a terminator and the list one more: "A" and "BC" give A, 0, B, C, 0, 0, which is
  // 6 units or 12 bytes.
  auto multi = [&](const std::vector<std::u16string>& ids) {
    value->clear();
    for (const auto& id : ids) *value += id + u'\0';
    *value += u'\0';
    *type = kRegMultiSz;
  };
  auto single = [&](const std::u16string& text) {
    *value = text + u'\0';
    *type = kRegSz;
  };
  // An empty property counts as missing, although type and value are already filled by then, so a
  // caller must go by the result. Unknown property codes fail as well.
  switch (which) {
    case kPropertyDeviceDesc: single(d.description); return !d.description.empty();
    case kPropertyHardwareId: multi(d.hardwareIds); return !d.hardwareIds.empty();
    case kPropertyCompatibleIds: multi(d.compatibleIds); return !d.compatibleIds.empty();
    case kPropertyService: single(d.service); return !d.service.empty();
    case kPropertyLocation: single(d.location); return !d.location.empty();
    default: return false;
  }
}

// Serves both the wide and the narrow call: finds the device under the lock, builds the value in
// UTF-16, then converts it if needed. Each failure sets its own last error.
BOOL registryProperty(void* set, const void* deviceInfo, DWORD which, DWORD* dataType, void* buffer, DWORD bufferSize,
                      DWORD* requiredSize, bool wide) {
  std::lock_guard guard(lock);
  DeviceSet* s = find(set);
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const Device* d = deviceOf(s, deviceInfo);
  if (d == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD type = 0;
  std::u16string value;
  if (!property(*d, which, &type, &value)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  std::string narrow;
  if (!wide) {
    // Unit by unit, so the narrow size equals the unit count: "AB" with its terminator is 3 bytes
    // here and 6 when wide. A character outside ASCII becomes "?", and a surrogate pair becomes
    // two.
    for (char16_t c : value) narrow += c < 0x80 ? char(c) : '?';
  }
  const DWORD bytes = wide ? DWORD(value.size() * 2) : DWORD(narrow.size());
  // Type and size are reported before the buffer is checked, so a first call with a null buffer
  // fails with ERROR_INSUFFICIENT_BUFFER but tells the caller how much to allocate.
  if (dataType != nullptr) *dataType = type;
  if (requiredSize != nullptr) *requiredSize = bytes;
  if (buffer == nullptr || bufferSize < bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, wide ? static_cast<const void*>(value.data()) : narrow.data(), bytes);
  return TRUE;
}

}  // namespace

// Builds a snapshot of the matching nodes and returns its handle, which lasts until
// SetupDiDestroyDeviceInfoList. No match, or no current Windows instance, still gives a valid,
// empty set; the invalid handle is returned just when neither a class nor all classes are asked
// for.
void* SetupDiGetClassDevsW(const void* classGuid, const WCHAR* enumerator, void*, DWORD flags) {
  if (classGuid == nullptr && (flags & kDigcfAllClasses) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kInvalidHandle;
  }
  auto set = std::make_unique<DeviceSet>();
  // Interfaces and setup classes are not kept here: such a set is empty.
  const bool everyNode = (flags & kDigcfAllClasses) != 0 && (flags & kDigcfDeviceInterface) == 0;
  nt::Windows* windows = nt::Windows::current();
  if (everyNode && windows != nullptr) {
    // The added backslash makes the enumerator match as a whole component: "USB" takes "USB\..."
    // but not "USBSTOR\...".
    const std::u16string prefix = enumerator != nullptr ? std::u16string(enumerator) + u"\\" : u"";
    for (nt::DeviceNode* node : windows->pnp().nodes()) {
      const bool present = node->state == nt::DeviceNode::State::Started;
      if ((flags & kDigcfPresent) != 0 && !present) continue;
      const std::u16string path = node->instancePath();
      if (enumerator != nullptr && !startsWithNoCase(path, prefix)) continue;
      set->devices.push_back(
          Device{path, node->hardwareIds, node->compatibleIds, node->description, node->service, node->location});
    }
  }
  std::lock_guard guard(lock);
  // Read before the move, which empties set; the object itself stays at the same address.
  void* handle = set.get();
  sets[handle] = std::move(set);
  return handle;
}

void* SetupDiGetClassDevsA(const void* classGuid, const char* enumerator, void* window, DWORD flags) {
  std::u16string wide;
  if (enumerator != nullptr) wide.assign(enumerator, enumerator + std::strlen(enumerator));
  // Null is passed on as null, since an empty text would turn into the prefix "\" and filter the
  // nodes. The wide text lives until the call returns.
  return SetupDiGetClassDevsW(classGuid, enumerator != nullptr ? reinterpret_cast<const WCHAR*>(wide.c_str()) : nullptr,
                              window, flags);
}

// Frees the set with its device copies. A second call with the same handle fails, as the first one
// took it out of the map.
BOOL SetupDiDestroyDeviceInfoList(void* set) {
  std::lock_guard guard(lock);
  if (sets.erase(set) == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Callers count index up from 0 until ERROR_NO_MORE_ITEMS. The structure it fills is what deviceOf
// later reads back to find the device.
BOOL SetupDiEnumDeviceInfo(void* set, DWORD index, void* deviceInfo) {
  std::lock_guard guard(lock);
  DeviceSet* s = find(set);
  if (s == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint32_t size = 0;
  // A null pointer leaves size at 0 and so fails the same check as a wrong size.
  if (deviceInfo != nullptr) std::memcpy(&size, deviceInfo, 4);
  if (size != kDevInfoDataBytes) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  if (index >= s->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  auto* out = static_cast<uint8_t*>(deviceInfo);
  // Clears what follows the caller's size field, so the class GUID and the reserved part read as
  // zero.
  std::memset(out + 4, 0, kDevInfoDataBytes - 4);
  // Index 2 is written as 3, and deviceOf turns it back into devices[2]; 0 stays free to mean no
  // device.
  const uint32_t instance = index + 1;
  std::memcpy(out + 20, &instance, 4);
  return TRUE;
}

BOOL SetupDiEnumDeviceInterfaces(void* set, const void*, const void* interfaceClass, DWORD, void* interfaceData) {
  std::lock_guard guard(lock);
  if (find(set) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  uint32_t size = 0;
  if (interfaceData != nullptr) std::memcpy(&size, interfaceData, 4);
  if (interfaceClass == nullptr || size != kInterfaceDataBytes) {
    SetLastError(interfaceClass == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // With valid arguments the list simply ends at once, whatever the index, so a caller's loop
  // finishes normally.
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

// No interface exists, so none has a path: a caller that got no interface
// data has none to ask about.
BOOL SetupDiGetDeviceInterfaceDetailW(void* set, const void*, void*, DWORD, DWORD*, void*) {
  std::lock_guard guard(lock);
  SetLastError(find(set) == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(void* set, const void* deviceInfo, DWORD which, DWORD* dataType, void* buffer,
                                       DWORD bufferSize, DWORD* requiredSize) {
  return registryProperty(set, deviceInfo, which, dataType, buffer, bufferSize, requiredSize, true);
}

BOOL SetupDiGetDeviceRegistryPropertyA(void* set, const void* deviceInfo, DWORD which, DWORD* dataType, void* buffer,
                                       DWORD bufferSize, DWORD* requiredSize) {
  return registryProperty(set, deviceInfo, which, dataType, buffer, bufferSize, requiredSize, false);
}

}  // namespace win32::setupapi

namespace win32 {

ModuleExports setupapiExports() {
  using namespace setupapi;
  // The narrow interface detail name shares the wide function, which works because that function
  // fails without touching the caller's buffers.
  return {
      {"SetupDiGetClassDevsW", reinterpret_cast<void*>(&SetupDiGetClassDevsW)},
      {"SetupDiGetClassDevsA", reinterpret_cast<void*>(&SetupDiGetClassDevsA)},
      {"SetupDiDestroyDeviceInfoList", reinterpret_cast<void*>(&SetupDiDestroyDeviceInfoList)},
      {"SetupDiEnumDeviceInfo", reinterpret_cast<void*>(&SetupDiEnumDeviceInfo)},
      {"SetupDiEnumDeviceInterfaces", reinterpret_cast<void*>(&SetupDiEnumDeviceInterfaces)},
      {"SetupDiGetDeviceInterfaceDetailW", reinterpret_cast<void*>(&SetupDiGetDeviceInterfaceDetailW)},
      {"SetupDiGetDeviceInterfaceDetailA", reinterpret_cast<void*>(&SetupDiGetDeviceInterfaceDetailW)},
      {"SetupDiGetDeviceRegistryPropertyW", reinterpret_cast<void*>(&SetupDiGetDeviceRegistryPropertyW)},
      {"SetupDiGetDeviceRegistryPropertyA", reinterpret_cast<void*>(&SetupDiGetDeviceRegistryPropertyA)},
  };
}

}  // namespace win32
