// Lock-free stacks and queues built on the 16-byte compare-exchange.
//
// Producers and consumers run at different execution levels on different
// processors and none may wait for another. Every shared word here is a tagged
// pointer {pointer, counter}: each successful change writes the new pointer
// together with counter + 1 in one compare-exchange, so a pointer that was
// removed and put back never compares equal to the value read before it.
//
// Nodes are type-stable: they come from the fixed-block pool of their node type
// (256 KB chunks, one per element type) and circulate between its free list,
// the threads' stocks and the queues, never going back to the chunks while the
// driver runs, so a stale reader may read a node that has been recycled, but
// never unmapped memory. Such reads (a node's link,
// a queue value before the head is swung) are made with atomic word loads and
// are only trusted once the compare-exchange that follows them succeeds.
#pragma once

#include "kalloc.h"
#include "katomic.h"
#include "klockfree_stack.h"
#include "kscopeguard.h"
#include "kthreadcache.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace QXC {

// Copies between a value slot of a node and local storage in 8-byte words with
// relaxed atomics: the slot of a recycled node may be rewritten while a stale
// consumer reads it (that consumer then fails its compare-exchange and drops
// what it read).
template <size_t Bytes>
inline void _atomicCopyWords(void* to, const void* from) {
  static_assert(Bytes % 8 == 0);
  auto* d = static_cast<uint64_t*>(to);
  auto* s = static_cast<const uint64_t*>(from);
  for (size_t i = 0; i < Bytes / 8; ++i) {
    __atomic_store_n(&d[i], __atomic_load_n(&s[i], __ATOMIC_RELAXED), __ATOMIC_RELAXED);
  }
}

// The node of the queues: the tagged link to the next node, then the value.
// A pointer-sized value gives a 32-byte node.
template <typename T>
struct alignas(16) _LockFreeQueueNode {
  static constexpr size_t ValueBytes = (sizeof(T) + 7) & ~size_t(7);
  _TaggedPtr next;
  alignas(8) unsigned char value[ValueBytes];
};

// A few free nodes of one pool per thread, in front of the pool's free list:
// a thread that pops and pushes again reuses its nodes without a locked
// instruction. What a thread keeps beyond kMostNodes goes back to the pool
// half at a time in one exchange, a thread that finds its stock empty takes
// up to half of it from the pool in one exchange, and a thread's stock goes
// back to the pool when the thread ends. Nodes of a pool that was replaced
// (a memory teardown) are dropped, never touched.
template <typename Node, typename Pool>
class _QueueNodeCache {
 public:
  static constexpr uint32_t kMostNodes = 32;

  // Raises as the pool does when it has no node.
  static Node* take() {
    Pool* pool = Pool::pool();
    Stock& s = stock;
    if (_enterThreadCache(s.busy)) {
      void* node = nullptr;
      if (!_holds(s, pool)) _bind(s, pool);
      if (s.first == nullptr) {
        uint32_t taken;
        s.first = _LockFreeStack::popChain(&pool->core.freeList, kMostNodes / 2, &taken);
        s.count = taken;
      }
      if (s.first != nullptr) {
        node = s.first;
        s.first = _loadLink(node);
        --s.count;
      }
      _leaveThreadCache(s.busy);
      if (node != nullptr) return static_cast<Node*>(node);
    }
    return static_cast<Node*>(pool->core._take());
  }

  static void give(Node* node) {
    // No pool: the node's went with a memory teardown.
    Pool* pool = Pool::existing();
    if (pool == nullptr) return;
    Stock& s = stock;
    if (!_enterThreadCache(s.busy)) {
      pool->core.release(node);
      return;
    }
    if (!_holds(s, pool)) _bind(s, pool);
    if (s.count >= kMostNodes) {
      // The older half goes back; the newest stay, warm in this cache.
      void* keep = s.first;
      for (uint32_t i = 1; i < kMostNodes / 2; ++i) keep = _loadLink(keep);
      void* first = _loadLink(keep);
      void* last = first;
      while (_loadLink(last) != nullptr) last = _loadLink(last);
      _storeLink(keep, nullptr);
      _LockFreeStack::pushChain(&pool->core.freeList, first, last);
      s.count = kMostNodes / 2;
    }
    _storeLink(node, s.first);
    s.first = node;
    ++s.count;
    _leaveThreadCache(s.busy);
  }

