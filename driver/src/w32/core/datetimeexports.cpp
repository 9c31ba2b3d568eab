// Date and time formatting, answered by the application's kernel32: the
// SYSTEMTIME travels as a 16-byte record copied in and back, the picture as
// its string, the output as a buffer of the caller's size.
#include "w32/core/coreexports.h"
#include "w32/core/coresets.h"
#include "w32/core/w32forward.h"

namespace QXC::W32 {

namespace {

// A SYSTEMTIME has eight 16-bit fields, 8 * 2 = 16 bytes.
constexpr int32_t kSystemTimeSize = 16;

// The output buffer: none for 0 characters (the application answers the size
// it needs), one character for a negative count.
int32_t _outputBytes(int32_t characters, int32_t unit) {
  if (characters == 0) return 0;
  // With unit 2, a count of 64 gives 128 bytes and a count of -1 gives 2. Only the block is
  // adjusted: the caller's own count is still forwarded, so the application judges a negative size
  // itself.
  return (characters < 0 ? 1 : characters) * unit;
}

}  // namespace

// Wraps each pointer in an RpcBuffer, checks them all, then forwards. The argument list must keep
// the order of the Win32 signature, because kernel32 receives the arguments by position.
int32_t ApiCoreDatetimeV110::GetDateFormatA(uint32_t locale, uint32_t flags, const uint16_t* date,
                                            const char* format, char* out, int32_t size) {
  // The in/out block takes a mutable pointer, so the const of the caller's date has to be cast
  // away.
  RpcBuffer time(const_cast<uint16_t*>(date), kSystemTimeSize, RpcBuffer::kInOut);
  RpcBuffer picture(format);
  RpcBuffer text(out, _outputBytes(size, 1), RpcBuffer::kInOut);
  // Nothing has been forwarded yet at this point, and 0 is also what Win32 returns for a failed
  // format, so callers need no extra case.
  if (!time.valid() || !picture.valid() || !text.valid()) return 0;
  return int32_t(_forward("kernel32.dll", "GetDateFormatA",
                          {_rpcValue4(locale), _rpcValue4(flags), _rpcBuffer(time), _rpcBuffer(picture),
                           _rpcBuffer(text), _rpcValue4(uint32_t(size))}));
}

// Differs from the ANSI form in the unit: for 80 characters the block has 160 bytes, while the
// forwarded size stays 80, since the application counts characters.
int32_t ApiCoreDatetimeV110::GetDateFormatW(uint32_t locale, uint32_t flags, const uint16_t* date,
                                            const char16_t* format, char16_t* out, int32_t size) {
  RpcBuffer time(const_cast<uint16_t*>(date), kSystemTimeSize, RpcBuffer::kInOut);
  RpcBuffer picture(format);
  RpcBuffer text(out, _outputBytes(size, 2), RpcBuffer::kInOut);
  if (!time.valid() || !picture.valid() || !text.valid()) return 0;
  return int32_t(_forward("kernel32.dll", "GetDateFormatW",
                          {_rpcValue4(locale), _rpcValue4(flags), _rpcBuffer(time), _rpcBuffer(picture),
                           _rpcBuffer(text), _rpcValue4(uint32_t(size))}));
}

// The locale is a name here and crosses as a string buffer, not as a 4-byte value; the calendar is
// a further string at the end of the list.
int32_t ApiCoreDatetimeV111::GetDateFormatEx(const char16_t* locale, uint32_t flags, const uint16_t* date,
                                             const char16_t* format, char16_t* out, int32_t size,
                                             const char16_t* calendar) {
  RpcBuffer name(locale);
  RpcBuffer time(const_cast<uint16_t*>(date), kSystemTimeSize, RpcBuffer::kInOut);
  RpcBuffer picture(format);
  RpcBuffer text(out, _outputBytes(size, 2), RpcBuffer::kInOut);
  RpcBuffer calendarName(calendar);
  // All five buffers must be valid before the call, since one forwarded call uses them together.
  if (!name.valid() || !time.valid() || !picture.valid() || !text.valid() || !calendarName.valid()) return 0;
  return int32_t(_forward("kernel32.dll", "GetDateFormatEx",
                          {_rpcBuffer(name), _rpcValue4(flags), _rpcBuffer(time), _rpcBuffer(picture),
                           _rpcBuffer(text), _rpcValue4(uint32_t(size)), _rpcBuffer(calendarName)}));
}

// Follows GetDateFormatEx without the calendar; the SYSTEMTIME block has the same 16 bytes
// although only a time is formatted.
int32_t ApiCoreDatetimeV111::GetTimeFormatEx(const char16_t* locale, uint32_t flags, const uint16_t* time,
                                             const char16_t* format, char16_t* out, int32_t size) {
  RpcBuffer name(locale);
  RpcBuffer when(const_cast<uint16_t*>(time), kSystemTimeSize, RpcBuffer::kInOut);
  RpcBuffer picture(format);
  RpcBuffer text(out, _outputBytes(size, 2), RpcBuffer::kInOut);
  if (!name.valid() || !when.valid() || !picture.valid() || !text.valid()) return 0;
  return int32_t(_forward("kernel32.dll", "GetTimeFormatEx",
                          {_rpcBuffer(name), _rpcValue4(flags), _rpcBuffer(when), _rpcBuffer(picture),
                           _rpcBuffer(text), _rpcValue4(uint32_t(size))}));
}

// The derived set names its base here as well as in its class declaration, so a change of base has
// to be made in both places.
QXC_W32_REGISTER(ApiCoreDatetimeV110, QXC_W32_API_CORE_DATETIME_V110)
QXC_W32_REGISTER_DERIVED(ApiCoreDatetimeV111, ApiCoreDatetimeV110, QXC_W32_API_CORE_DATETIME_V111)

}  // namespace QXC::W32
