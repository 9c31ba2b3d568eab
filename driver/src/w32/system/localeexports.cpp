/*
 * Answers the locale and code page calls by forwarding them to the application's kernel32.dll, and
 * replays repeated ones from small caches that belong to the calling thread. A cached call builds
 * a key that owns copies of its texts, looks it up, and on a hit writes the stored value to the
 * caller's buffer without forwarding. On a miss it forwards, waits until the output buffer has
 * been copied back, and then stores what the buffer holds together with the result. Without a
 * Win32 thread there is no cache, and the same path forwards directly. Destination counts mean
 * UTF-16 units, except for sort keys, where they mean bytes.
 */
#include "w32/system/localeexports.h"

#include "w32/system/conversioncaches.h"
#include "w32/system/forwardersignatures.h"
#include "w32/system/genericvaluecache.h"

#include "hw/debuglog.h"
#include "kernel/task.h"

#include <cstring>

namespace QXC::W32 {

namespace {

constexpr const char* kKernel32 = "kernel32.dll";
constexpr uint32_t kMapSortKey = 0x400;  // LCMAP_SORTKEY: the output is bytes
constexpr uint32_t kErrorInvalidParameter = 87;
// Must agree with the 20 bytes that the U32_InOut20 signature carries in GetCPInfo.
constexpr int32_t kCpInfoBytes = 20;

struct CPInfo {
  uint8_t bytes[kCpInfoBytes];
};
static_assert(sizeof(CPInfo) == 20);

// A source text as the call reads it: count units, or the whole text
// without its terminator for a negative count; null stays null.
_OwnedText _sourceKey(const char16_t* text, int32_t count) {
  // The null text differs from the empty one, so a call with a null source does not hit an entry
  // stored for an empty string.
  if (text == nullptr) return {};
  // "abc" gives the same three units for a count of -1 and of 3; the caller's count is kept in the
  // key beside the text to tell the two calls apart.
  return _OwnedText(text, count < 0 ? _textLength(text) : count);
}
_OwnedText _nameKey(const char16_t* name) {
  return name != nullptr ? _OwnedText(name, _textLength(name)) : _OwnedText();
}

// The defaulted comparison goes member by member, and the texts compare by content, so the same
// string at another address still hits.
struct LCMapStringWCacheItem {
  uint32_t locale = 0;
  uint32_t flags = 0;
  _OwnedText source;
  // Kept as passed: with -1 the terminator is mapped too, so "abc" yields four units rather than
  // the three of an explicit count of 3.
  int32_t sourceCount = 0;
  // Part of the key because the value is stored cut to this size, and because a count of 0 only
  // asks for the size needed. A hit therefore writes back into the same room the value was taken
  // from.
  int32_t destinationCount = 0;
  bool operator==(const LCMapStringWCacheItem&) const = default;
};
struct LCMapStringExCacheItem {
  _OwnedText localeName;
  uint32_t flags = 0;
  _OwnedText source;
  int32_t sourceCount = 0;
  int32_t destinationCount = 0;
  // LCMapStringEx refuses a non-null version pointer before it builds a key, and puts 0 here.
  uint64_t versionInformation = 0;
  // Compared as an address, not by what it points to.
  uint64_t reserved = 0;
  uint64_t sortHandle = 0;
  bool operator==(const LCMapStringExCacheItem&) const = default;
};
struct LcidToWstringCacheItem {
  uint32_t locale = 0;
  // The room offered decides whether the name fits, so calls with different counts keep separate
  // entries.
  int32_t count = 0;
  uint32_t flags = 0;
  bool operator==(const LcidToWstringCacheItem&) const = default;
};
struct WstringToLcidCacheItem {
  _OwnedText name;
  uint32_t flags = 0;
  bool operator==(const WstringToLcidCacheItem&) const = default;
};

using LCMapStringWCache = _GenericValueCache<LCMapStringWCacheItem, _OwnedText, 2>;
using LCMapStringExCache = _GenericValueCache<LCMapStringExCacheItem, _OwnedText, 3>;
using CPInfoCache = _GenericValueCache<uint32_t, CPInfo, 4>;
using LcidToNameCache = _GenericValueCache<LcidToWstringCacheItem, _OwnedText, 5>;
using NameToLcidCache = _GenericValueCache<WstringToLcidCacheItem, uint32_t, 6>;

// Units of a destination of count units (bytes for a sort key); none for
// 0 or a negative count.
int32_t _destinationBytes(int32_t count, bool bytes) {
  // A count of 10 gives 20 bytes for text and 10 for a sort key.
  if (count <= 0) return 0;
  if (bytes) return count;
  // 1073741823 is the largest count whose double fits in int32_t; above it the size becomes 0
  // instead of overflowing.
  return count <= INT32_MAX / 2 ? count * 2 : 0;
}

RpcBuffer _textIn(const char16_t* text, int32_t count) {
  // A negative count means a terminated string, and this constructor finds the length itself and
  // includes the terminator.
  if (count < 0) return RpcBuffer(text);
  // The const_cast only satisfies the constructor's parameter type; a kIn buffer is not copied
  // back, so the source stays unwritten.
  return RpcBuffer(const_cast<char16_t*>(text), count <= INT32_MAX / 2 ? count * 2 : 0, RpcBuffer::kIn);
}

// What a mapping left in its destination: the units it wrote (bytes for a
// sort key, two to a unit), bounded by the destination.
_OwnedText _mappedValue(const char16_t* destination, int32_t count, int32_t result, bool sortKey) {
  // A size query (count 0) or a failed mapping leaves no text to keep; the entry then serves to
  // replay the result alone.
  if (destination == nullptr || count <= 0 || result <= 0) return _OwnedText(u"", 0);
  const int32_t written = result < count ? result : count;
  if (!sortKey) return _OwnedText(destination, written);
  // A sort key's bytes, rounded up to whole units; the write-back cuts it
  // to the destination's bytes again.
  char16_t* units = new (std::nothrow) char16_t[size_t(written + 1) / 2 + 1]();
  if (units == nullptr) return _OwnedText(u"", 0);
  std::memcpy(units, destination, size_t(written));
  // Five bytes become three units: (5 + 1) / 2. The sixth byte is zero because the array was
  // zero-initialised, so the copy reads no unset memory.
  _OwnedText value(units, (written + 1) / 2);
  delete[] units;
  return value;
}

// A hit's write-back: the stored units, then zeros up to count (bytes for
// a sort key).
void _writeBack(char16_t* destination, int32_t count, const _OwnedText& value, bool sortKey) {
  if (destination == nullptr || count <= 0) return;
  // In bytes, as are all sizes from here on.
  const size_t room = sortKey ? size_t(count) : size_t(count) * 2;
  size_t stored = size_t(value.units()) * 2;
  // A five-byte sort key is stored as six bytes; with room for exactly five, the padding byte is
  // dropped here.
  if (stored > room) stored = room;
  if (stored != 0) std::memcpy(destination, value.data(), stored);
  // Clears the destination up to its full count, which also supplies the terminator that
  // LCIDToLocaleName leaves out of its stored name.
  std::memset(reinterpret_cast<uint8_t*>(destination) + stored, 0, room - stored);
}

int32_t _forwardLCMapStringW(uint32_t locale, uint32_t flags, const char16_t* source, int32_t sourceCount,
                             char16_t* destination, int32_t destinationCount, bool sortKey) {
  // Both buffers die when this function returns, after the call has been made. The destination is
  // thus filled by the time the caller passes it to _mappedValue; buffers held in the caller would
  // still be pending there.
  RpcBuffer in = _textIn(source, sourceCount);
  RpcBuffer out(destination, _destinationBytes(destinationCount, sortKey), RpcBuffer::kInOut);
  return int32_t(Signature::U32_U32_Ptr_U32_Ptr_U32::call(kKernel32, "LCMapStringW", locale, flags, &in,
                                                          uint32_t(sourceCount), &out,
                                                          uint32_t(destinationCount)));
}

int32_t _forwardLCMapStringEx(const char16_t* localeName, uint32_t flags, const char16_t* source, int32_t sourceCount,
                              char16_t* destination, int32_t destinationCount, uint64_t reserved,
                              uint64_t sortHandle, bool sortKey) {
  RpcBuffer in = _textIn(source, sourceCount);
  RpcBuffer out(destination, _destinationBytes(destinationCount, sortKey), RpcBuffer::kInOut);
  // The null stands in the version position; the export has already turned away calls that set
  // one.
  return int32_t(Signature::LCMapStringEx::call(kKernel32, "LCMapStringEx", localeName, flags, &in,
                                                uint32_t(sourceCount), &out, uint32_t(destinationCount), nullptr,
                                                reserved, sortHandle));
}

}  // namespace

uint32_t LocaleExports::GetACP() { return uint32_t(Signature::Void::call(kKernel32, "GetACP")); }
uint32_t LocaleExports::GetOEMCP() { return uint32_t(Signature::Void::call(kKernel32, "GetOEMCP")); }
uint32_t LocaleExports::GetThreadLocale() { return uint32_t(Signature::Void::call(kKernel32, "GetThreadLocale")); }
uint32_t LocaleExports::GetUserDefaultLCID() {
  return uint32_t(Signature::Void::call(kKernel32, "GetUserDefaultLCID"));
}

int32_t LocaleExports::GetCPInfo(uint32_t codePage, void* info) {
  CPInfoCache* cache = CPInfoCache::current();
  if (auto* hit = cache != nullptr ? cache->find(codePage) : nullptr) {
    // A hit copies the bytes only when there is somewhere to put them; the result is replayed
    // either way.
    if (info != nullptr) std::memcpy(info, hit->value.bytes, kCpInfoBytes);
    return hit->result;
  }
  const int32_t result = int32_t(Signature::U32_InOut20::call(kKernel32, "GetCPInfo", codePage, info));
  CPInfo value{};
  // The signature's own buffer has been copied back when call() returns, so info already holds the
  // answer here.
  if (info != nullptr) std::memcpy(value.bytes, info, kCpInfoBytes);
  if (cache != nullptr) cache->store(codePage, value, result);
  return result;
}

int32_t LocaleExports::GetLocaleInfoEx(const char16_t* localeName, uint32_t type, char16_t* data, int32_t count) {
  // Not cached. The buffer goes back to data as the function returns; a count of 0 makes it zero
  // bytes long, the usual way to ask for the size needed.
  RpcBuffer out(data, _destinationBytes(count, false), RpcBuffer::kInOut);
  return int32_t(
      Signature::InWStr_U32_Ptr_U32::call(kKernel32, "GetLocaleInfoEx", localeName, type, &out, uint32_t(count)));
}

int32_t LocaleExports::GetLocaleInfoW(uint32_t locale, uint32_t type, char16_t* data, int32_t count) {
  RpcBuffer out(data, _destinationBytes(count, false), RpcBuffer::kInOut);
  return int32_t(Signature::U32_U32_Ptr_U32::call(kKernel32, "GetLocaleInfoW", locale, type, &out, uint32_t(count)));
}

int32_t LocaleExports::GetUserDefaultLocaleName(char16_t* name, int32_t count) {
  RpcBuffer out(name, _destinationBytes(count, false), RpcBuffer::kInOut);
  return int32_t(Signature::Ptr_U32::call(kKernel32, "GetUserDefaultLocaleName", &out, uint32_t(count)));
}

int32_t LocaleExports::IsValidCodePage(uint32_t codePage) {
  return int32_t(Signature::U32::call(kKernel32, "IsValidCodePage", codePage));
}

int32_t LocaleExports::IsValidLocale(uint32_t locale, uint32_t flags) {
  return int32_t(Signature::U32_U32::call(kKernel32, "IsValidLocale", locale, flags));
}

int32_t LocaleExports::IsValidLocaleName(const char16_t* localeName) {
  RpcBuffer name(localeName);
  return int32_t(Signature::Ptr::call(kKernel32, "IsValidLocaleName", &name));
}

int32_t LocaleExports::LCMapStringW(uint32_t locale, uint32_t flags, const char16_t* source, int32_t sourceCount,
                                    char16_t* destination, int32_t destinationCount) {
  // Decides the unit of destinationCount for the whole call: buffer size, stored value and
  // write-back must all use the same choice.
  const bool sortKey = (flags & kMapSortKey) != 0;
  LCMapStringWCache* cache = LCMapStringWCache::current();
  // Copies the source before the call is forwarded. Case mapping may run in place, with source and
  // destination the same buffer, and a key built afterwards would hold the mapped text instead of
  // the original.
  LCMapStringWCacheItem key{locale, flags, _sourceKey(source, sourceCount), sourceCount, destinationCount};
  if (auto* hit = cache != nullptr ? cache->find(key) : nullptr) {
    _writeBack(destination, destinationCount, hit->value, sortKey);
    return hit->result;
  }
  const int32_t result =
      _forwardLCMapStringW(locale, flags, source, sourceCount, destination, destinationCount, sortKey);
  // For "ab" mapped into a buffer of 10 units with result 2, two units are stored; a hit writes
  // them and then 8 zero units.
  if (cache != nullptr) cache->store(key, _mappedValue(destination, destinationCount, result, sortKey), result);
  return result;
}

int32_t LocaleExports::LCMapStringEx(const char16_t* localeName, uint32_t flags, const char16_t* source,
                                     int32_t sourceCount, char16_t* destination, int32_t destinationCount,
                                     void* versionInformation, void* reserved, uint64_t sortHandle) {
  if (versionInformation != nullptr) {
    _logWarning("LCMapStringEx; setting NlsVersionInfoEx not supported. Returning error.");
    // Nothing is forwarded on this path, so the error code has to be set on the calling task here.
    if (Task* task = Task::current()) task->lastError = kErrorInvalidParameter;
    return 0;
  }
  const bool sortKey = (flags & kMapSortKey) != 0;
  LCMapStringExCache* cache = LCMapStringExCache::current();
  // As in LCMapStringW, the texts are copied before forwarding can change them. The 0 is the
  // version field, known to be null at this point.
  LCMapStringExCacheItem key{_nameKey(localeName), flags, _sourceKey(source, sourceCount), sourceCount,
                             destinationCount, 0, uint64_t(uintptr_t(reserved)), sortHandle};
  if (auto* hit = cache != nullptr ? cache->find(key) : nullptr) {
    _writeBack(destination, destinationCount, hit->value, sortKey);
    return hit->result;
  }
  const int32_t result = _forwardLCMapStringEx(localeName, flags, source, sourceCount, destination, destinationCount,
                                               uint64_t(uintptr_t(reserved)), sortHandle, sortKey);
  if (cache != nullptr) cache->store(key, _mappedValue(destination, destinationCount, result, sortKey), result);
  return result;
}

uint32_t LocaleExports::LocaleNameToLCID(const char16_t* name, uint32_t flags) {
  NameToLcidCache* cache = NameToLcidCache::current();
  WstringToLcidCacheItem key{_nameKey(name), flags};
  // The identifier is kept as the entry's int32_t result; the casts in and out preserve its 32
  // bits.
  if (auto* hit = cache != nullptr ? cache->find(key) : nullptr) return uint32_t(hit->result);
  RpcBuffer text(name);
  const uint32_t lcid = uint32_t(Signature::Ptr_U32::call(kKernel32, "LocaleNameToLCID", &text, flags));
  if (cache != nullptr) cache->store(key, lcid, int32_t(lcid));
  return lcid;
}

int32_t LocaleExports::LCIDToLocaleName(uint32_t locale, char16_t* name, int32_t count, uint32_t flags) {
  LcidToNameCache* cache = LcidToNameCache::current();
  // The destination pointer is left out, since a hit writes the name into whichever buffer the
  // present call brings.
  LcidToWstringCacheItem key{locale, count, flags};
  if (auto* hit = cache != nullptr ? cache->find(key) : nullptr) {
    _writeBack(name, count, hit->value, false);
    return hit->result;
  }
  int32_t result = 0;
  {
    // The inner block forces the copy-back before name is scanned below; without it the scan would
    // read the caller's old contents.
    RpcBuffer out(name, _destinationBytes(count, false), RpcBuffer::kInOut);
    result = int32_t(Signature::U32_Ptr_U32_U32::call(kKernel32, "LCIDToLocaleName", locale, &out, uint32_t(count),
                                                      flags));
  }
  // The name as it stands in the buffer, up to its terminator.
  _OwnedText value(u"", 0);
  // The length comes from the buffer, not from the result, which counts the terminator. "en-US" in
  // a buffer of 10 gives result 6 and length 5; a hit then writes five units and five zeros. The
  // bound on count stops the scan when no terminator is present.
  if (name != nullptr && count > 0) {
    int32_t length = 0;
    while (length < count && name[length] != 0) ++length;
    value = _OwnedText(name, length);
  }
  if (cache != nullptr) cache->store(key, value, result);
  return result;
}

int32_t LocaleExports::CompareStringA(uint32_t locale, uint32_t flags, const char* first, int32_t firstCount,
                                      const char* second, int32_t secondCount) {
  // These are byte strings, so a count is already a size and is not doubled as in _textIn. A
  // negative count again takes the terminated string.
  RpcBuffer one = firstCount < 0 ? RpcBuffer(first) : RpcBuffer(const_cast<char*>(first), firstCount, RpcBuffer::kIn);
  RpcBuffer two =
      secondCount < 0 ? RpcBuffer(second) : RpcBuffer(const_cast<char*>(second), secondCount, RpcBuffer::kIn);
  // The counts travel as given: -1 becomes 0xFFFFFFFF, the same 32 bits, and still means a
  // terminated string to the receiver.
  return int32_t(Signature::U32_U32_Ptr_U32_Ptr_U32::call(kKernel32, "CompareStringA", locale, flags, &one,
                                                          uint32_t(firstCount), &two, uint32_t(secondCount)));
}

}  // namespace QXC::W32
