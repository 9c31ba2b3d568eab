/*
 * Opens registry keys through chains of objects that each hold one path component, and moves value
 * data between the registry and byte copies in memory. Building a key opens nothing; handle()
 * walks up to the root first and then opens each component relative to its parent's handle. A
 * value borrows its key, so the key must outlive it, whereas a key may own its parent and then
 * deletes it. Changes made by set() stay in memory until write() or the cursor's release() sends
 * them. The readers at the end build a chain for one query, then drop it.
 */
#include "hw/sysreg.h"

#include "cpl/blockalloc.h"
#include "nt/object.h"
#include "nt/registry.h"
#include "nt/rtl_string.h"
#include "nt/status.h"

#include <cstring>

namespace QXC {

namespace {

constexpr const char* kSource = "kksyslib\\sysreg";
constexpr int32_t kValueBufferSize = 1024;
constexpr int32_t kEnumBufferSize = 256;
constexpr int32_t kKeyInfoBufferSize = 256;

[[noreturn]] void raiseRegistry(int32_t line, uint32_t code, const char* message) {
  SourcePosition position(kSource, line);
  XRegistry error(int32_t(code), message);
  _throwError(position, error);
}

// The narrow text as a counted UTF-16 string (freed by the caller).
struct WideName {
  // The Zw calls receive just a pointer to this string, so a WideName must stay in scope until the
  // call returns. The destructor also runs when an exception leaves the scope. Copying is deleted
  // because two copies would free one buffer twice.
  UNICODE_STRING text{};
  explicit WideName(const _string<char>& name) { _toUnicodeString(&text, name.c_str()); }
  ~WideName() { RtlFreeUnicodeString(&text); }
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;
};

bool isStringType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

}  // namespace

// --- RegistryKey -----------------------------------------------------------------

void* RegistryKey::operator new(size_t size) { return _allocBlock(size); }
void RegistryKey::operator delete(void* key) { _freeBlock(key); }

// A root is its own parent and carries an absolute name, which ends the upward walk in handle().
// Code 0x4F, for example, gets the machine name and flags 0x140; a code such as 0x20 leaves the
// name empty.
RegistryKey::RegistryKey(int rootCode)
    : parent(this), name(), handleValue(nullptr), flags(kRoot), subKeyCount(0), valueCount(0) {
  if ((rootCode & 0xF0) == 0x40 && rootCode < 0x100) {
    name = "\\Registry\\Machine";
  } else if ((rootCode & 0xF0) == 0x80 && rootCode < 0x100) {
    name = "\\Registry\\User";
  }
  // Only the kind bits: the low bits of a code such as 0x4F would read as
  // "open" and "owns its parent".
  flags |= uint32_t(rootCode) & (kRootMachine | kRootUser);
}

// Splits at the last backslash and hands the head to this same constructor. "A\B\C" gives C, which
// owns B, which owns A; ownsParent travels down the recursion, so it decides just whether A owns
// the parentKey passed in.
RegistryKey::RegistryKey(RegistryKey* parentKey, const _string<char>& path, bool ownsParent)
    : parent(parentKey), name(), handleValue(nullptr), flags(0), subKeyCount(0), valueCount(0) {
  const char* text = path.c_str();
  const char* last = std::strrchr(text, '\\');
  if (last == nullptr) {
    name = path;
    if (ownsParent) flags |= kOwnsParent;
    return;
  }
  _string<char> head(text, int32_t(last - text));
  parent = new RegistryKey(parentKey, head, ownsParent);
  flags |= kOwnsParent;
  name = _string<char>(last + 1);
}

// The child's handle is closed before its owned parent is deleted, which closes its own in turn. A
// failed close still deletes the owned chain before raising, because nothing after the raise would
// run.
RegistryKey::~RegistryKey() noexcept(false) {
  RegistryKey* owned = (flags & kOwnsParent) != 0 && parent != this ? parent : nullptr;
  if ((flags & kOpen) != 0) {
    flags &= ~uint32_t(kOpen);
    NTSTATUS status = ZwClose(handleValue);
    handleValue = nullptr;
    if (!NT_SUCCESS(status)) {
      delete owned;
      raiseRegistry(__LINE__, qxFoldStatus(status, QXERROR_REGISTRY, 0xF), "cannot close registry key");
    }
  }
  delete owned;
}

// The low four bits pick nothing here, so 0x05 acts like 0x00. The caller owns the result, and
// deleting it also frees the root that was passed in as an owned parent.
RegistryKey* RegistryKey::fromShortcut(int code) {
  switch (code & ~0xF) {
    case 0x00:
      return new RegistryKey(new RegistryKey(0x40), _string<char>("SOFTWARE\\Velora"), true);
    case 0x10:
      return new RegistryKey(new RegistryKey(0x40), _string<char>("SOFTWARE\\Classes"), true);
    case 0x20:
      return new RegistryKey(new RegistryKey(0x80), _string<char>("????"), true);
    case 0x40:
    case 0x80:
      return new RegistryKey(code);
    default:
      raiseRegistry(__LINE__, QXERROR_REGISTRY, "bad key shortcut");
  }
}

// An open handle comes back as it is, whatever create says. Otherwise create is passed up the
// chain, so a missing path is built from the top down. A failure leaves kOpen clear, and a later
// call tries again.
HANDLE RegistryKey::handle(bool create) {
  if ((flags & kOpen) != 0) return handleValue;
  HANDLE root = nullptr;
  if ((flags & kRoot) == 0) {
    root = parent->handle(create);
    if (root == nullptr) return nullptr;
  }
  WideName wide(name);
  OBJECT_ATTRIBUTES attributes;
  // The name is resolved relative to root, which is null for a root key, hence the absolute names
  // there. OBJ_KERNEL_HANDLE makes the handle usable in whatever process context the driver runs.
  InitializeObjectAttributes(&attributes, &wide.text, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
  HANDLE opened = nullptr;
  if (create) {
    ULONG disposition = 0;
    NTSTATUS status = ZwCreateKey(&opened, KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition);
    if (!NT_SUCCESS(status)) {
      raiseRegistry(__LINE__, qxFoldStatus(status, QXERROR_REGISTRY, 1), "cannot create registry key");
    }
    if (disposition == REG_CREATED_NEW_KEY) flags |= kCreated;
  } else {
    NTSTATUS status = ZwOpenKey(&opened, KEY_ALL_ACCESS, &attributes);
    // A key that refuses full access may still be readable, so the second attempt asks for
    // KEY_READ alone. A failure that remains is reported as null, just like a missing key.
    if (status == STATUS_ACCESS_DENIED) status = ZwOpenKey(&opened, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) return nullptr;
  }
  handleValue = opened;
  flags |= kOpen;
  return handleValue;
}

void RegistryKey::queryInfo() {
  if ((flags & kInfoCached) != 0) return;
  // Set before the query, so a missing key or a failed query leaves both counts at 0 and is not
  // asked again, even if the key is created later.
  flags |= kInfoCached;
  subKeyCount = 0;
  valueCount = 0;
  HANDLE key = handle(false);
  if (key == nullptr) return;
  alignas(8) uint8_t buffer[kKeyInfoBufferSize];
  ULONG resultLength = 0;
  if (NT_SUCCESS(ZwQueryKey(key, KeyFullInformation, buffer, sizeof buffer, &resultLength))) {
    auto* info = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    subKeyCount = info->SubKeys;
    valueCount = info->Values;
  }
}

// The cursor holds the new value, and repeated calls return the same object until release() moves
// on. An index past the last value raises, so a loop needs a bound such as valueCount from
// queryInfo().
RegistryValue* RegistryKey::enumValue(RegistryValueRef& cursor) {
  if (cursor.value != nullptr) return cursor.value;
  HANDLE key = handle(false);
  if (key == nullptr) raiseRegistry(__LINE__, qxErrorCode(QXERROR_REGISTRY, 9), "parent key doesn't exist");
  alignas(8) uint8_t buffer[kEnumBufferSize];
  ULONG resultLength = 0;
  NTSTATUS status = ZwEnumerateValueKey(key, ULONG(cursor.index), KeyValueBasicInformation, buffer,
                                        sizeof buffer, &resultLength);
  if (!NT_SUCCESS(status)) {
    raiseRegistry(__LINE__, qxFoldStatus(status, QXERROR_REGISTRY, 8), "bad enum value index");
  }
  auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
  // The name's length comes from Windows: it is held to what the buffer has.
  uint32_t units = info->NameLength / 2;
  // Name starts at byte 12, so at most (256 - 12) / 2 = 122 characters are copied, each cut to its
  // low byte.
  uint32_t room = (kEnumBufferSize - uint32_t(offsetof(KEY_VALUE_BASIC_INFORMATION, Name))) / 2;
  if (units > room) units = room;
  char narrow[kEnumBufferSize];
  for (uint32_t i = 0; i < units; ++i) narrow[i] = char(info->Name[i] & 0xFF);
  cursor.value = new RegistryValue(this, _string<char>(narrow, int32_t(units)));
  return cursor.value;
}

// --- RegistryValue ---------------------------------------------------------------

void* RegistryValue::operator new(size_t size) { return _allocBlock(size); }
void RegistryValue::operator delete(void* value) { _freeBlock(value); }

// length starts at 4 while data is null, so type, length and data mean something only once kLoaded
// is set.
RegistryValue::RegistryValue(RegistryKey* key, const _string<char>& name)
    : key(key), name(name), flags(0), type(0), length(4), data(nullptr) {}

RegistryValue::~RegistryValue() { _freeBlock(data); }

void RegistryValue::read() {
  // One attempt is made per object, successful or not. A value already changed by set() is skipped
  // too, so stored data cannot replace a pending change.
  if ((flags & (kReadAttempted | kChanged)) != 0) return;
  flags |= kReadAttempted;
  HANDLE handle = key->handle(false);
  if (handle == nullptr) return;
  WideName wide(name);
  alignas(8) uint8_t buffer[kValueBufferSize];
  ULONG resultLength = 0;
  NTSTATUS status =
      ZwQueryValueKey(handle, &wide.text, KeyValuePartialInformation, buffer, sizeof buffer, &resultLength);
  if (!NT_SUCCESS(status)) return;
  auto* info = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
  uint32_t bytes = info->DataLength;
  uint32_t room = kValueBufferSize - uint32_t(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data));
  if (bytes > room) return;  // does not fit: stays not loaded
  uint32_t t = info->Type;
  type = (t == REG_SZ || t == REG_EXPAND_SZ || t == REG_BINARY || t == REG_DWORD || t == REG_MULTI_SZ) ? t : 0;
  uint32_t n = isStringType(type) ? bytes / 2 : bytes;
  // The extra zero ends the data even if the stored string has no terminator. A REG_SZ "ab" stored
  // with its NUL has 6 bytes, so n is 3 and the block 4 bytes; length counts the stored NUL but
  // not the added one.
  auto* copy = static_cast<uint8_t*>(_allocBlock(n + 1));
  std::memset(copy, 0, n + 1);
  if (isStringType(type)) {
    for (uint32_t i = 0; i < n; ++i) copy[i] = info->Data[2 * i];  // the low byte of each unit
  } else {
    std::memcpy(copy, info->Data, n);
  }
  _freeBlock(data);
  data = copy;
  length = n;
  flags |= kLoaded;
}

void RegistryValue::set(uint32_t newType, const void* bytes, uint32_t newLength) {
  // The copy is complete before the old block is freed, so bytes may point into the current data.
  // A string's terminator must be counted in newLength to reach the registry, since write() sends
  // exactly length characters.
  auto* copy = static_cast<uint8_t*>(_allocBlock(newLength + 1));
  if (newLength > 0) std::memcpy(copy, bytes, newLength);
  copy[newLength] = 0;
  _freeBlock(data);
  data = copy;
  type = newType;
  length = newLength;
  flags |= kChanged | kLoaded;
}

uint32_t RegistryValue::dword() const {
  if ((flags & kLoaded) == 0 || type != REG_DWORD || length < 4 || data == nullptr) return 0;
  uint32_t value;
  std::memcpy(&value, data, 4);
  return value;
}

void RegistryValue::write() {
  if ((flags & kChanged) == 0) return;
  // Unlike the reads, this creates the key and its missing parents.
  HANDLE handle = key->handle(true);
  WideName wide(name);
  NTSTATUS status;
  if (isStringType(type)) {
    // Every character, embedded NULs included, so a multi-string keeps all
    // its strings.
    auto* units = static_cast<char16_t*>(_allocBlock(size_t(length) * 2 + 2));
    for (uint32_t i = 0; i < length; ++i) units[i] = char16_t(data[i]);
    status = ZwSetValueKey(handle, &wide.text, 0, type, units, length * 2);
    _freeBlock(units);
  } else {
    status = ZwSetValueKey(handle, &wide.text, 0, type, data, length);
  }
  if (!NT_SUCCESS(status)) {
    raiseRegistry(__LINE__, qxFoldWholeStatus(status, QXERROR_REGISTRY, 4), "cannot write registry data");
  }
  // Not reached when the write fails, so the change stays marked and can be written again.
  flags &= uint8_t(~kChanged);
}

void RegistryValueRef::release(RegistryValueRef& cursor) {
  ++cursor.index;
  RegistryValue* value = cursor.value;
  // The cursor lets go of the value first, so it never points at the object deleted below, and
  // enumValue() fetches the next index.
  cursor.value = nullptr;
  if (value == nullptr) return;
  value->write();
  delete value;
}

// --- readiness and configuration readers ------------------------------------------

bool _isRegistryReady() {
  RegistryKey machine(0x40);
  // The root is a local object, so version must not own it; version still owns the keys split off
  // its path. Locals are destroyed in reverse order, which takes the value before its key and the
  // key before its root.
  RegistryKey version(&machine, _string<char>("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"), false);
  if (version.handle(false) == nullptr) return false;
  RegistryValue installDate(&version, _string<char>("InstallDate"));
  installDate.read();
  return (installDate.flags & RegistryValue::kLoaded) != 0 && installDate.type == REG_DWORD &&
         installDate.dword() != 0;
}

int _readProductDword(const _string<char>& keyFormat, const _string<char>& argument,
                      const _string<char>& valueName, const int* defaultValue) {
  RegistryKey* product = RegistryKey::fromShortcut(0);
  _string<char> path = _string<char>::format(keyFormat.c_str(), argument.rep());
  // Owning product makes the one delete of key free the whole chain. Format "Modules\%S" with
  // argument Foo leads to SOFTWARE\Velora\Modules\Foo.
  RegistryKey* key = new RegistryKey(product, path, true);
  int result = *defaultValue;
  if (key->handle(false) != nullptr) {
    RegistryValue* value = new RegistryValue(key, valueName);
    value->read();
    // A value that loads with a type other than REG_DWORD gives 0 here, not the default, because
    // dword() answers 0 for it.
    if ((value->flags & RegistryValue::kLoaded) != 0) result = int(value->dword());
    delete value;
  }
  delete key;
  return result;
}

bool _readProductFlag(const _string<char>& keyFormat, const _string<char>& argument,
                      const _string<char>& valueName, const bool* defaultValue) {
  // The default travels as the DWORD the missing value stands for.
  int fallback = *defaultValue ? 1 : 0;
  return _readProductDword(keyFormat, argument, valueName, &fallback) != 0;
}

bool _readModuleFlag(const _string<char>& moduleName, const _string<char>& valueName, const bool* defaultValue) {
  return _readProductFlag(_string<char>("Modules\\%S"), moduleName, valueName, defaultValue);
}

int _readModuleDword(const _string<char>& moduleName, const _string<char>& valueName, const int* defaultValue) {
  return _readProductDword(_string<char>("Modules\\%S"), moduleName, valueName, defaultValue);
}

_string<char> _versionString() { return _string<char>("11.11 Build 6783.134"); }

_string<char> _debugTag() { return _string<char>("QXDEBUG(0)"); }

bool _readDriverFlag(const _string<char>& valueName, const bool* defaultValue) {
  return _readProductFlag(_string<char>("Drivers\\%S"), _string<char>("OrvaneDrv"), valueName, defaultValue);
}

int _readDriverDword(const _string<char>& valueName, const int* defaultValue) {
  return _readProductDword(_string<char>("Drivers\\%S"), _string<char>("OrvaneDrv"), valueName, defaultValue);
}

}  // namespace QXC
