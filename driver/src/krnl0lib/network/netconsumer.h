// The network consumer model: every layer of the stack is a consumer attached
// above exactly one lower consumer, with the list of those attached above it.
// Received frames travel up through receive, outgoing ones down through send.
#pragma once

#include "cpl/errorreport.h"
#include "kclosure.h"
#include "klist.h"
#include "klock.h"
#include "kernel/tasksync.h"
#include "qxerror.h"

#include <cstdint>

namespace QXC {

class NetworkAdapter;
class MacConsumer;
class Ip;
class Packet;
class SharedNetConsumer;

// Takes mutex when the caller is a task (the mutex's owners are tasks);
// null when it was not taken.
TaskMutex* _requestIfTask(TaskMutex& mutex);

// A share master holding no child: there is nothing to create it with.

class NetConsumer {
 public:
  enum Type : uint32_t {
    kAdapter = 0,
    kMacConsumer = 1,
    kEtherTypeDispatcher = 2,
    kArp = 3,
    kVlanDispatcher = 4,
    kVlanConsumer = 5,
    kProtocolConsumer = 6,
    kIpv4 = 7,
    kIpv6 = 8,
    kSocket = 9,
    kNetAccess = 10,
    kNdp = 11,
  };

  NetConsumer() : consumers(false) {}
  NetConsumer(const NetConsumer&) = delete;
  NetConsumer& operator=(const NetConsumer&) = delete;

  // Slot order shared by every consumer class; subclasses append after linkChanged.
  virtual ~NetConsumer();
  virtual Type getType() = 0;
  virtual _SharedLock* getLock() { return nullptr; }
  virtual int getVlanLevel() { return 0; }
  virtual int getDispatcher(Type type, class _NetRef* out);
  virtual int addConsumer(NetConsumer* consumer);
  virtual void removeConsumer(NetConsumer* consumer);
  virtual NetworkAdapter* getAdapter() { return nullptr; }
  virtual MacConsumer* getMacConsumer() { return nullptr; }
  virtual Ip* getIp() { return nullptr; }
  virtual void send(Packet*) {}
  virtual void receive(Packet*) {}
  virtual void linkChanged() {}

  // Taking and dropping a counted reference: the adapter counts in its Device
  // part, the other consumers in SharedNetConsumer.
  virtual void _retain() = 0;
  virtual void _unretain() = 0;

  // Consumers attached above, in attach order; changed under listMutex.
  _List<NetConsumer*> consumers;
  TaskMutex listMutex;

 protected:
  // Holds listMutex where there is a task to own it; a Windows thread that
  // tears a stack down after its tasks are gone changes the list directly.
  class _ListGuard {
   public:
    explicit _ListGuard(TaskMutex& mutex) : mutex_(mutex), held_(_requestIfTask(mutex) != nullptr) {}
    ~_ListGuard() {
      if (held_) mutex_.release();
    }
    _ListGuard(const _ListGuard&) = delete;
    _ListGuard& operator=(const _ListGuard&) = delete;

   private:
    TaskMutex& mutex_;
    bool held_;
  };
};

// A counted consumer: a new one starts at 0, every _NetRef holding it counts
// one. The release hook is set when a share master created the consumer.
class SharedNetConsumer : public NetConsumer {
 public:
  SharedNetConsumer() = default;
  ~SharedNetConsumer() override;
  void _retain() override { addRef(); }
  void _unretain() override { releaseRef(); }

  void addRef() { __atomic_add_fetch(&refCount, 1, __ATOMIC_SEQ_CST); }
  // At 0 without a hook the consumer is deleted; at 1 with a hook the one
  // remaining reference is its share master's, which the hook gives up.
  void releaseRef();

  volatile int32_t refCount = 0;
  _Delegate<void(SharedNetConsumer*)> releaseHook;
};

// The counted reference to a consumer (_Ptr<_Shared<T>> of the system).
class _NetRef {
 public:
  _NetRef() = default;
  explicit _NetRef(NetConsumer* c) : p_(c) {
    if (p_) p_->_retain();
  }
  _NetRef(const _NetRef& o) : _NetRef(o.p_) {}
  _NetRef& operator=(const _NetRef& o) {
    if (o.p_ != p_) {
      NetConsumer* old = p_;
      p_ = o.p_;
      if (p_) p_->_retain();
      if (old) old->_unretain();
    }
    return *this;
  }
  ~_NetRef() { reset(); }
  void reset() {
    NetConsumer* old = p_;
    p_ = nullptr;
    if (old) old->_unretain();
  }
  NetConsumer* get() const { return p_; }
  NetConsumer* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  NetConsumer* p_ = nullptr;
};

// The holder through which a parent creates a child consumer on first use and
// shares it afterwards. The parent holds one reference to the record.
class NetShareMaster {
 public:
  using Creator = _Delegate<int(SharedNetConsumer**)>;

  // A record with one reference (the parent's).
  static NetShareMaster* create();
  void addRef() { __atomic_add_fetch(&refCount, 1, __ATOMIC_SEQ_CST); }
  // The last reference frees the record and releases its child.
  void release();

  // Under the record's mutex: the existing child, or a new one from creator.
  int getOrCreate(_NetRef* out, const Creator& creator);
  // The child, when one exists (no reference taken).
  NetConsumer* child() const { return child_.get(); }

  volatile int32_t refCount = 1;
  TaskMutex mutex;
  _NetRef child_;
  uint8_t exclusive = 0;

 private:
  NetShareMaster() = default;
  ~NetShareMaster() = default;
  // The child's release hook: the last outside reference went.
  void _onChildReleased(SharedNetConsumer* child);
};

// A consumer with its counted lower consumer. Forwards the questions about the
// stack (lock, VLAN level, adapter, MAC consumer, IP) and send downwards.
template <typename Lower>
class _NetConsumer : public SharedNetConsumer {
 public:
  ~_NetConsumer() override { _detachFromLower(); }

  _SharedLock* getLock() override { return lower_ ? lower_->getLock() : nullptr; }
  int getVlanLevel() override { return lower_ ? lower_->getVlanLevel() : 0; }
  NetworkAdapter* getAdapter() override { return lower_ ? lower_->getAdapter() : nullptr; }
  MacConsumer* getMacConsumer() override { return lower_ ? lower_->getMacConsumer() : nullptr; }
  Ip* getIp() override { return lower_ ? lower_->getIp() : nullptr; }
  void send(Packet* packet) override {
    if (lower_) lower_->send(packet);
  }

  // Attaches this new consumer to the dispatcher that parent names for its type.
  int attach(NetConsumer* parent) {
    _NetRef dispatcher;
    int result = parent->getDispatcher(getType(), &dispatcher);
    if (result != 0) return _reportError(result, "Failed to get dispatcher", "src/krnl0lib/network/netconsumer", __LINE__);
    lower_ = dispatcher;
    result = lower_->addConsumer(this);
    if (result != 0) lower_.reset();
    return result;
  }

  NetConsumer* lowerConsumer() const { return lower_.get(); }

 protected:
  // Teardown order: leave the lower's list and drop the reference; the
  // subclass's share masters and the list parts go with their destructors.
  void _detachFromLower() {
    if (lower_) lower_->removeConsumer(this);
    lower_.reset();
  }

  _NetRef lower_;
};

}  // namespace QXC
