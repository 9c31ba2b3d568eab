// The sockets exports that need nothing of the application: byte order and
// the IPv4 text parsers.
#include "w32/netmisc/apiws2.h"

#include "cpl/blockalloc.h"
#include "cpl/errorreport.h"
#include "cpl/string.h"
#include "cpl/vsnscanner.h"
#include "qxerror.h"
#include "w32/netmisc/ws2wire.h"

#include <cstring>

namespace QXC::W32 {

namespace {
constexpr const char* kSource = "w32\\netmisc\\ws2natives";
}  // namespace

uint32_t ApiWs2::htonl(uint32_t value) { return __builtin_bswap32(value); }

uint32_t ApiWs2::htons(uint32_t value) { return __builtin_bswap16(uint16_t(value)); }

int32_t ApiWs2::inet_pton(int32_t family, const char* text, void* address) {
  if (family != kWs2AfInet) {
    _reportError(QXERROR_INTERNAL, "inet_pton not implemented for IPv6", kSource, __LINE__);
    return 0;
  }
  int32_t parts[4] = {};
  if (_sscanf(text != nullptr ? text : "", "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]) < 4) return 0;
  // Each number keeps its low byte: no range check, as the callers expect.
  const uint8_t bytes[4] = {uint8_t(parts[0]), uint8_t(parts[1]), uint8_t(parts[2]), uint8_t(parts[3])};
  std::memcpy(address, bytes, sizeof bytes);
  return 1;
}

int32_t ApiWs2::InetPtonW(int32_t family, const char16_t* text, void* address) {
  int32_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  char* narrow = static_cast<char*>(_allocBlock(size_t(n) + 1));
  if (n > 0) _utf16ToUtf8Counted(narrow, text, n, n);
  narrow[n] = 0;
  const int32_t result = inet_pton(family, narrow, address);
  _freeBlock(narrow);
  return result;
}

}  // namespace QXC::W32
