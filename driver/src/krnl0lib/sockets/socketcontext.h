// The handler slot of a socket handle: the event code and the handle as call
// context, and the closure that fires the slot from the socket's tasks.
#pragma once

#include "kclosure.h"
#include "kernel/krnlobject.h"

#include <cstdint>

namespace QXC {

class _SocketEventContext : public OwnedCallContext {
 public:
  _SocketEventContext(int32_t code, KrnlObject* owner) : OwnedCallContext(code, owner) {}
  // Two 32-bit words: the event code and the socket's handle.
  void* getContext(void* out) override;
  // What the socket hooks run: signals the installed object, nothing while
  // none is installed.
  _Delegate<void()> firing() {
    return _Delegate<void()>([this] { SignalSlot::signal(this); });
  }
};

class IpSocketContext : public _SocketEventContext {
 public:
  using _SocketEventContext::_SocketEventContext;
};

class SocketContext : public _SocketEventContext {
 public:
  using _SocketEventContext::_SocketEventContext;
};

}  // namespace QXC
