/*
 * Converts text between code pages and UTF-16, and compares and classifies it, with the
 * application's kernel32.dll as the authority. Conversions first look in a cache of earlier
 * results, then try a plain ASCII copy, and only then forward the call and store its result.
 * Character types come from a table that one forwarded call fills on first use. Comparisons are
 * always forwarded. The shortcuts must give what the application would give, so each steps aside
 * for input it does not fully cover.
 */
#include "w32/system/stringexports.h"

#include "w32/system/conversioncaches.h"
#include "w32/system/forwardersignatures.h"

#include <cstring>
#include <new>

namespace QXC::W32 {

uint16_t CharTypeTable::types[CharTypeTable::kUnits];
// Guards types: stored with release after the table is complete and loaded with acquire before it
// is read, so a thread that sees 1 also sees the whole table.
volatile uint8_t CharTypeTable::filled = 0;

namespace {

constexpr const char* kKernel32 = "kernel32.dll";
constexpr uint32_t kCtType1 = 1;
constexpr uint32_t kAnsiLatin1 = 1252;
constexpr uint32_t kOemUnitedStates = 437;

// Code pages whose first 128 characters are ASCII, so that _asciiCopy gives the same text as a
// real conversion.
bool _asciiCodePage(uint32_t codePage) { return codePage == kAnsiLatin1 || codePage == kOemUnitedStates; }

// The flags under which ASCII text converts unit for unit; others (glyphs
// for control bytes, flags the code page refuses) are the application's.
constexpr uint32_t kMbPrecomposed = 0x1, kMbErrInvalidChars = 0x8;
constexpr uint32_t kWcNoBestFitChars = 0x400;
// Flags 0x9 leave nothing after the mask and pass; 0x4 remains and sends the call to the
// application.
bool _plainToWide(uint32_t flags) { return (flags & ~(kMbPrecomposed | kMbErrInvalidChars)) == 0; }
bool _plainToBytes(uint32_t flags) { return (flags & ~kWcNoBestFitChars) == 0; }

// An in-buffer of a text: the whole text and its terminator for a negative
// count, else count units; null stays null.
RpcBuffer _textBuffer(const char16_t* text, int32_t count) {
  if (count < 0) return RpcBuffer(text);
  // A count whose byte size would overflow int32_t gets size 0 here, while the callers still send
  // the original count.
  return RpcBuffer(const_cast<char16_t*>(text), int32_t(uint32_t(count) <= INT32_MAX / 2 ? count * 2 : 0),
                   RpcBuffer::kIn);
}
RpcBuffer _textBuffer(const char* text, int32_t count) {
  if (count < 0) return RpcBuffer(text);
  // One byte per unit, so the count is the size and can't overflow.
  return RpcBuffer(const_cast<char*>(text), count, RpcBuffer::kIn);
}

// The input of a conversion: -1 is the terminated text; another negative
// length sizes nothing, and the application refuses the call.
template <typename Unit>
RpcBuffer _conversionInput(const Unit* text, int32_t length) {
  if (length < -1) return RpcBuffer(nullptr, 0, RpcBuffer::kIn);
  return _textBuffer(text, length);
}

// An in/out buffer of count units (none for 0 or a negative count).
template <typename Unit>
RpcBuffer _outBuffer(Unit* target, int32_t count) {
  // Computed in 64 bits, so a large capacity can't wrap before it is compared with INT32_MAX.
  const int64_t bytes = int64_t(count) * int64_t(sizeof(Unit));
  return RpcBuffer(count > 0 && bytes <= INT32_MAX ? target : nullptr, count > 0 ? int32_t(bytes) : 0,
                   RpcBuffer::kInOut);
}

// The ASCII text of input in output, when the whole input is ASCII and
// fits; false leaves the call to the application (which also answers a
// destination too short for the text as Windows does).
template <typename In, typename Out>
bool _asciiCopy(const In* input, int32_t inputLength, Out* output, int32_t outputCapacity) {
  // An inputLength of -1 also fails here, so terminated text is not handled by this shortcut.
  if (input == nullptr || output == nullptr || inputLength <= 0 || outputCapacity < inputLength) return false;
  for (int32_t i = 0; i < inputLength; ++i) {
    // Catches both widths: a signed char 0xE9 widens to 0xFFFFFFE9 and a char16_t 0x00E9 keeps bit
    // 7, so neither passes. The whole input is checked before anything is written, so a false
    // result leaves output untouched.
    if ((uint32_t(input[i]) & 0xFFFFFF80u) != 0) return false;
  }
  for (int32_t i = 0; i < inputLength; ++i) output[i] = Out(uint8_t(input[i]));
  return true;
}

// One forwarded call fills the table; false leaves it unfilled.
bool _fillCharTypes() {
  // The input is every unit from 0 up to kUnits in order, so the type of unit c lands at types[c].
  char16_t* units = new (std::nothrow) char16_t[CharTypeTable::kUnits];
  if (units == nullptr) return false;
  for (int32_t c = 0; c < CharTypeTable::kUnits; ++c) units[c] = char16_t(c);
  uint64_t result = 0;
  {
    RpcBuffer source(units, CharTypeTable::kUnits * 2, RpcBuffer::kIn);
    RpcBuffer table(CharTypeTable::types, CharTypeTable::kUnits * 2, RpcBuffer::kInOut);
    result = Signature::U32_Ptr_Fixed16384_Ptr::call(kKernel32, "GetStringTypeW", kCtType1, &source,
                                                     CharTypeTable::kUnits, &table);
  }
  delete[] units;
  // The flag stays 0 after a failure, so a later call tries to fill the table again.
  if (result == 0) return false;
  // The table is copied back before the flag says so.
  __atomic_store_n(&CharTypeTable::filled, uint8_t(1), __ATOMIC_RELEASE);
  return true;
}

// The types of source from the table; false when a unit lies beyond it.
bool _charTypesFromTable(const char16_t* source, int32_t count, uint16_t* types) {
  // With a negative count the loop runs to the terminator, whose type is stored too before the
  // break: "ab" writes three entries.
  for (int32_t i = 0; count < 0 || i < count; ++i) {
    const char16_t c = source[i];
    // Entries already written stay in types; GetStringTypeW then forwards the whole text and the
    // application's answer replaces them.
    if (c >= CharTypeTable::kUnits) return false;
    types[i] = CharTypeTable::types[c];
    if (c == 0 && count < 0) break;
  }
  return true;
}

}  // namespace

int32_t StringExports::CompareStringEx(const char16_t* localeName, uint32_t flags, const char16_t* first,
                                       int32_t firstCount, const char16_t* second, int32_t secondCount,
                                       void* versionInformation, void* reserved, uint64_t parameter) {
  RpcBuffer name(localeName);
  RpcBuffer one = _textBuffer(first, firstCount);
  RpcBuffer two = _textBuffer(second, secondCount);
  // The counts go over as given, so a negative one still tells the application that the text is
  // terminated. The last three parameters travel as bare values and nothing behind them is copied.
  return int32_t(Signature::Ptr_U32_Ptr_U32_Ptr_U32_Handle_Handle_Handle::call(
      kKernel32, "CompareStringEx", &name, flags, &one, uint32_t(firstCount), &two, uint32_t(secondCount),
      uint64_t(uintptr_t(versionInformation)), uint64_t(uintptr_t(reserved)), parameter));
}

// Takes a numeric locale, so only the two texts need buffers.
int32_t StringExports::CompareStringW(uint32_t locale, uint32_t flags, const char16_t* first, int32_t firstCount,
                                      const char16_t* second, int32_t secondCount) {
  RpcBuffer one = _textBuffer(first, firstCount);
  RpcBuffer two = _textBuffer(second, secondCount);
  return int32_t(Signature::U32_U32_Ptr_U32_Ptr_U32::call(kKernel32, "CompareStringW", locale, flags, &one,
                                                          uint32_t(firstCount), &two, uint32_t(secondCount)));
}

int32_t StringExports::GetStringTypeW(uint32_t infoType, const char16_t* source, int32_t count, uint16_t* types) {
  if (infoType == kCtType1 && source != nullptr && types != nullptr) {
    // The fill runs only when the flag is not yet set; if it fails, the call is forwarded like any
    // other.
    const bool filled = __atomic_load_n(&CharTypeTable::filled, __ATOMIC_ACQUIRE) != 0 || _fillCharTypes();
    if (filled && _charTypesFromTable(source, count, types)) return 1;
  }
  RpcBuffer text = _textBuffer(source, count);
  // One 16-bit type per unit: terminated "abc" needs (3 + 1) * 2 = 8 bytes, and a count of 5 needs
  // 10.
  const int32_t bytes = count < 0 ? (source != nullptr ? (_textLength(source) + 1) * 2 : 2)
                                  : (uint32_t(count) <= INT32_MAX / 2 ? count * 2 : 0);
  RpcBuffer out(types, bytes, RpcBuffer::kInOut);
  return int32_t(Signature::U32_Ptr_U32_Ptr::call(kKernel32, "GetStringTypeW", infoType, &text, uint32_t(count), &out));
}

int32_t StringExports::MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* input, int32_t inputLength,
                                           char16_t* output, int32_t outputCapacity) {
  MultiByteToWideCharCache* cache = MultiByteToWideCharCache::current();
  MultiByteToWideCharEntry* hit =
      cache != nullptr ? cache->find(codePage, flags, input, inputLength, outputCapacity) : nullptr;
  if (hit != nullptr) {
    cache->touch(*hit);
    // Copies the full capacity and not just the result's length, so output must really have
    // outputCapacity units.
    if (outputCapacity > 0 && output != nullptr && hit->output.data != nullptr)
      std::memcpy(output, hit->output.data, size_t(outputCapacity) * 2);
    return hit->result;
  }
  // Each ASCII byte becomes one unit, so the result equals inputLength. These answers are not put
  // in the cache.
  if (_asciiCodePage(codePage) && _plainToWide(flags) && _asciiCopy(input, inputLength, output, outputCapacity))
    return inputLength;
  int32_t result = 0;
  {
    RpcBuffer in = _conversionInput(input, inputLength);
    RpcBuffer out = _outBuffer(output, outputCapacity);
    result = int32_t(Signature::U32_U32_Ptr_U32_Ptr_U32::call(kKernel32, "MultiByteToWideChar", codePage, flags, &in,
                                                              uint32_t(inputLength), &out, uint32_t(outputCapacity)));
  }
  // Runs after the block has ended, because out is copied back only on destruction and the cache
  // must be given the finished text.
  if (cache != nullptr) cache->_insert(codePage, flags, input, inputLength, output, outputCapacity, result);
  return result;
}

