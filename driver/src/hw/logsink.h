// The message ring's layout and the sink interface the system log writes
// into (hw/debuglog.h). The sinks themselves, and the ring's operations, are
// the debug service's (krnl0lib/frame/msgsink.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace QXC {

// --- message ring --------------------------------------------------------------

#pragma pack(push, 1)
struct MsgRing {
  // Bytes of committed, unconsumed entries including their length words;
  // changed only by locked add, subtract and exchange on both sides.
  volatile int32_t used;
  int32_t readOffset;   // consumer side
  int32_t writeOffset;  // producer side
  int32_t capacity;     // block size - 20
  uint32_t reserved;    // 0 when the driver creates the ring
  uint8_t data[1];
};
#pragma pack(pop)
static_assert(offsetof(MsgRing, used) == 0);
static_assert(offsetof(MsgRing, readOffset) == 4);
static_assert(offsetof(MsgRing, writeOffset) == 8);
static_assert(offsetof(MsgRing, capacity) == 12);
static_assert(offsetof(MsgRing, reserved) == 16);
static_assert(offsetof(MsgRing, data) == 20);

constexpr int32_t kMsgRingHeader = 20;

// --- sinks ---------------------------------------------------------------------

enum : int32_t {
  kSinkStartup = 0,
  kSinkKernelRing = 1,
  kSinkSocket = 2,
  kSinkTracer = 3,
};

struct MsgRecord {
  int32_t length;
  uint8_t* bytes;
};

class MsgSink {
 public:
  virtual ~MsgSink() = default;
  virtual int32_t kind() = 0;
  virtual uint8_t* reserve(int32_t length) = 0;
  virtual void commit() = 0;
  virtual void take(MsgRecord* out) = 0;
  virtual void retire() = 0;
  virtual void clear() = 0;

  // The ring the sink keeps its records in, or null (the socket configuration
  // sends what is left in it, the crash-dump block names it).
  virtual MsgRing* ring() { return nullptr; }

  static void* operator new(size_t size);
  static void operator delete(void* sink);
};

}  // namespace QXC
