// Which buffer a GVSP packet of a given block goes to. The single pool keeps
// one block in progress for a stream that arrives on one link; the
// aggregation pool keeps two for a stream that arrives over several
// aggregated links at once.
#pragma once

#include "kernel/tasksync.h"
#include "kptr.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

class GevBuffer;
class GevStream;

class GevStreamBufferPool {
 public:
  virtual ~GevStreamBufferPool() = default;
  // Takes a buffer being filled out of the pool (flush); null when none.
  // result (when given) is 0, or the time-out code when filling went on past
  // the wait's limit.
  virtual GevBuffer* take(bool wait, int32_t* result = nullptr) = 0;
  virtual GevBuffer* getBlockBuffer(uint64_t blockId, int32_t linkIndex) = 0;
  // The packet's handling is finished.
  virtual void release(GevBuffer* buffer, int32_t linkIndex) = 0;
  // The buffer leaves the pool (its block is complete).
  virtual void complete(GevBuffer* buffer, int32_t linkIndex) = 0;
  virtual int32_t getActiveCount() = 0;
};

class GevStreamSingleBufferPool : public GevStreamBufferPool {
 public:
  GevStreamSingleBufferPool(GevStream* stream, const uint8_t* parcelId) : stream(stream), parcelId(parcelId) {}
  GevBuffer* take(bool wait, int32_t* result = nullptr) override;
  GevBuffer* getBlockBuffer(uint64_t blockId, int32_t linkIndex) override;
  void release(GevBuffer* buffer, int32_t linkIndex) override;
  void complete(GevBuffer* buffer, int32_t linkIndex) override;
  int32_t getActiveCount() override { return current != nullptr ? 1 : 0; }

  GevStream* stream;
  const uint8_t* parcelId;
  GevBuffer* volatile current = nullptr;
  volatile uint8_t flushing = 0;
  volatile uint8_t packetSeen = 0;
};

class GevStreamAggregationBufferPool : public GevStreamBufferPool {
 public:
  struct Slot {
    GevBuffer* buffer = nullptr;
    int32_t attachedLinks = 0;
    uint8_t closing = 0;
  };
  // Where one link's packets go while they belong to the same block.
  class GevLinkSlotRef : public SmartObj {
   public:
    TaskMutex mutex;
    Slot* slot = nullptr;
    int32_t users = 0;
    uint8_t stale = 0;
  };

  GevStreamAggregationBufferPool(GevStream* stream, int32_t links);
  GevBuffer* take(bool wait, int32_t* result = nullptr) override;
  GevBuffer* getBlockBuffer(uint64_t blockId, int32_t linkIndex) override;
  void release(GevBuffer* buffer, int32_t linkIndex) override;
  void complete(GevBuffer* buffer, int32_t linkIndex) override;
  int32_t getActiveCount() override;

  GevStream* stream;
  TaskMutex mutex;
  Slot slots[2];
  _Vector<_Ptr<GevLinkSlotRef>> links;

 private:
  GevLinkSlotRef* _ref(int32_t linkIndex);
  // Under the pool mutex and r's.
  static void _detach(GevLinkSlotRef* r);
  static void _attach(GevLinkSlotRef* r, Slot* s);
};

// The code a block that leaves unfinished is reported with: its first
// failure, else whether all its packets were stored, else how many were.
int32_t droppedBlockCode(GevBuffer* buffer);

}  // namespace QXC
