// Consumers of a disk: reference-counted objects that attach to what lies
// below them (a file to its file system) and keep a list of what attached
// to them.
#pragma once

#include "cpl/blockalloc.h"
#include "kclosure.h"
#include "klock.h"
#include "kvector.h"

#include <cstdint>

namespace QXC {

class DiskConsumer {
 public:
  DiskConsumer() = default;
  virtual ~DiskConsumer();
  DiskConsumer(const DiskConsumer&) = delete;
  DiskConsumer& operator=(const DiskConsumer&) = delete;

  // Appends consumer to the list; true.
  virtual bool addConsumer(DiskConsumer* consumer);
  // Removes the first entry that holds consumer (null matches nothing).
  virtual void removeConsumer(DiskConsumer* consumer);

  void addReference() { __atomic_add_fetch(&references, 1, __ATOMIC_ACQ_REL); }
  // The last reference runs the release closure, or deletes the object.
  void release();
  int32_t consumerCount();

  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* consumer) { _freeBlock(consumer); }

  volatile int32_t references = 1;
  _Delegate<void(DiskConsumer*)> releaseClosure;
  _Vector<DiskConsumer*> consumers;
  // Attaching and detaching may meet from several tasks.
  SpinLock consumersLock;
};

// A consumer attached to one object of FS below it, which it references
// while attached.
template <typename FS>
class _DiskConsumer : public DiskConsumer {
 public:
  ~_DiskConsumer() override { detach(); }

  // Keeps a reference to fs and enters this consumer in its list; false
  // when fs refuses it.
  bool attach(FS* fs) {
    fs->addReference();
    fileSystem = fs;
    return fs->addConsumer(this);
  }
  void detach() {
    if (fileSystem == nullptr) return;
    fileSystem->removeConsumer(this);
    fileSystem->release();
    fileSystem = nullptr;
  }

  FS* fileSystem = nullptr;
};

}  // namespace QXC