int32_t StringExports::WideCharToMultiByte(uint32_t codePage, uint32_t flags, const char16_t* input,
                                           int32_t inputLength, char* output, int32_t outputCapacity,
                                           const char* defaultChar, int32_t* usedDefault) {
  // Follows the same three steps as MultiByteToWideChar, with the default character as a further
  // part of the lookup.
  WideCharToMultiByteCache* cache = WideCharToMultiByteCache::current();
  WideCharToMultiByteEntry* hit =
      cache != nullptr ? cache->find(codePage, flags, input, inputLength, outputCapacity, defaultChar) : nullptr;
  if (hit != nullptr) {
    cache->touch(*hit);
    if (outputCapacity > 0 && output != nullptr && hit->output.data != nullptr)
      std::memcpy(output, hit->output.data, size_t(outputCapacity));
    if (usedDefault != nullptr) *usedDefault = hit->usedDefault;
    return hit->result;
  }
  if (_asciiCodePage(codePage) && _plainToBytes(flags) && _asciiCopy(input, inputLength, output, outputCapacity)) {
    // ASCII text has an exact counterpart for each character, so the default character was not
    // used.
    if (usedDefault != nullptr) *usedDefault = 0;
    return inputLength;
  }
  int32_t result = 0;
  {
    RpcBuffer in = _conversionInput(input, inputLength);
    RpcBuffer out = _outBuffer(output, outputCapacity);
    RpcBuffer fallback(const_cast<char*>(defaultChar), 1, RpcBuffer::kIn);
    result = int32_t(Signature::U32_U32_Ptr_U32_Ptr_U32_Ptr_InOut4::call(
        kKernel32, "WideCharToMultiByte", codePage, flags, &in, uint32_t(inputLength), &out, uint32_t(outputCapacity),
        &fallback, usedDefault));
  }
  if (cache != nullptr)
    cache->_insert(codePage, flags, input, inputLength, output, outputCapacity, defaultChar, usedDefault, result);
  return result;
}

}  // namespace QXC::W32
