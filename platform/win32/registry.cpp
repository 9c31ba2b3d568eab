// The application's registry.
#include "win32/registry.h"

#include "win32/code_pages.h"
#include "win32/device_io.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Orders names with A to Z folded to lower case, so "Run" and "RUN" are one entry in a map; other
// characters compare by code unit. The map keeps the spelling that was stored first.
struct FoldedLess {
  static char16_t fold(char16_t c) { return c >= 'A' && c <= 'Z' ? char16_t(c + 32) : c; }
  bool operator()(const std::u16string& a, const std::u16string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char16_t x, char16_t y) { return fold(x) < fold(y); });
  }
};

// The bytes and type as the setter gave them; nothing adds a terminator, so a stored string need
// not end in one.
struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// A node of the tree. It owns its children through the map, so erasing an entry frees the key with
// its values. The name repeats the key under which the parent holds it; a root has neither name
// nor parent.
struct Key {
  std::u16string name;
  Key* parent = nullptr;
  std::map<std::u16string, std::unique_ptr<Key>, FoldedLess> children;
  std::map<std::u16string, Value, FoldedLess> values;
};

// Guards roots, openKeys, nextHandle and the keys reached from them. It is not recursive:
// functions ending in Locked expect it to be held and must not take it again.
std::mutex registryLock;
// Never destroyed: a program's last calls may come while it ends.
auto* roots = new std::map<intptr_t, std::unique_ptr<Key>>;
// Several handles may point at one key, and these pointers own nothing, so a key's handles must
// leave this map before the key is freed.
auto* openKeys = new std::map<intptr_t, Key*>;
// Not set back by resetRegistry, so a handle from before a reset does not come to name a new key.
intptr_t nextHandle = 0x100;

// The root handles are 32-bit values sign-extended to pointer size: 0x80000001 is
// 0xFFFFFFFF80000001 in 64-bit code. The bounds are extended the same way. As signed numbers they
// are negative, which keeps them apart from opened handles, which count up from 0x100.
bool predefined(HKEY key) {
  const intptr_t value = reinterpret_cast<intptr_t>(key);
  return value >= intptr_t(int32_t(0x80000000)) && value <= intptr_t(int32_t(0x80000003));
}

// Resolves a handle while the caller holds registryLock. A root is made on first use, so a
// predefined handle resolves even after a reset; another value, null included, must be in openKeys
// or gives nullptr. Use the result under the same lock, because RegDeleteKeyW can free the key
// once it is released.
Key* keyOfLocked(HKEY key) {
  const intptr_t value = reinterpret_cast<intptr_t>(key);
  if (predefined(key)) {
    auto& root = (*roots)[value];
    if (!root) root = std::make_unique<Key>();
    return root.get();
  }
  auto found = openKeys->find(value);
  return found != openKeys->end() ? found->second : nullptr;
}

// Each open gets a handle of its own, even on a key already open, so closing one leaves the others
// working.
HKEY openHandleLocked(Key* key) {
  const intptr_t handle = nextHandle;
  nextHandle += 4;
  (*openKeys)[handle] = key;
  return reinterpret_cast<HKEY>(handle);
}