  // Gives the calling thread's nodes back to the pool.
  static void returnThisThread() {
    Stock& s = stock;
    if (!_enterThreadCache(s.busy)) return;
    _giveBack(s);
    _leaveThreadCache(s.busy);
  }

  // Nodes the calling thread keeps.
  static uint32_t heldByThisThread() {
    Pool* pool = Pool::existing();
    return pool != nullptr && _holds(stock, pool) ? stock.count : 0;
  }

 private:
  struct Stock {
    volatile uint8_t busy;
    uint8_t exitHookArmed;
    uint32_t count;
    void* first;  // linked through the nodes' first word
    Pool* pool;
    uint64_t serial;  // the pool's, when the stock was started
  };
  struct ExitHook {
    ~ExitHook() { returnThisThread(); }
  };

  static bool _holds(const Stock& s, const Pool* pool) { return s.pool == pool && s.serial == pool->serial; }

  // Back to the pool, when it is still the one the nodes came from.
  static void _giveBack(Stock& s) {
    Pool* pool = Pool::existing();
    if (s.first != nullptr && pool != nullptr && _holds(s, pool)) {
      void* last = s.first;
      while (_loadLink(last) != nullptr) last = _loadLink(last);
      _LockFreeStack::pushChain(&pool->core.freeList, s.first, last);
    }
    s.first = nullptr;
    s.count = 0;
  }

  static void _bind(Stock& s, Pool* pool) {
    _giveBack(s);
    if (!s.exitHookArmed) {
      s.exitHookArmed = 1;
      static thread_local ExitHook hook;
      (void)&hook;
    }
    s.pool = pool;
    s.serial = pool->serial;
  }

  static inline thread_local constinit Stock stock{};
};

// Michael-Scott two-pointer FIFO queue with a dummy node, for any number of
// producers and consumers at any execution level.
//
// Values enter by copy and leave by their bytes: push constructs the value in
// local storage and copies its words into the node; pop copies the words out
// before it swings the head and, once the swing succeeded, owns the object in
// those bytes. The value types of the driver (pointers, records, delegates)
// hold no pointers into themselves, which is what makes this move valid.
//
// The number of elements needs no counter of its own: every swing of the
// tail passes one pushed node and every swing of the head one popped node,
// and each swing adds one to the pointer's change counter, so the difference
// of the two counters is the number of elements. Head and tail lie on
// separate cache lines, and a pop reads the tail only when it took the last
// element: producers and consumers do not slow each other down.
template <typename T>
class _LockFreeQueue {
 public:
  using Node = _LockFreeQueueNode<T>;
  using Pool = _AllocationBlock<Node, 0x40000, 0x10>;
  using NodeCache = _QueueNodeCache<Node, Pool>;

  _LockFreeQueue() {
    Node* dummy = _newNode();
    head.pointer = dummy;
    head.counter = 0;
    tail.pointer = dummy;
    tail.counter = 0;
  }
  _LockFreeQueue(const _LockFreeQueue&) = delete;
  _LockFreeQueue& operator=(const _LockFreeQueue&) = delete;

  // Pops (and so destroys) every element, then gives the dummy back.
  virtual ~_LockFreeQueue() {
    while (pop(nullptr)) {
    }
    NodeCache::give(static_cast<Node*>(head.pointer));
  }

  // The copy is made before a node is taken, and a node request that fails
  // (exhausted pool) leaves the queue as it was.
  void push(const T& value) {
    alignas(8) unsigned char local[Node::ValueBytes] = {};
    T* v = new (local) T(value);
    ScopeGuard dropCopy([v] { v->~T(); });
    Node* node = _newNode();
    dropCopy.dismiss();
    _atomicCopyWords<Node::ValueBytes>(node->value, local);
    _link(node);
  }

  // False when the queue is empty. With out null the value is destroyed.
  bool pop(T* out) {
    alignas(8) unsigned char local[Node::ValueBytes];
    Node* old = _unlink(local);
    if (!old) return false;
    T* v = std::launder(reinterpret_cast<T*>(local));
    if (out) *out = std::move(*v);
    v->~T();
    NodeCache::give(old);
    return true;
  }
  bool pop() { return pop(nullptr); }

