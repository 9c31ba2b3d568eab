// Kernel containers: pointer lists that real-time code walks without a lock
// while Windows threads and real-time tasks change them.
//
// A writer never touches the published list: it copies it into the other of
// the two lists, changes the copy and publishes that. A reader takes
// `current` once and walks that list, which stays unchanged until the
// next-but-one change. Writers are serialised by a strategy that follows the
// real-time mode: a Windows mutex while real time is off, the task handlers
// of a real-time strategy while it is on.
#pragma once

#include "cpl/blockalloc.h"
#include "kclosure.h"
#include "kernel/krnlobject.h"
#include "kernel/sharedtaskhandler.h"
#include "hw/sysbasics.h"
#include "klist.h"

#include <cstdint>
#include <new>

namespace QXC {

template <typename T>
class _KrnlContainerBase {
 public:
  virtual ~_KrnlContainerBase() = default;
  virtual int32_t add(T* object) = 0;
  virtual int32_t remove(T* object) = 0;
};

// What serialises the writers while real time is on: tasks queue on the task
// mutex, Windows threads on the Windows mutex and then have the handler task
// make their change.
class _KrnlContainerStrategy {
 public:
  static void* operator new(size_t size) { return _allocBlock(size); }
  static void operator delete(void* strategy) { _freeBlock(strategy); }

  TaskMutex taskMutex;
  Mutex winMutex;
};

// The task handler that carries out one kind of change while real time is
// on: a task makes the change itself under the strategy's task mutex, a
// Windows thread through the handler task. Either way the caller returns
// after the list has been published.
template <typename Container, typename T>
class _TaskHandler2 : public SharedTaskHandler {
 public:
  using Operation = void (*)(Container*, T*);
  static constexpr int32_t kStackSize = 0x10000;
  static constexpr int32_t kPriority = 1;

  _TaskHandler2(_KrnlContainerStrategy* strategy, Operation operation)
      : SharedTaskHandler(SharedTaskHandler::Operation([operation](void* container, void* object) {
                            operation(static_cast<Container*>(container), static_cast<T*>(object));
                          }),
                          &strategy->taskMutex, &strategy->winMutex, kPriority, kStackSize),
        strategy(strategy) {}

  void call(Container* container, T* object) { SharedTaskHandler::call(container, object); }

  _KrnlContainerStrategy* strategy;
};

template <typename T, typename List>
class _KrnlContainer;

template <typename T, typename Alloc>
class _KrnlContainer<T, _OldList<T*, Alloc>> : public _KrnlContainerBase<T> {
 public:
  using List = _OldList<T*, Alloc>;
  using Operation = void (*)(_KrnlContainer*, T*);
  using Handler = _TaskHandler2<_KrnlContainer, T>;

  _KrnlContainer() : current(&listA) {}
  ~_KrnlContainer() override = default;
  _KrnlContainer(const _KrnlContainer&) = delete;
  _KrnlContainer& operator=(const _KrnlContainer&) = delete;

  int32_t add(T* object) override {
    addOperation(this, object);
    return 0;
  }
  int32_t remove(T* object) override {
    removeOperation(this, object);
    return 0;
  }

  // The list readers walk; take it once per walk.
  const List* published() const { return __atomic_load_n(&current, __ATOMIC_ACQUIRE); }

  static void _addCopy(_KrnlContainer* container, T* object) {
    List* spare = container->_spare();
    spare->append(object);
    container->_publish(spare);
  }

  static void _removeCopy(_KrnlContainer* container, T* object) {
    List* spare = container->_spare();
    for (auto it = spare->begin(); it != spare->end();) {
      it = *it == object ? spare->erase(it) : ++it;
    }
    container->_publish(spare);
  }

  // The strategy switch of the container type, registered once as a
  // real-time mode listener.
  static void _onRealTimeMode(bool realTime, bool alive) {
    if (!alive) {
      _freeWinMutex();
      _freeRealTimeStrategy();
      addOperation = nullptr;
      removeOperation = nullptr;
      listening = false;
      return;
    }
    if (listening && realTime == mode) return;
    if (realTime) {
      _freeRealTimeStrategy();
      strategy = new _KrnlContainerStrategy();
      addHandler = new Handler(strategy, &_addCopy);
      removeHandler = new Handler(strategy, &_removeCopy);
      addOperation = [](_KrnlContainer* container, T* object) { addHandler->call(container, object); };
      removeOperation = [](_KrnlContainer* container, T* object) { removeHandler->call(container, object); };
      _freeWinMutex();
    } else {
      _freeWinMutex();
      winMutex = new (_allocBlock(sizeof(Mutex))) Mutex();
      addOperation = [](_KrnlContainer* container, T* object) { _underWinMutex(&_addCopy, container, object); };
      removeOperation = [](_KrnlContainer* container, T* object) {
        _underWinMutex(&_removeCopy, container, object);
      };
      _freeRealTimeStrategy();
    }
    if (!listening) {
      _addRealTimeModeListener(_Delegate<void(bool, bool)>(&_onRealTimeMode));
      listening = true;
    }
    mode = realTime;
  }

  // Fields in their order.
  List* current;
  List listA;
  List listB;

  // State of the container type.
  static inline Operation addOperation = nullptr;
  static inline Operation removeOperation = nullptr;
  static inline Mutex* winMutex = nullptr;
  static inline _KrnlContainerStrategy* strategy = nullptr;
  static inline Handler* addHandler = nullptr;
  static inline Handler* removeHandler = nullptr;
  static inline bool listening = false;
  static inline bool mode = false;

 private:
  // The list that is not published, made an exact copy of the one that is.
  List* _spare() {
    List* spare = current == &listA ? &listB : &listA;
    *spare = *current;
    return spare;
  }
  void _publish(List* list) { __atomic_store_n(&current, list, __ATOMIC_RELEASE); }

  // Mutex::request refuses task context (and says so); the change goes on,
  // and only a request that took the mutex releases it.
  static void _underWinMutex(Operation change, _KrnlContainer* container, T* object) {
    Mutex* mutex = winMutex;
    bool held = Mutex::request(mutex, 0);
    change(container, object);
    if (held) mutex->release();
  }

  static void _freeWinMutex() {
    if (winMutex == nullptr) return;
    winMutex->release();
    winMutex->~Mutex();
    _freeBlock(winMutex);
    winMutex = nullptr;
  }
  static void _freeRealTimeStrategy() {
    delete addHandler;
    delete removeHandler;
    delete strategy;
    addHandler = nullptr;
    removeHandler = nullptr;
    strategy = nullptr;
  }
};

}  // namespace QXC