// Splits at backslashes and drops empty components: "\Software\\App\" gives "Software" and "App".
// An empty path gives no components, so createKey and openKey then open the starting key itself.
std::vector<std::u16string> pathParts(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// Null becomes the empty text, which stands for the key itself as a path and for the unnamed value
// as a value name.
std::u16string wide(const WCHAR* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

// A narrow text of the ANSI code page as UTF-16, and back.
std::u16string fromAnsi(const char* text, int32_t bytes) {
  // Zero must not reach MultiByteToWideChar, which takes a length of 0 as an error.
  if (text == nullptr || bytes == 0) return {};
  // The first call measures and the second fills; a failed measurement gives an empty text.
  const int32_t n = MultiByteToWideChar(CP_ACP, 0, text, bytes, nullptr, 0);
  std::u16string units(size_t(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, bytes, units.data(), n);
  return units;
}
// A length of -1 converts the terminator too. Rebuilding the text from c_str() drops it, so the
// name equals the one a wide caller passes.
std::u16string fromAnsi(const char* text) { return text != nullptr ? fromAnsi(text, -1).c_str() : u""; }
// The count is in UTF-16 units, not bytes, and terminators inside it are converted like other
// characters.
std::string toAnsi(const char16_t* units, int32_t count) {
  if (count == 0) return {};
  const int32_t n = WideCharToMultiByte(CP_ACP, 0, units, count, nullptr, 0, nullptr, nullptr);
  std::string bytes(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, units, count, bytes.data(), n, nullptr, nullptr);
  return bytes;
}

// The types whose bytes are text and so need converting for narrow callers; data of other types
// passes unchanged.
bool stringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Walks the path and adds each missing component. One missing part is enough to report a new key:
// with "A" present, creating "A\B" reports REG_CREATED_NEW_KEY, and doing it again reports
// REG_OPENED_EXISTING_KEY.
int32_t createKey(HKEY key, const std::u16string& subKey, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard guard(registryLock);
  Key* at = keyOfLocked(key);
  if (at == nullptr) return ERROR_INVALID_HANDLE;
  DWORD how = REG_OPENED_EXISTING_KEY;
  for (const std::u16string& part : pathParts(subKey)) {
    // A reference to the slot in the map: a missing name gets an empty slot here, and filling
    // child puts the new key into the tree.
    auto& child = at->children[part];
    if (!child) {
      child = std::make_unique<Key>();
      child->name = part;
      child->parent = at;
      how = REG_CREATED_NEW_KEY;
    }
    at = child.get();
  }
  *result = openHandleLocked(at);
  if (disposition != nullptr) *disposition = how;
  return ERROR_SUCCESS;
}

// Follows the same path as createKey but adds nothing, so a missing component fails and leaves the
// tree as it was.
int32_t openKey(HKEY key, const std::u16string& subKey, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard guard(registryLock);
  Key* at = keyOfLocked(key);
  if (at == nullptr) {
    *result = nullptr;
    return ERROR_INVALID_HANDLE;
  }
  for (const std::u16string& part : pathParts(subKey)) {
    auto found = at->children.find(part);
    if (found == at->children.end()) {
      *result = nullptr;
      return ERROR_FILE_NOT_FOUND;
    }
    at = found->second.get();
  }
  *result = openHandleLocked(at);
  return ERROR_SUCCESS;
}

// The name of the index-th subkey into a buffer of *count units (with the
// terminator); the units without it go back in *count.
template <typename Char>
int32_t enumKey(HKEY key, DWORD index, Char* name, DWORD* count, DWORD* reserved, Char* keyClass, DWORD* classCount,
                void* lastWrite) {
  if (name == nullptr || count == nullptr || reserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard guard(registryLock);
  Key* at = keyOfLocked(key);
  if (at == nullptr) return ERROR_INVALID_HANDLE;
  if (index >= at->children.size()) return ERROR_NO_MORE_ITEMS;
  auto child = at->children.begin();
  // Indexes follow FoldedLess order, not creation order. Adding or deleting a subkey between calls
  // can shift them, so a caller that deletes as it goes should ask for index 0 again.
  std::advance(child, index);
  std::basic_string<Char> text;
  if constexpr (sizeof(Char) == 1) {
    text = toAnsi(child->first.c_str(), int32_t(child->first.size()));
  } else {
    text = child->first;
  }
  // Equal sizes fail too, because the terminator needs a unit: "Run" needs a *count of at least 4
  // and gives back 3. On failure name and *count stay as they were.
  if (text.size() >= *count) return ERROR_MORE_DATA;
  std::memcpy(name, text.c_str(), (text.size() + 1) * sizeof(Char));
  *count = DWORD(text.size());
  if (keyClass != nullptr && classCount != nullptr && *classCount > 0) {
    keyClass[0] = 0;
    *classCount = 0;
  }
  // Keys keep no write time, so the 8 bytes of the FILETIME are zero.
  if (lastWrite != nullptr) std::memset(lastWrite, 0, 8);
  return ERROR_SUCCESS;
}

// Computes the maxima by walking the key's direct children and values at each call; an empty key
// gives zeros. Name lengths leave out the terminator, so a caller adds one when it sizes a buffer.
// Null out pointers are skipped.
template <typename Char>
int32_t queryInfo(HKEY key, Char* keyClass, DWORD* classCount, DWORD* reserved, DWORD* subKeys,
                  DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                  DWORD* maxValueLength, DWORD* securityDescriptor, void* lastWrite) {
  if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard guard(registryLock);
  Key* at = keyOfLocked(key);
  if (at == nullptr) return ERROR_INVALID_HANDLE;
  DWORD longestKey = 0, longestName = 0, longestData = 0;
  for (const auto& child : at->children) longestKey = std::max(longestKey, DWORD(child.first.size()));
  for (const auto& value : at->values) {
    longestName = std::max(longestName, DWORD(value.first.size()));
    longestData = std::max(longestData, DWORD(value.second.data.size()));
  }
  if (keyClass != nullptr && classCount != nullptr && *classCount > 0) keyClass[0] = 0;
  if (classCount != nullptr) *classCount = 0;
  if (subKeys != nullptr) *subKeys = DWORD(at->children.size());
  if (maxSubKeyLength != nullptr) *maxSubKeyLength = longestKey;
  if (maxClassLength != nullptr) *maxClassLength = 0;
  if (values != nullptr) *values = DWORD(at->values.size());
  if (maxValueNameLength != nullptr) *maxValueNameLength = longestName;
  if (maxValueLength != nullptr) *maxValueLength = longestData;
  if (securityDescriptor != nullptr) *securityDescriptor = 0;
  if (lastWrite != nullptr) std::memset(lastWrite, 0, 8);
  return ERROR_SUCCESS;
}

// Adds the value or replaces both type and data of an existing one. Bytes are stored as given, so
// a narrow caller must convert strings first, as RegSetValueExA does.
int32_t setValue(HKEY key, const std::u16string& name, DWORD type, const BYTE* data, DWORD bytes) {
  // Null data is valid with zero bytes and stores an empty value. This check and the handle check
  // come before values[name], which would otherwise leave a new entry behind on failure.
  if (data == nullptr && bytes != 0) return ERROR_NOACCESS;
  std::lock_guard guard(registryLock);
  Key* at = keyOfLocked(key);
  if (at == nullptr) return ERROR_INVALID_HANDLE;
  Value& value = at->values[name];
  value.name = name;
  value.type = type;
  value.data.assign(data, data + bytes);
  return ERROR_SUCCESS;
}

// The stored data (converted for the narrow query) into data of *bytes
// bytes; *bytes takes the size it needs, a short buffer is left as it was.
int32_t queryValue(HKEY key, const std::u16string& name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* bytes,
                   bool narrow) {
  if (reserved != nullptr || (data != nullptr && bytes == nullptr)) return ERROR_INVALID_PARAMETER;
  std::lock_guard guard(registryLock);
  Key* at = keyOfLocked(key);
  if (at == nullptr) return ERROR_INVALID_HANDLE;
  auto found = at->values.find(name);
  if (found == at->values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& value = found->second;
  // A copy, so conversion for a narrow caller changes the reported size but not the stored value.
  std::vector<BYTE> stored = value.data;
  if (narrow && stringType(value.type)) {
    // "ab" with its terminator is stored as 6 bytes, which are 3 units and become 3 narrow bytes.
    const std::string text =
        toAnsi(reinterpret_cast<const char16_t*>(value.data.data()), int32_t(value.data.size() / 2));
    stored.assign(text.begin(), text.end());
  }
  if (type != nullptr) *type = value.type;
  if (bytes == nullptr) return ERROR_SUCCESS;
  // The room is read before *bytes is overwritten with the size needed. With room for 2 of 3 bytes
  // the caller gets ERROR_MORE_DATA, *bytes is 3 and the type is already set. Null data just asks
  // for the size and succeeds.
  const DWORD room = *bytes;
  *bytes = DWORD(stored.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < stored.size()) return ERROR_MORE_DATA;
  if (!stored.empty()) std::memcpy(data, stored.data(), stored.size());
  return ERROR_SUCCESS;
}

}  // namespace

// Drops the handle but not the key, which stays in the tree. Closing a predefined key succeeds and
// does nothing; closing another handle twice gives ERROR_INVALID_HANDLE, since the second erase
// finds no entry.
int32_t RegCloseKey(HKEY key) {
  if (predefined(key)) return ERROR_SUCCESS;
  std::lock_guard guard(registryLock);
  return openKeys->erase(reinterpret_cast<intptr_t>(key)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// The unnamed parameters (reserved, class, options, access and security) have no effect on the key
// or its handle.
int32_t RegCreateKeyExA(HKEY key, const char* subKey, DWORD, const char*, DWORD, REGSAM, const void*, HKEY* result,
                        DWORD* disposition) {
  return createKey(key, fromAnsi(subKey), result, disposition);
}

int32_t RegCreateKeyExW(HKEY key, const WCHAR* subKey, DWORD, const WCHAR*, DWORD, REGSAM, const void*, HKEY* result,
                        DWORD* disposition) {
  return createKey(key, wide(subKey), result, disposition);
}

int32_t RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM, HKEY* result) {
  return openKey(key, fromAnsi(subKey), result);
}

int32_t RegOpenKeyExW(HKEY key, const WCHAR* subKey, DWORD, REGSAM, HKEY* result) {
  return openKey(key, wide(subKey), result);
}

int32_t RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* nameCount, DWORD* reserved, char* keyClass,
                      DWORD* classCount, void* lastWrite) {
  return enumKey(key, index, name, nameCount, reserved, keyClass, classCount, lastWrite);
}

int32_t RegEnumKeyExW(HKEY key, DWORD index, WCHAR* name, DWORD* nameCount, DWORD* reserved, WCHAR* keyClass,
                      DWORD* classCount, void* lastWrite) {
  return enumKey(key, index, name, nameCount, reserved, keyClass, classCount, lastWrite);
}

int32_t RegQueryInfoKeyA(HKEY key, char* keyClass, DWORD* classCount, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptor, void* lastWrite) {
  return queryInfo(key, keyClass, classCount, reserved, subKeys, maxSubKeyLength, maxClassLength, values,
                   maxValueNameLength, maxValueLength, securityDescriptor, lastWrite);
}

int32_t RegQueryInfoKeyW(HKEY key, WCHAR* keyClass, DWORD* classCount, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptor, void* lastWrite) {
  return queryInfo(key, keyClass, classCount, reserved, subKeys, maxSubKeyLength, maxClassLength, values,
                   maxValueNameLength, maxValueLength, securityDescriptor, lastWrite);
}

int32_t RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataBytes) {
  return queryValue(key, fromAnsi(name), reserved, type, data, dataBytes, true);
}

int32_t RegQueryValueExW(HKEY key, const WCHAR* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* dataBytes) {
  return queryValue(key, wide(name), reserved, type, data, dataBytes, false);
}

// String values of the narrow function are kept as UTF-16.
int32_t RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
  // The byte count covers terminators, so the inner ones of a REG_MULTI_SZ survive: "a", "b" and
  // the final terminator are 5 bytes, become 5 units and are stored as 10 bytes.
  if (stringType(type) && data != nullptr && dataBytes != 0) {
    const std::u16string units = fromAnsi(reinterpret_cast<const char*>(data), int32_t(dataBytes));
    return setValue(key, fromAnsi(name), type, reinterpret_cast<const BYTE*>(units.data()),
                    DWORD(units.size() * 2));
  }
  return setValue(key, fromAnsi(name), type, data, dataBytes);
}

int32_t RegSetValueExW(HKEY key, const WCHAR* name, DWORD, DWORD type, const BYTE* data, DWORD dataBytes) {
  return setValue(key, wide(name), type, data, dataBytes);
}

// Deletes one key and its values. The path is resolved in full before anything changes, so a
// failure leaves the tree and the handles intact.
int32_t RegDeleteKeyW(HKEY key, const WCHAR* subKey) {
  std::lock_guard guard(registryLock);
  Key* at = keyOfLocked(key);
  if (at == nullptr) return ERROR_INVALID_HANDLE;
  // Stays null when the path has no components, which is how a call that names the starting key
  // itself, such as a root, is told apart and refused below.
  Key* parent = nullptr;
  for (const std::u16string& part : pathParts(wide(subKey))) {
    auto found = at->children.find(part);
    if (found == at->children.end()) return ERROR_FILE_NOT_FOUND;
    parent = at;
    at = found->second.get();
  }
  if (parent == nullptr || !at->children.empty()) return ERROR_ACCESS_DENIED;
  // Handles still open on the key name nothing any more.
  for (auto it = openKeys->begin(); it != openKeys->end();) {
    // Must come before the key is freed, as openKeys would otherwise keep pointers to it. erase
    // returns the next entry, which keeps the loop valid.
    it = it->second == at ? openKeys->erase(it) : std::next(it);
  }
  parent->children.erase(at->name);
  return ERROR_SUCCESS;
}

namespace win32 {

// Both maps are emptied under one lock, so no caller can see a handle whose key is gone. Roots
// come back empty on their next use.
void resetRegistry() {
  std::lock_guard guard(registryLock);
  openKeys->clear();
  roots->clear();
}

// The addresses lose their types here, so a caller must cast each back to the exact signature of
// its function.
ModuleExports registryExports() {
  return {
      {"RegCloseKey", reinterpret_cast<void*>(&RegCloseKey)},
      {"RegCreateKeyExA", reinterpret_cast<void*>(&RegCreateKeyExA)},
      {"RegCreateKeyExW", reinterpret_cast<void*>(&RegCreateKeyExW)},
      {"RegOpenKeyExA", reinterpret_cast<void*>(&RegOpenKeyExA)},
      {"RegOpenKeyExW", reinterpret_cast<void*>(&RegOpenKeyExW)},
      {"RegEnumKeyExA", reinterpret_cast<void*>(&RegEnumKeyExA)},
      {"RegEnumKeyExW", reinterpret_cast<void*>(&RegEnumKeyExW)},
      {"RegQueryInfoKeyA", reinterpret_cast<void*>(&RegQueryInfoKeyA)},
      {"RegQueryInfoKeyW", reinterpret_cast<void*>(&RegQueryInfoKeyW)},
      {"RegQueryValueExA", reinterpret_cast<void*>(&RegQueryValueExA)},
      {"RegQueryValueExW", reinterpret_cast<void*>(&RegQueryValueExW)},
      {"RegSetValueExA", reinterpret_cast<void*>(&RegSetValueExA)},
      {"RegSetValueExW", reinterpret_cast<void*>(&RegSetValueExW)},
      {"RegDeleteKeyW", reinterpret_cast<void*>(&RegDeleteKeyW)},
  };
}

}  // namespace win32