  // May lag the list by the operations under way. The head's counter is read
  // first: both only grow. A pop may swing the head past a node whose push
  // has not swung the tail yet, so for that moment the tail's counter is one
  // behind: that reads as empty.
  int32_t size() const {
    const uint64_t popped = __atomic_load_n(&head.counter, __ATOMIC_ACQUIRE);
    const uint64_t pushed = __atomic_load_n(&tail.counter, __ATOMIC_ACQUIRE);
    return pushed > popped ? int32_t(pushed - popped) : 0;
  }

  // Gives the calling thread's stock of nodes of this element type back to
  // the pool (it goes back by itself when the thread ends).
  static void returnThreadNodes() { NodeCache::returnThisThread(); }

  // Fields after the interface pointer, in their order.
  volatile _TaggedPtr head;
  unsigned char _apart[64 - sizeof(_TaggedPtr)];  // the tail on a line of its own
  volatile _TaggedPtr tail;

 protected:
  static Node* _newNode() { return _resetLink(NodeCache::take()); }

  // A node keeps its link counter through its life in the pool and the
  // queues: restarting it at 0 would let a stale producer's compare-exchange
  // on a recycled node succeed.
  static Node* _resetLink(Node* n) {
    _TaggedPtr link = _loadTagged(&n->next);
    __atomic_store_n(&n->next.counter, link.counter + 1, __ATOMIC_RELAXED);
    __atomic_store_n(&n->next.pointer, static_cast<void*>(nullptr), __ATOMIC_RELEASE);
    return n;
  }

  // After a lost race (a compare-exchange that failed, an end that moved
  // while it was read, or a tail left behind by a push under way) the loser
  // waits a little, twice as long after each loss up to a bound: processors
  // that retry at once only take the line from each other, while the winner,
  // left alone, makes its next operations with the ends' lines in its own
  // cache. The bound (4096 pauses, some 120 us on a host whose pause takes
  // 30 ns) is reached only after ten losses in a row, under contention that
  // left the loser without progress anyway; a lower one lets eight
  // processors take the lines from each other again (perf_lockfree_queue).
  struct Backoff {
    uint32_t spins = kFirstSpins;
    void wait() {
      for (uint32_t i = 0; i < spins; ++i) __builtin_ia32_pause();
      if (spins < kMostSpins) spins *= 2;
    }
    static constexpr uint32_t kFirstSpins = 4;
    static constexpr uint32_t kMostSpins = 4096;
  };

  void _link(Node* node) {
    Backoff backoff;
    for (;;) {
      _TaggedPtr t = _loadTagged(&tail);
      _TaggedPtr n = _loadTagged(&static_cast<Node*>(t.pointer)->next);
      _TaggedPtr again = _loadTagged(&tail);
      if (again.pointer != t.pointer || again.counter != t.counter) {
        backoff.wait();
        continue;
      }
      if (n.pointer != nullptr) {
        // The push that linked n swings the tail itself in a moment: helping
        // at once would only have every waiting producer's exchange race it.
        backoff.wait();
        _casTagged(&tail, t, n.pointer, t.counter + 1);
        continue;
      }
      if (_casTagged(&static_cast<Node*>(t.pointer)->next, n, node, n.counter + 1)) {
        _casTagged(&tail, t, node, t.counter + 1);
        return;
      }
      backoff.wait();
    }
  }

  // Takes the first value's bytes into local and returns the old dummy (now
  // the caller's to recycle), or null when the queue is empty. A pop keeps to
  // the head's line and the nodes; the tail is read only after taking the
  // last element (see _moveTailOff).
  //
  // A head read stale (its node since popped and recycled) yields a wrong n:
  // a node of the same pool or null, since a node's first word only ever
  // holds one of those. The value copied from a wrong n is dropped when the
  // head's exchange fails; an empty queue is only reported once the head,
  // read again, shows that n was read while h was the dummy.
  Node* _unlink(void* local) {
    Backoff backoff;
    for (;;) {
      _TaggedPtr h = _loadTagged(&head);
      _TaggedPtr n = _loadTagged(&static_cast<Node*>(h.pointer)->next);
      if (n.pointer == nullptr) {
        _TaggedPtr again = _loadTagged(&head);
        if (again.pointer == h.pointer && again.counter == h.counter) return nullptr;
        backoff.wait();
        continue;
      }
      _atomicCopyWords<Node::ValueBytes>(local, static_cast<Node*>(n.pointer)->value);
      if (_casTagged(&head, h, n.pointer, h.counter + 1)) {
        _moveTailOff(static_cast<Node*>(h.pointer), static_cast<Node*>(n.pointer));
        return static_cast<Node*>(h.pointer);
      }
      backoff.wait();
    }
  }

