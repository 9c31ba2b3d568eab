// Closures and delegates.
//
// A closure is a small polymorphic object with one fixed interface per call
// signature; a delegate is four machine words that hold one closure in place.
// Handlers, interrupt service routines, deferred actions and the ring-0 halves
// of interface functions are all stored as delegates. No operation here takes
// a lock or blocks, so closures serve at every execution level.
#pragma once

#include "cpl/blockalloc.h"
#include "kscopeguard.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace QXC {

// The kinds are part of the order between closures: a sorted container keyed
// by closures sorts by kind first.
enum : int32_t {
  _ClosureKindDefault = 0,
  _ClosureKindMethod = 1,
  _ClosureKindConstMethod = 2,
  _ClosureKindFunction = 3,
  _ClosureKindLambda = 4,
};

template <typename Sig>
class _Closure;

// The interface, in slot order: destructor, kind, copyTo, invoke, equals, less.
template <typename R, typename... Args>
class _Closure<R(Args...)> {
 public:
  virtual ~_Closure() = default;
  virtual int32_t kind() const = 0;
  // Constructs a copy of this closure in the storage of a delegate.
  virtual void copyTo(void* storage) const = 0;
  virtual R invoke(Args... args) const = 0;
  virtual bool equals(const _Closure& other) const = 0;
  virtual bool less(const _Closure& other) const = 0;

 protected:
  _Closure() = default;
  _Closure(const _Closure&) = default;
  _Closure& operator=(const _Closure&) = default;
};

template <typename Sig>
class _DefaultClosure;

// Bound to nothing: the empty value of every handler slot.
template <typename R, typename... Args>
class _DefaultClosure<R(Args...)> final : public _Closure<R(Args...)> {
  using Base = _Closure<R(Args...)>;

 public:
  int32_t kind() const override { return _ClosureKindDefault; }
  void copyTo(void* storage) const override { new (storage) _DefaultClosure(); }
  R invoke(Args...) const override {
    if constexpr (!std::is_void_v<R>) return R();
  }
  bool equals(const Base& other) const override { return other.kind() == _ClosureKindDefault; }
  bool less(const Base& other) const override { return _ClosureKindDefault < other.kind(); }
};

// Fields shared by the two method-closure kinds, so that closures bound to
// different classes compare by the same rules: the object and the raw bytes of
// the member-function pointer (code address or virtual-slot marker, then the
// this-adjustment).
struct _MethodTarget {
  void* object;
  alignas(8) unsigned char method[16];

  uint64_t codeAddress() const {
    uint64_t v;
    std::memcpy(&v, method, 8);
    return v;
  }
  int64_t adjustment() const {
    int64_t v;
    std::memcpy(&v, method + 8, 8);
    return v;
  }
  bool sameTarget(const _MethodTarget& o) const {
    if (codeAddress() != o.codeAddress()) return false;
    if (codeAddress() != 0 && adjustment() != o.adjustment()) return false;
    return object == o.object;
  }
  bool lessTarget(const _MethodTarget& o) const {
    auto a = reinterpret_cast<uintptr_t>(object), b = reinterpret_cast<uintptr_t>(o.object);
    if (a != b) return a < b;
    return std::memcmp(method, o.method, sizeof method) < 0;
  }
};

template <typename Class, typename Sig, bool Const>
class _MethodClosureImpl;

template <typename Class, typename R, typename... Args, bool Const>
class _MethodClosureImpl<Class, R(Args...), Const> : public _Closure<R(Args...)> {
  using Base = _Closure<R(Args...)>;

 public:
  using Object = std::conditional_t<Const, const Class, Class>;
  using Method = std::conditional_t<Const, R (Class::*)(Args...) const, R (Class::*)(Args...)>;
  static_assert(sizeof(Method) == 16, "member-function pointers are two words");
  static constexpr int32_t Kind = Const ? _ClosureKindConstMethod : _ClosureKindMethod;

  _MethodClosureImpl(Object* object, Method method) {
    target_.object = const_cast<Class*>(object);
    std::memcpy(target_.method, &method, sizeof method);
  }

  int32_t kind() const override { return Kind; }
  R invoke(Args... args) const override {
    Method m;
    std::memcpy(&m, target_.method, sizeof m);
    return (static_cast<Object*>(target_.object)->*m)(std::forward<Args>(args)...);
  }
  bool equals(const Base& other) const override {
    return other.kind() == Kind && target_.sameTarget(targetOf(other));
  }
  bool less(const Base& other) const override {
    if (Kind != other.kind()) return Kind < other.kind();
    return target_.lessTarget(targetOf(other));
  }
  const _MethodTarget& target() const { return target_; }

