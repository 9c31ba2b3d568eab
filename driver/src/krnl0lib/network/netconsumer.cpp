// The consumer base: the list of consumers attached above, counted release
// with the share-master hook, and the share master's create-or-share.
#include "krnl0lib/network/netconsumer.h"

#include "cpl/errorreport.h"
#include "kalloc.h"
#include "kernel/task.h"

#include <new>

namespace QXC {

// Null means nothing is held, because no task is running or the request failed; callers go on
// regardless and release only a non-null result.
TaskMutex* _requestIfTask(TaskMutex& mutex) {
  return Task::current() != nullptr && mutex.request(0) == 0 ? &mutex : nullptr;
}

NetConsumer::~NetConsumer() { consumers.clear(); }

int NetConsumer::getDispatcher(Type, _NetRef* out) {
  *out = _NetRef(this);
  return 0;
}

int NetConsumer::addConsumer(NetConsumer* consumer) {
  _ListGuard guard(listMutex);
  consumers.append(consumer);
  return 0;
}

void NetConsumer::removeConsumer(NetConsumer* consumer) {
  _ListGuard guard(listMutex);
  for (auto it = consumers.begin(); it != consumers.end(); ++it) {
    if (*it == consumer) {
      consumers.erase(it);
      return;
    }
  }
}

SharedNetConsumer::~SharedNetConsumer() = default;

// A hook means a share master holds one reference itself, so the last outside user is gone at one,
// not zero. With one user the count is 2; its release leaves 1 and calls the hook, which unhooks
// the child and drops it to 0, and that deletes it.
void SharedNetConsumer::releaseRef() {
  const int32_t left = __atomic_sub_fetch(&refCount, 1, __ATOMIC_SEQ_CST);
  const bool hooked = !releaseHook.isDefault();
  if (left == 0 && !hooked) {
    delete this;
  } else if (left == 1 && hooked) {
    releaseHook(this);
  }
}

NetShareMaster* NetShareMaster::create() {
  void* block = _allocBlock(sizeof(NetShareMaster));
  return new (block) NetShareMaster();
}

void NetShareMaster::release() {
  if (__atomic_sub_fetch(&refCount, 1, __ATOMIC_SEQ_CST) != 0) return;
  // Unhooked first, since users may still hold the child and their later releases must not call
  // into a freed record.
  if (SharedNetConsumer* c = static_cast<SharedNetConsumer*>(child_.get())) c->releaseHook = _Delegate<void(SharedNetConsumer*)>();
  child_.reset();
  this->~NetShareMaster();
  _freeBlock(this);
}

// Shares the child if there is one, else has creator make it. An exclusive child is refused only
// to callers that bring a creator; out is written on success alone.
int NetShareMaster::getOrCreate(_NetRef* out, const Creator& creator) {
  const bool hasCreator = !creator.isDefault();
  TaskMutex* held = _requestIfTask(mutex);
  int result = 0;
  if (!child_) {
    SharedNetConsumer* created = nullptr;
    if (!hasCreator) {
      result = QXERROR_NOT_CREATED;
    } else if ((result = creator(&created)) == 0 && created != nullptr) {
      child_ = _NetRef(created);
      created->releaseHook = _Delegate<void(SharedNetConsumer*)>(this, &NetShareMaster::_onChildReleased);
      exclusive = 0;
    } else if (result == 0) {
      result = QXERROR_NOT_CREATED;
    }
  } else if (exclusive && hasCreator) {
    result = QXERROR_ALREADY_IN_USE;
  }
  if (result == 0) *out = child_;
  if (held) held->release();
  return result;
}

void NetShareMaster::_onChildReleased(SharedNetConsumer* child) {
  // Dropping the child can drop the parent that holds this record (the last
  // VLAN of a stack takes its dispatchers with it): the record stays until
  // its mutex is let go.
  addRef();
  TaskMutex* held = _requestIfTask(mutex);
  // Checked again under the mutex: getOrCreate may have handed the child out since the count fell
  // to one.
  if (child_.get() == child && __atomic_load_n(&child->refCount, __ATOMIC_SEQ_CST) == 1) {
    // With the hook still set, a count of zero would match neither branch of releaseRef and the
    // child would not be deleted.
    child->releaseHook = _Delegate<void(SharedNetConsumer*)>();
    child_.reset();
  }
  if (held) held->release();
  release();
}

}  // namespace QXC
