// A shared-memory handle as the frame sees it: its block's addresses and size,
// and the lookup of such a handle. The shared-memory service (dataservices)
// makes the objects; the debug monitor reads the blocks of its channel.
#pragma once

#include "kernel/handle.h"
#include "kernel/krnlobject.h"

#include <cstdint>

namespace QXC {

class KrnlSharedMem : public KrnlHandle {
 public:
  static constexpr int32_t kType = kTypeSharedMem;
  using KrnlHandle::KrnlHandle;
  virtual uint64_t getAppAddress() const = 0;
  virtual uint64_t getSysAddress() const = 0;
  virtual uint32_t getSize() const = 0;

  // The pipe kind + 1 (high half) and item size (low half) the driver first
  // took this block's pipe with; 0 until then. A header the application
  // rewrites later no longer matches it.
  uint64_t pipeShape = 0;
};

// The handle object of a handle of the caller's process, held for the
// caller, or null (reported unless the handle is 0).
_Held<KrnlSharedMem> _sharedMemOf(int32_t handle);

}  // namespace QXC