 protected:
  // Every method closure of one signature has the same layout, whatever its
  // class: the target sits right after the interface pointer.
  static const _MethodTarget& targetOf(const Base& other) {
    return static_cast<const _MethodClosureImpl&>(other).target_;
  }

  _MethodTarget target_;
};

template <typename Class, typename Sig>
class _MethodClosure final : public _MethodClosureImpl<Class, Sig, false> {
 public:
  using _MethodClosureImpl<Class, Sig, false>::_MethodClosureImpl;
  void copyTo(void* storage) const override { new (storage) _MethodClosure(*this); }
};

template <typename Class, typename Sig>
class _ConstMethodClosure final : public _MethodClosureImpl<Class, Sig, true> {
 public:
  using _MethodClosureImpl<Class, Sig, true>::_MethodClosureImpl;
  void copyTo(void* storage) const override { new (storage) _ConstMethodClosure(*this); }
};

// Closures bound to a plain function and closures bound to a lambda both keep
// one pointer as their target and order by it (unsigned).
template <typename Sig>
class _PointerTargetClosure : public _Closure<Sig> {
  using Base = _Closure<Sig>;

 public:
  bool equals(const Base& other) const override {
    return other.kind() == this->kind() &&
           static_cast<const _PointerTargetClosure&>(other).target_ == target_;
  }
  bool less(const Base& other) const override {
    if (this->kind() != other.kind()) return this->kind() < other.kind();
    return reinterpret_cast<uintptr_t>(target_) <
           reinterpret_cast<uintptr_t>(static_cast<const _PointerTargetClosure&>(other).target_);
  }

 protected:
  explicit _PointerTargetClosure(const void* target) : target_(target) {}
  const void* target_;
};

template <typename Sig>
class _FunctionClosure;

template <typename R, typename... Args>
class _FunctionClosure<R(Args...)> final : public _PointerTargetClosure<R(Args...)> {
 public:
  using Function = R (*)(Args...);
  explicit _FunctionClosure(Function fn) : _PointerTargetClosure<R(Args...)>(reinterpret_cast<const void*>(fn)) {}

  int32_t kind() const override { return _ClosureKindFunction; }
  void copyTo(void* storage) const override { new (storage) _FunctionClosure(*this); }
  R invoke(Args... args) const override {
    return reinterpret_cast<Function>(const_cast<void*>(this->target_))(std::forward<Args>(args)...);
  }
};

// Signature of a lambda's call operator.
template <typename CallOperator>
struct _CallSignature;
template <typename L, typename R, typename... Args>
struct _CallSignature<R (L::*)(Args...) const> {
  using type = R(Args...);
};
template <typename L, typename R, typename... Args>
struct _CallSignature<R (L::*)(Args...)> {
  using type = R(Args...);
};

template <typename Lambda, typename CallOperator, typename Sig = typename _CallSignature<CallOperator>::type>
class _LambdaClosure;

// Keeps the lambda object on the heap, so that a closure's size does not
// depend on what the lambda captures. A closure built on the stack over a
// caller's lambda does not own it; its copies own their own heap copy.
template <typename Lambda, typename CallOperator, typename R, typename... Args>
class _LambdaClosure<Lambda, CallOperator, R(Args...)> final : public _PointerTargetClosure<R(Args...)> {
 public:
  explicit _LambdaClosure(const Lambda& lambda)
      : _PointerTargetClosure<R(Args...)>(&lambda), owned_(false) {}
  _LambdaClosure(const _LambdaClosure&) = delete;
  _LambdaClosure& operator=(const _LambdaClosure&) = delete;
  ~_LambdaClosure() override {
    if (owned_) {
      lambda()->~Lambda();
      _freeBlock(lambda());
    }
  }

  int32_t kind() const override { return _ClosureKindLambda; }
  // The copy gets its own heap copy of the lambda. Copy-construction rather
  // than a byte copy: a capture that holds a reference (a string, a counted
  // pointer) must take its own.
  void copyTo(void* storage) const override {
    void* block = _allocBlock(sizeof(Lambda));
    ScopeGuard freeBlock([block] { _freeBlock(block); });
    Lambda* copy = new (block) Lambda(*lambda());
    freeBlock.dismiss();
    new (storage) _LambdaClosure(copy, true);
  }
  R invoke(Args... args) const override { return (*lambda())(std::forward<Args>(args)...); }
  bool owned() const { return owned_; }

