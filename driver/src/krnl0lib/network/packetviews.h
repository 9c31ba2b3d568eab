// A network handle's views of packet memory in its application: each frame
// block of the adapter's packet memory mapped once into the process that
// holds the handle, so that frames reach the application without a copy.
// The views hold frame blocks only (see packetmemory.h); each pins its block
// until it is unmapped, so no view ever outlives the memory it shows.
#pragma once

#include "klock.h"
#include "kvector.h"

#include <cstdint>

struct MDL;
struct EPROCESS;

namespace QXC {

class PacketViews {
 public:
  PacketViews() = default;
  ~PacketViews() { unmapAll(); }
  PacketViews(const PacketViews&) = delete;
  PacketViews& operator=(const PacketViews&) = delete;

  // Maps every frame block of owner's packet memory that is not mapped yet
  // into the current process; 0 or the first mapping's error. Called from the
  // application's own thread, whose process the views then belong to.
  int32_t mapFor(const void* owner);
  // The application address of a kernel frame address; 0 when its block is
  // not mapped.
  uint64_t toApplication(const uint8_t* frame);
  // Removes every view from the process it was made in.
  void unmapAll();
  int32_t count();

 private:
  struct View {
    uint8_t* block;
    uint64_t bytes;
    uint64_t application;
    MDL* mdl;
    EPROCESS* process;
  };
  bool _has(const uint8_t* block);

  _Vector<View> views_;
  SpinLock lock_;
  // What the last complete mapping saw: until a block comes or goes, another
  // call has nothing to map and allocates nothing.
  const void* mappedOwner_ = nullptr;
  uint32_t mappedGeneration_ = 0;
};

}  // namespace QXC
