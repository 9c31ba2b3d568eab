// The registry: one in-memory tree of keys below \Registry (Machine and User),
// the Zw key and value routines over it, and a text file it is loaded from and
// saved to.
//
// Text file format (one item per line, UTF-8; ';' starts a comment line):
//   [\Registry\Machine\SOFTWARE\Velora\Drivers\OrvaneDrv]
//   "CheckMode"=dword:00000001
//   "Big"=qword:0000000000000001
//   "Name"=sz:"text"
//   "Path"=expand_sz:"%SystemRoot%\x"
//   "List"=multi_sz:"first","second"
//   "Blob"=hex:01,02,ff
//   "Odd"=hex(7):61,00            (any type, raw bytes)
//   @=sz:"default value"
// Strings escape \\, \", control characters and everything outside ASCII as
// \uXXXX. String data that is not a clean NUL-terminated UTF-16 text of its
// type (odd length, missing terminator, embedded NUL) is written in the hex(N)
// form, so every tree round-trips exactly.
#pragma once

#include "nt/status.h"
#include "nt/types.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;

constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
constexpr ULONG REG_OPTION_VOLATILE = 1;
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_NOTIFY = 0x0010;
constexpr ACCESS_MASK KEY_CREATE_LINK = 0x0020;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

enum KEY_INFORMATION_CLASS : int32_t {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
  KeyFullInformation = 2,
  KeyNameInformation = 3,
};

enum KEY_VALUE_INFORMATION_CLASS : int32_t {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

struct KEY_BASIC_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;
  WCHAR Name[1];
};
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);

struct KEY_NODE_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG NameLength;
  WCHAR Name[1];
};
static_assert(offsetof(KEY_NODE_INFORMATION, Name) == 24);

struct KEY_FULL_INFORMATION {
  LARGE_INTEGER LastWriteTime;
  ULONG TitleIndex;
  ULONG ClassOffset;
  ULONG ClassLength;
  ULONG SubKeys;
  ULONG MaxNameLen;
  ULONG MaxClassLen;
  ULONG Values;
  ULONG MaxValueNameLen;
  ULONG MaxValueDataLen;
  WCHAR Class[1];
};
static_assert(offsetof(KEY_FULL_INFORMATION, SubKeys) == 20);
static_assert(offsetof(KEY_FULL_INFORMATION, Values) == 32);
static_assert(offsetof(KEY_FULL_INFORMATION, Class) == 44);

struct KEY_NAME_INFORMATION {
  ULONG NameLength;
  WCHAR Name[1];
};
static_assert(offsetof(KEY_NAME_INFORMATION, Name) == 4);

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;
  WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);

struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;
  WCHAR Name[1];
};
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);

struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  UCHAR Data[1];
};
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);

NTSTATUS ZwCreateKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                     ULONG titleIndex, UNICODE_STRING* keyClass, ULONG createOptions,
                     ULONG* disposition);
NTSTATUS ZwOpenKey(HANDLE* key, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes);
NTSTATUS ZwQueryKey(HANDLE key, KEY_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                    ULONG* resultLength);
NTSTATUS ZwEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID buffer,
                        ULONG length, ULONG* resultLength);
NTSTATUS ZwQueryValueKey(HANDLE key, UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                         ULONG* resultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID buffer, ULONG length, ULONG* resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, UNICODE_STRING* valueName, ULONG titleIndex, ULONG type,
                       PVOID data, ULONG dataSize);
NTSTATUS ZwDeleteValueKey(HANDLE key, UNICODE_STRING* valueName);
NTSTATUS ZwDeleteKey(HANDLE key);
NTSTATUS ZwFlushKey(HANDLE key);

namespace nt {

class Registry {
 public:
  struct Value {
    std::u16string name;
    ULONG type = REG_NONE;
    std::vector<uint8_t> data;
  };
  struct Key {
    std::u16string name;
    Key* parent = nullptr;
    bool deleted = false;
    bool isVolatile = false;
    LONGLONG lastWrite = 0;
    std::map<std::u16string, std::shared_ptr<Key>> children;  // by upper-case name
    std::vector<Value> values;                                 // in creation order
  };
  using KeyRef = std::shared_ptr<Key>;

  Registry();

  // Paths are absolute: "\Registry\Machine\..." or the short forms
  // "HKLM\..." and "HKU\...".
  static std::u16string canonicalPath(std::u16string_view path);

  // Finds a key below base (the root when base is null) by a relative path.
  KeyRef find(const KeyRef& base, std::u16string_view relative) const;
  // Creates the missing keys of path when createAll, else only the last one.
  NTSTATUS create(const KeyRef& base, std::u16string_view relative, bool createAll, bool isVolatile,
                  KeyRef* key, bool* created);
  NTSTATUS remove(const KeyRef& key);
  std::u16string fullPath(const Key& key) const;

  // Convenience for tests and the platform: absolute paths, created on demand.
  void setValue(std::u16string_view keyPath, std::u16string_view name, ULONG type,
                const void* data, size_t size);
  void setDword(std::u16string_view keyPath, std::u16string_view name, ULONG value);
  void setString(std::u16string_view keyPath, std::u16string_view name, std::u16string_view text,
                 ULONG type = REG_SZ);
  void setMultiString(std::u16string_view keyPath, std::u16string_view name,
                      const std::vector<std::u16string>& strings);
  bool getValue(std::u16string_view keyPath, std::u16string_view name, Value* value) const;
  bool keyExists(std::u16string_view keyPath) const;

  // Whole-tree text form (see the file comment). parse returns false and an
  // error "line N: reason" on bad input, leaving the tree unchanged.
  std::string saveText() const;
  bool loadText(std::string_view text, std::string* error);
  bool saveFile(const std::string& path) const;
  bool loadFile(const std::string& path, std::string* error);
  // Empties Machine and User.
  void clear();

  std::mutex& lock() const { return lock_; }
  Value* findValueLocked(Key& key, std::u16string_view name) const;

 private:
  KeyRef findLocked(const KeyRef& base, std::u16string_view relative) const;
  bool startLocked(const KeyRef& base, const std::vector<std::u16string>& parts, KeyRef* key,
                   size_t* first) const;

  mutable std::mutex lock_;
  KeyRef root_;
};

}  // namespace nt