 private:
  _LambdaClosure(Lambda* copy, bool owned) : _PointerTargetClosure<R(Args...)>(copy), owned_(owned) {}
  Lambda* lambda() const { return static_cast<Lambda*>(const_cast<void*>(this->target_)); }

  bool owned_;
};

template <typename Sig>
class _Delegate;

// Four machine words holding one closure in place. Copies go through the
// held closure's copyTo; destruction is the closure's destructor in place.
template <typename R, typename... Args>
class _Delegate<R(Args...)> {
 public:
  using Closure = _Closure<R(Args...)>;

  _Delegate() { new (storage_) _DefaultClosure<R(Args...)>(); }
  _Delegate(const Closure& closure) { closure.copyTo(storage_); }
  _Delegate(const _Delegate& other) { other.closure().copyTo(storage_); }
  _Delegate(R (*fn)(Args...)) {
    if (fn) {
      _FunctionClosure<R(Args...)> c(fn);
      c.copyTo(storage_);
    } else {
      new (storage_) _DefaultClosure<R(Args...)>();
    }
  }
  template <typename Class>
  _Delegate(Class* object, R (Class::*method)(Args...)) {
    static_assert(sizeof(_MethodClosure<Class, R(Args...)>) <= sizeof storage_);
    _MethodClosure<Class, R(Args...)> c(object, method);
    c.copyTo(storage_);
  }
  template <typename Class>
  _Delegate(const Class* object, R (Class::*method)(Args...) const) {
    static_assert(sizeof(_ConstMethodClosure<Class, R(Args...)>) <= sizeof storage_);
    _ConstMethodClosure<Class, R(Args...)> c(object, method);
    c.copyTo(storage_);
  }
  template <typename Lambda,
            typename L = std::decay_t<Lambda>,
            typename = std::enable_if_t<std::is_class_v<L> && !std::is_base_of_v<Closure, L> &&
                                        !std::is_same_v<L, _Delegate>>,
            typename = decltype(&L::operator())>
  _Delegate(Lambda&& lambda) {
    static_assert(sizeof(_LambdaClosure<L, decltype(&L::operator())>) <= sizeof storage_);
    _LambdaClosure<L, decltype(&L::operator())> c(lambda);
    c.copyTo(storage_);
  }

  ~_Delegate() { closure().~Closure(); }

  _Delegate& operator=(const _Delegate& other) {
    assign(other.closure());
    return *this;
  }
  _Delegate& operator=(const Closure& closure) {
    assign(closure);
    return *this;
  }

  // Replaces the held closure. The copy is made first, into scratch storage,
  // and moved in only when it exists: a copy that fails (a lambda copy that
  // finds no memory) leaves the old closure in place rather than a destroyed
  // one. Every closure kind is position-independent, so moving its words is
  // a valid move.
  void assign(const Closure& closure) {
    if (&closure == &this->closure()) return;
    alignas(8) unsigned char scratch[sizeof storage_];
    closure.copyTo(scratch);
    this->closure().~Closure();
    std::memcpy(storage_, scratch, sizeof storage_);
  }

  R operator()(Args... args) const { return closure().invoke(std::forward<Args>(args)...); }
  const Closure& closure() const { return *std::launder(reinterpret_cast<const Closure*>(storage_)); }
  Closure& closure() { return *std::launder(reinterpret_cast<Closure*>(storage_)); }
  int32_t kind() const { return closure().kind(); }
  bool isDefault() const { return kind() == _ClosureKindDefault; }

  bool operator==(const _Delegate& other) const { return closure().equals(other.closure()); }
  bool operator!=(const _Delegate& other) const { return !closure().equals(other.closure()); }
  bool operator<(const _Delegate& other) const { return closure().less(other.closure()); }

 private:
  alignas(8) unsigned char storage_[4 * sizeof(void*)];
};

// A method closure needs exactly the four words; nothing may make a delegate
// bigger, since delegates are embedded in records of fixed layout.
static_assert(sizeof(_Delegate<void()>) == 32, "a delegate is four machine words");
static_assert(sizeof(_Delegate<int(void*, void*, int)>) == 32, "a delegate is four machine words");
static_assert(sizeof(_MethodTarget) == 24, "object pointer and two-word member-function pointer");

}  // namespace QXC
