// The parameter kinds of forwarded calls and the one forwarding body per
// list of kinds: each kind turns its parameter into one argument descriptor
// (a value, or a block of the calling task's connection holding a copy),
// the body sends them in parameter order and the blocks copy back (in/out
// kinds only) and are freed when it returns. A call whose block cannot be
// had is not sent and answers 0.
#pragma once

#include "w32/core/w32forward.h"

#include <cstdint>
#include <tuple>

namespace QXC::W32::Kind {

// A 32-bit integer (also 16-bit values: they travel as 4 bytes).
struct U32 {
  using Param = uint32_t;
  struct Held {
    explicit Held(Param v) : value(v) {}
    bool valid() const { return true; }
    RpcArg arg() const { return _rpcValue4(value); }
    Param value;
  };
};
struct U16 {
  using Param = uint16_t;
  using Held = U32::Held;
};
struct U64 {
  using Param = uint64_t;
  struct Held {
    explicit Held(Param v) : value(v) {}
    bool valid() const { return true; }
    RpcArg arg() const { return _rpcValue8(value); }
    Param value;
  };
};
// A handle of the application process: passes unchanged.
struct Handle {
  using Param = uint64_t;
  struct Held {
    explicit Held(Param v) : value(v) {}
    bool valid() const { return true; }
    RpcArg arg() const { return _rpcPointer(value); }
    Param value;
  };
};
// Sent as 0 whatever the caller passed.
struct Null {
  using Param = uint64_t;
  struct Held {
    explicit Held(Param) {}
    bool valid() const { return true; }
    RpcArg arg() const { return _rpcPointer(0); }
  };
};
// A constant of the body whatever the caller passed.
template <uint32_t Value>
struct Fixed {
  using Param = uint32_t;
  struct Held {
    explicit Held(Param) {}
    bool valid() const { return true; }
    RpcArg arg() const { return _rpcValue4(Value); }
  };
};
// A buffer the export built itself (its size comes from another
// parameter); null or a buffer without a block goes as 0.
struct Ptr {
  using Param = const RpcBuffer*;
  struct Held {
    explicit Held(Param b) : buffer(b) {}
    bool valid() const { return buffer == nullptr || buffer->valid(); }
    RpcArg arg() const { return buffer != nullptr ? _rpcBuffer(*buffer) : _rpcPointer(0); }
    Param buffer;
  };
};
// A string with its terminator, in only; null goes as 0.
struct InStr {
  using Param = const char*;
  struct Held {
    explicit Held(Param text) : buffer(text) {}
    bool valid() const { return buffer.valid(); }
    RpcArg arg() const { return _rpcBuffer(buffer); }
    RpcBuffer buffer;
  };
};
struct InWStr {
  using Param = const char16_t*;
  struct Held {
    explicit Held(Param text) : buffer(text) {}
    bool valid() const { return buffer.valid(); }
    RpcArg arg() const { return _rpcBuffer(buffer); }
    RpcBuffer buffer;
  };
};
// Bytes bytes copied in; InOut also copied back after the call.
template <int32_t Bytes>
struct In {
  using Param = const void*;
  struct Held {
    explicit Held(Param p) : buffer(const_cast<void*>(p), Bytes, RpcBuffer::kIn) {}
    bool valid() const { return buffer.valid(); }
    RpcArg arg() const { return _rpcBuffer(buffer); }
    RpcBuffer buffer;
  };
};
template <int32_t Bytes>
struct InOut {
  using Param = void*;
  struct Held {
    explicit Held(Param p) : buffer(p, Bytes, RpcBuffer::kInOut) {}
    bool valid() const { return buffer.valid(); }
    RpcArg arg() const { return _rpcBuffer(buffer); }
    RpcBuffer buffer;
  };
};

}  // namespace QXC::W32::Kind

namespace QXC::W32 {

template <typename... Kinds>
struct _RpcForwardKinds {
  static constexpr int kParameters = int(sizeof...(Kinds));
  static_assert(kParameters <= 13, "a call carries at most 13 descriptors");

  // The application's 64-bit result, 0 when the call was not made.
  static uint64_t call(const char* dll, const char* name, typename Kinds::Param... params) {
    std::tuple<typename Kinds::Held...> held(params...);
    return std::apply(
        [&](auto&... h) -> uint64_t {
          if (!(true && ... && h.valid())) return 0;
          return _forward(dll, name, {h.arg()...});
        },
        held);
  }
};

}  // namespace QXC::W32
