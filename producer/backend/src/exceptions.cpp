// Driver result codes to NXI codes, the thrower and the console report.
#include "nxi/exceptions.h"

#include "OrvaneDrv.h"

#include <cstdio>

namespace NXI {
namespace {

constexpr uint32_t kStep = 0x10000;

// Both ends belong to the range, and a single code has first equal to last.
struct Row {
  uint32_t first, last;  // a range of plain codes, in steps of 0x10000
  int32_t code;          // 0: the derived code
};

// Zero is free as a marker because no row maps to success.
constexpr int32_t kDerived = 0;
// The ranges don't overlap, so the order of rows has no effect. A code in none of them, such as
// 0x10090000, becomes kUnknownDriverError.
constexpr Row kRows[] = {
    {0x10040000, 0x10050000, -104}, {0x10100000, 0x10100000, -104}, {0x101E0000, 0x101F0000, -104},
    {0x104C0000, 0x104C0000, -104}, {0x10060000, 0x10060000, -105}, {0x10110000, 0x10110000, -105},
    {0x10280000, 0x10280000, -105}, {0x10460000, 0x10460000, -105}, {0x10480000, 0x10480000, -105},
    {0x104B0000, 0x104B0000, -105}, {0x100A0000, 0x100A0000, -106}, {0x100B0000, 0x100B0000, -100},
    {0x100C0000, 0x100C0000, -122}, {0x101A0000, 0x101A0000, -122}, {0x100D0000, 0x100D0000, -102},
    {0x10170000, 0x10170000, -102}, {0x10120000, 0x10120000, -118}, {0x102A0000, 0x102A0000, -118},
    {0x10430000, 0x10430000, -118}, {0x104A0000, 0x104A0000, -118}, {0x10160000, 0x10160000, -112},
    {0x10180000, 0x10180000, -112}, {0x10190000, 0x10190000, -115}, {0x101B0000, 0x101B0000, -115},
    {0x10490000, 0x10490000, -115}, {0x10220000, 0x10220000, -109}, {0x10230000, 0x10230000, -108},
    {0x10370000, 0x10370000, -123}, {0x10390000, 0x103A0000, -123}, {0x3F040000, 0x3F040000, -121},
    {0x10070000, 0x10080000, kDerived}, {0x100E0000, 0x100F0000, kDerived}, {0x10130000, 0x10150000, kDerived},
    {0x101C0000, 0x101D0000, kDerived}, {0x10200000, 0x10210000, kDerived}, {0x10240000, 0x10270000, kDerived},
    {0x10290000, 0x10290000, kDerived}, {0x10380000, 0x10380000, kDerived}, {0x103C0000, 0x10420000, kDerived},
    {0x10440000, 0x10450000, kDerived}, {0x10470000, 0x10470000, kDerived}, {0x104D0000, 0x10550000, kDerived},
    {0x3F000000, 0x3F030000, kDerived}, {0x3F050000, 0x3F0E0000, kDerived}, {0x3F100000, 0x3F130000, kDerived},
};

template <typename E>
[[noreturn]] void raise(const std::string& message) {
  throw E(message);
}


}  // namespace

int32_t mapDriverError(int32_t result) {
  if (result == 0) return 0;
  const uint32_t value = uint32_t(result);
  // Plain codes have an empty low half; 0x10040001 is unknown although 0x10040000 is in the table.
  if ((value & 0xFFFF) != 0) return kUnknownDriverError;
  for (const Row& row : kRows) {
    if (value < row.first || value > row.last || (value - row.first) % kStep != 0) continue;
    if (row.code != kDerived) return row.code;
    // The derived code is the negative of bits 16 to 23 in place: 0x10070000 gives 0x00070000, so
    // -458752. The top byte is lost, so 0x3F070000 gives the same. For 0x3F000000 the bits are
    // zero, which would read as success, so a fixed negative value (-251658240) is returned.
    const uint32_t bits = value & 0x00FF0000u;
    return bits == 0 ? int32_t(0xF1000000u) : -int32_t(bits);
  }
  return kUnknownDriverError;
}

// For -104 the text is "Code: [-104] - Error description: ErrCode: -104". The longest int needs 21
// bytes with its terminator, so 32 are enough.
std::string describeCode(int32_t code) {
  char text[32];
  std::snprintf(text, sizeof text, "ErrCode: %d", code);
  return "Code: [" + std::to_string(code) + "] - Error description: " + text;
}

void throwForCode(int32_t code) {
  if (code == 0) return;
  const std::string message = describeCode(code);
  // Each case ends in a throw, so none falls through to the next. The codes from -100 to -123 have
  // their own exception types.
  switch (code) {
    case -100: raise<NotInitializedException>(message);
    case -101: raise<InvalidStateException>(message);
    case -102: raise<NotOpenedException>(message);
    case -103: raise<NoImageDataAvailableException>(message);
    case -104: raise<NotFoundException>(message);
    case -105: raise<InvalidParameterException>(message);
    case -106: raise<NotAvailableException>(message);
    case -107: raise<FunctionNotAvailableException>(message);
    case -108: raise<TimeoutException>(message);
    case -109: raise<AbortedException>(message);
    case -110: raise<FileOperationFailureException>(message);
    case -111: raise<FileOperationFatalErrorException>(message);
    case -112: raise<NoAccessException>(message);
    case -113: raise<WrongBufferSizeException>(message);
    case -114: raise<InvalidBufferException>(message);
    case -115: raise<ResourceInUseException>(message);
    case -116: raise<NotImplementedException>(message);
    case -117: raise<InvalidHandleException>(message);
    case -118: raise<IOErrorException>(message);
    case -119: raise<ParsingErrorException>(message);
    case -120: raise<InvalidValueException>(message);
    case -121: raise<ResourceExhaustedException>(message);
    case -122: raise<OutOfMemoryException>(message);
    case -123: raise<BusyException>(message);
    // Derived codes such as -458752 end up here; the exception carries the number because no type
    // stands for it.
    default: throw GenericException(code, message);
  }
}

// Only reports and never turns the code into an exception, which is why close and the stream event
// handler can call it and carry on.
void printDriverError(int32_t result, const char* command, const char* message) {
  if (result == 0) return;
  // Bright red while the line is printed (console attribute 0x0C).
  std::fputs("\x1b[91m", stdout);
  const char* name = nullptr;
  QX_getErrorName(result, &name, 0);
  // The raw driver code is printed in hex, not the mapped one. name stays null when the lookup
  // doesn't set it, hence the substitute text.
  std::printf("ERROR (%08X = '%s') -\n  %s: %s\n", unsigned(result), name != nullptr ? name : "(null)", command,
              message);
  // The colour is reset before the description is looked up, so the early return below can't leave
  // the console red.
  std::fputs("\x1b[0m", stdout);
  const char* text = nullptr;
  if (QX_getErrorDescription(result, command, &text, 0) != 0) return;
  if (text != nullptr && *text != 0) std::printf("%s%s", text, "\n");
  else std::printf("\n");
}

// Zero passes without output, so a driver call can be wrapped directly. Otherwise the console
// shows the raw code and the exception the mapped one: 0x10040000 is printed as 10040000 and
// thrown as NotFoundException with -104 in its text.
void reportAndThrow(int32_t result, const char* command, const char* message) {
  if (result == 0) return;
  printDriverError(result, command, message);
  throwForCode(mapDriverError(result));
}

}  // namespace NXI