  // The head has just gone from old to its successor first; old may be
  // recycled only once the tail no longer names it, or a producer would link
  // onto a node that has left the queue. The tail is the last node or the one
  // before it, so a successor of first means the tail is past old already.
  // Otherwise the tail may still be old (the push of first has not swung it
  // yet), and the pop swings it on that push's behalf: old's link is first
  // while old is ours.
  void _moveTailOff(Node* old, Node* first) {
    if (__atomic_load_n(&first->next.pointer, __ATOMIC_ACQUIRE) != nullptr) return;
    _TaggedPtr t = _loadTagged(&tail);
    while (t.pointer == old && !_casTagged(&tail, t, first, t.counter + 1)) {
    }
  }
};

template <typename T>
using _LockFreeQueuePtr = _LockFreeQueue<T*>;

// The queue for elements that carry a spare queue node of their own in their
// first word: an element that moves through several queues keeps a node with
// it, so steady traffic does not touch the pool.
template <typename T>
class _LockFreeQueueEx : public _LockFreeQueue<T*> {
  using Base = _LockFreeQueue<T*>;

 public:
  using Node = typename Base::Node;
  using Pool = typename Base::Pool;
  static_assert(alignof(T) >= 8, "the spare-node word is the element's first 8-byte word");

  _LockFreeQueueEx() = default;
  // Gives every remaining node and the dummy back (the elements are not
  // touched: the queue holds only their addresses).
  ~_LockFreeQueueEx() override {
    alignas(8) unsigned char local[Node::ValueBytes];
    while (Node* old = this->_unlink(local)) Base::NodeCache::give(old);
  }

  void push(T* element) {
    Node* node = static_cast<Node*>(
        reinterpret_cast<void*>(__atomic_exchange_n(_spare(element), uintptr_t(0), __ATOMIC_ACQ_REL)));
    node = node ? Base::_resetLink(node) : Base::_newNode();
    __atomic_store_n(reinterpret_cast<T**>(node->value), element, __ATOMIC_RELAXED);
    this->_link(node);
  }

  // The oldest element, or null. The old dummy goes into the element's spare
  // word; a node that was already there goes back to the pool.
  T* pop() {
    alignas(8) unsigned char local[Node::ValueBytes];
    Node* old = this->_unlink(local);
    if (!old) return nullptr;
    T* element;
    std::memcpy(&element, local, sizeof element);
    auto previous = __atomic_exchange_n(_spare(element), reinterpret_cast<uintptr_t>(old), __ATOMIC_ACQ_REL);
    if (previous) Base::NodeCache::give(reinterpret_cast<Node*>(previous));
    return element;
  }

  static volatile uintptr_t* _spare(T* element) { return reinterpret_cast<volatile uintptr_t*>(element); }
};

// How an unlocked intrusive queue finds an element's link word. Elements keep
// it in a member `link` unless the instance says otherwise.
template <typename T, typename Tag>
struct _UnLockedLink {
  static void** link(T* element) { return reinterpret_cast<void**>(&element->link); }
  static T* element(void** link) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(link) - offsetof(T, link));
  }
};

// A FIFO of elements linked through their own link words, for single-threaded
// users: no atomic operations, the user serialises.
template <typename T, typename Tag>
class _UnLockedQueueEx {
 public:
  int32_t count = 0;
  void** head = nullptr;
  void** tail = nullptr;

  void push(T* element) {
    void** l = _UnLockedLink<T, Tag>::link(element);
    *l = nullptr;
    if (tail) {
      *tail = l;
    } else {
      head = l;
    }
    tail = l;
    ++count;
  }

  T* pop() {
    if (!head) return nullptr;
    void** l = head;
    head = static_cast<void**>(*l);
    if (l == tail) tail = nullptr;
    --count;
    return _UnLockedLink<T, Tag>::element(l);
  }
};

}  // namespace QXC
