// Message sinks: where the log records go.
//
// Exactly one sink is current at a time. A writer reserves an entry, fills the
// record in place and commits it; every call comes under the log's ring lock,
// so the producer side of one sink never runs concurrently.
//
// Every sink that buffers keeps its entries in a message ring: a 20-byte header
// and a data area of u32-length-framed entries. The tracer's ring has the same
// layout and is shared with the user-mode tracer, which consumes from the
// other end.
#pragma once

#include "hw/logsink.h"
#include "nt/types.h"

#include <cstddef>
#include <cstdint>

namespace QXC {

// --- message ring --------------------------------------------------------------

// Lays out an empty ring over a block of size bytes.
MsgRing* _ringInit(void* block, int32_t size);
// Hands out room for an entry of length bytes, or null when it does not fit.
// The write offset moves now; the entry becomes visible at _ringCommit.
uint8_t* _ringReserve(MsgRing* ring, int32_t length);
void _ringCommit(MsgRing* ring, int32_t length);
// Drops the oldest entry; when out is given it receives the entry's bytes.
// False when the ring holds nothing.
bool _ringConsume(MsgRing* ring, int32_t* length, uint8_t** bytes);
// True when an entry of length bytes fits into the ring once it is empty.
bool _fitsEmptyRing(const MsgRing* ring, int32_t length);
// Consumes every entry that was committed when it was called.
void _ringClear(MsgRing* ring);

// --- sinks ---------------------------------------------------------------------

// Keeps every record from driver start until activation.
class VectorMsgSink final : public MsgSink {
 public:
  static constexpr int32_t kRingSize = 65536;

  struct Entry {
    int32_t length;
    uint8_t* block;
    uint8_t owned;
  };

  VectorMsgSink();
  ~VectorMsgSink() override;

  int32_t kind() override { return kSinkStartup; }
  uint8_t* reserve(int32_t length) override;
  void commit() override;
  void take(MsgRecord* out) override;
  void retire() override;
  void clear() override;
  MsgRing* ring() override { return ring_; }

  int32_t count() const { return count_; }

 private:
  bool _append(int32_t length, uint8_t* block);
  void _copyIntoRing(const uint8_t* bytes, int32_t length);

  MsgRing* ring_;
  Entry* entries_;
  int32_t count_;
  int32_t allocated_;
  uint8_t* pending_;
  int32_t pendingLength_;
  int32_t cursor_;
};

// A ring in driver memory that overwrites its oldest records.
class RingMsgSink final : public MsgSink {
 public:
  static constexpr int32_t kDefaultSize = 0x100000;
  // Room for the ring header and the largest record a writer produces.
  static constexpr int32_t kMinimumSize = 0x4000;

  // size: the whole ring in bytes ("MessageRingSize"); a size below the
  // minimum is raised to it.
  explicit RingMsgSink(int32_t size);
  ~RingMsgSink() override;

  int32_t kind() override { return kSinkKernelRing; }
  uint8_t* reserve(int32_t length) override;
  void commit() override;
  void take(MsgRecord* out) override;
  void retire() override {}
  void clear() override;
  MsgRing* ring() override { return ring_; }

 private:
  MsgRing* ring_;
  int32_t pendingLength_;
};

// Writes into the message ring shared with the user-mode tracer; loses
// records when that ring is full. The ring belongs to the tracer.
class TracerMsgSink final : public MsgSink {
 public:
  // blockSize: the size of the tracer's block; the ring's capacity is taken
  // no larger than the block allows.
  TracerMsgSink(MsgRing* ring, int32_t blockSize);

  int32_t kind() override { return kSinkTracer; }
  uint8_t* reserve(int32_t length) override;
  void commit() override;
  void take(MsgRecord* out) override;
  void retire() override {}
  void clear() override;
  MsgRing* ring() override { return ring_; }

 private:
  // False when the tracer left offsets that do not lie inside the ring.
  bool _sane() const;

  MsgRing* ring_;
  int32_t capacity_;
  int32_t pendingLength_;
};

// Destination of the socket sink: the first u16 goes to the socket call as
// it stands.
#pragma pack(push, 1)
struct SinkSocketAddress {
  uint16_t family;
  uint16_t port;
  uint32_t address;
};
#pragma pack(pop)
static_assert(sizeof(SinkSocketAddress) == 8);

enum : uint32_t {
  kSocketDestinationSet = 0x1,
  kSocketSocketSet = 0x2,
  kSocketAdapterSet = 0x4,
  kSocketComplete = 0x7,
};

struct SinkSocketConfig {
  uint32_t adapter;
  uint32_t socket;
  uint32_t configured;
  SinkSocketAddress destination;
};

// Sends every record as one UDP datagram through the driver's network stack.
class SocketMsgSink final : public MsgSink {
 public:
  static constexpr int32_t kBufferSize = 4096;
  static constexpr int32_t kLargestRecord = kBufferSize - kMsgRingHeader;

  // Sends what is still in previous (oldest first) before the sink starts,
  // when the configuration is complete.
  SocketMsgSink(SinkSocketConfig* config, MsgRing* previous);
  ~SocketMsgSink() override;

  int32_t kind() override { return kSinkSocket; }
  uint8_t* reserve(int32_t length) override;
  void commit() override;
  void take(MsgRecord* out) override;
  void retire() override {}
  void clear() override {}
  MsgRing* ring() override { return ring_; }

  int32_t lastSendResult() const { return lastSendResult_; }
  int32_t sent() const { return sent_; }

 private:
  void _send(const uint8_t* record, int32_t length);

  MsgRing* ring_;
  int32_t pendingLength_;
  int32_t lastSendResult_;
  int32_t sent_;
  SinkSocketConfig* config_;
};

}  // namespace QXC
