// Registry access: keys that open lazily along a chain of parents, values read
// and written once, a cursor over the values of a key, and the readers of the
// configuration values below the product key SOFTWARE\Velora of the local
// machine. A missing key or value gives the caller's default; no reader ever
// creates a key.
#pragma once

#include "cpl/exception.h"
#include "cpl/string.h"
#include "nt/types.h"

#include <cstdint>

namespace QXC {

class RegistryKey {
 public:
  enum : uint32_t {
    kOpen = 0x1,
    kCreated = 0x2,
    kInfoCached = 0x4,
    kOwnsParent = 0x8,
    kRootMachine = 0x40,
    kRootUser = 0x80,
    kRoot = 0x100,
  };

  // A root key: codes 0x40..0x4F name the machine, 0x80..0x8F the user.
  explicit RegistryKey(int rootCode);
  // A key below parent; a path with backslashes becomes a chain of
  // intermediate keys that this key owns. Nothing is opened.
  RegistryKey(RegistryKey* parent, const _string<char>& path, bool ownsParent);
  // Closes the handle; a failing close raises XRegistry.
  ~RegistryKey() noexcept(false);
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  static void* operator new(size_t size);
  static void operator delete(void* key);

  // A new key object for a shortcut code; a bad code raises XRegistry.
  static RegistryKey* fromShortcut(int code);

  // The Windows handle, opened on first use; null when the key cannot be
  // opened (create raises when the key cannot be created).
  HANDLE handle(bool create);
  void queryInfo();
  class RegistryValue* enumValue(class RegistryValueRef& cursor);

  RegistryKey* parent;
  _string<char> name;
  HANDLE handleValue;
  uint32_t flags;
  uint32_t subKeyCount;
  uint32_t valueCount;
};

class RegistryValue {
 public:
  enum : uint8_t {
    kLoaded = 0x1,
    kReadAttempted = 0x2,
    kChanged = 0x4,
  };

  RegistryValue(RegistryKey* key, const _string<char>& name);
  ~RegistryValue();
  RegistryValue(const RegistryValue&) = delete;
  RegistryValue& operator=(const RegistryValue&) = delete;

  static void* operator new(size_t size);
  static void operator delete(void* value);

  void read();
  void write();
  // Replaces the data (length characters or bytes) and marks the value changed.
  void set(uint32_t newType, const void* bytes, uint32_t newLength);
  // The 32-bit data of a loaded REG_DWORD, else 0.
  uint32_t dword() const;

  RegistryKey* key;
  _string<char> name;
  uint8_t flags;
  uint32_t type;    // 1, 2, 3, 4 or 7; 0 for any other type
  uint32_t length;  // characters for strings, bytes otherwise
  uint8_t* data;    // length + 1 bytes, NUL-terminated
};

class RegistryValueRef {
 public:
  explicit RegistryValueRef(RegistryKey* key) : key(key), index(0), value(nullptr) {}

  // Moves to the next index, writing the current value back when changed.
  static void release(RegistryValueRef& cursor);

  RegistryKey* key;
  int32_t index;
  RegistryValue* value;
};

bool _isRegistryReady();

bool _readProductFlag(const _string<char>& keyFormat, const _string<char>& argument,
                      const _string<char>& valueName, const bool* defaultValue);
int _readProductDword(const _string<char>& keyFormat, const _string<char>& argument,
                      const _string<char>& valueName, const int* defaultValue);
bool _readModuleFlag(const _string<char>& moduleName, const _string<char>& valueName,
                     const bool* defaultValue);
int _readModuleDword(const _string<char>& moduleName, const _string<char>& valueName,
                     const int* defaultValue);
// The driver's own values: those of the product key's Drivers\OrvaneDrv.
bool _readDriverFlag(const _string<char>& valueName, const bool* defaultValue);
int _readDriverDword(const _string<char>& valueName, const int* defaultValue);

_string<char> _versionString();
_string<char> _debugTag();

}  // namespace QXC
