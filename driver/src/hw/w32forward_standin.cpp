// Stand-in for the Win32 forwarding entry that the Win32 thunk jumps to.
// Until the Win32 emulation forwards calls, it only records what a thunk
// handed over, so that the thunk's register contract can be checked.
#include "hw/w32forward_standin.h"

namespace QXC::W32 {

ForwardedCall _lastForwardedCall{};

}  // namespace QXC::W32

extern "C" uint64_t QX_MSABI _w32ForwardEntry(uint64_t rcx, uint64_t rdx, uint64_t r8, uint64_t value) {
  QXC::W32::_lastForwardedCall = {rcx, rdx, r8, value, QXC::W32::_lastForwardedCall.count + 1};
  return value;
}
