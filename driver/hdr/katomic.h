// Atomic primitives of the driver. Every operation is one locked instruction
// (or a compare-exchange loop built on one), so they are usable at every
// execution level, interrupt level included. The compare-exchange forms take
// the expected value by pointer, always write the observed value back there
// and return true on success.
#pragma once

#include <cstdint>

namespace QXC {

// The compare-exchange of every width: the observed value goes back to
// *expected, the result says whether the exchange happened.
template <typename T>
inline bool _compareExchange(volatile T* p, T* expected, T desired) {
  T old = __sync_val_compare_and_swap(p, *expected, desired);
  bool ok = old == *expected;
  *expected = old;
  return ok;
}

// RFLAGS as the processor holds it. Only the interrupt flag matters to the
// driver, and that is virtual here (platform/machine), so these read and load
// the real register of the host thread: user mode cannot change IF anyway.
inline uint64_t _readFlags() {
  uint64_t flags;
  asm volatile("pushfq\n\tpopq %0" : "=r"(flags) : : "memory");
  return flags;
}

inline void _writeFlags(uint64_t flags) {
  asm volatile("pushq %0\n\tpopfq" : : "r"(flags) : "memory", "cc");
}

// 8-bit
inline void _atomicInc8(volatile uint8_t* p) { __sync_fetch_and_add(p, uint8_t(1)); }
inline uint8_t _atomicFetchInc8(volatile uint8_t* p) { return __sync_fetch_and_add(p, uint8_t(1)); }
inline void _atomicOr8(volatile uint8_t* p, uint8_t v) { __sync_fetch_and_or(p, v); }
inline uint8_t _atomicExchange8(volatile uint8_t* p, uint8_t v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline bool _atomicCompareExchange8(volatile uint8_t* p, uint8_t* expected, uint8_t desired) {
  return _compareExchange(p, expected, desired);
}

// 32-bit
inline void _atomicDec32(volatile int32_t* p) { __sync_fetch_and_sub(p, 1); }
inline int32_t _atomicFetchDec32(volatile int32_t* p) { return __sync_fetch_and_sub(p, 1); }
inline void _atomicAdd32(volatile int32_t* p, int32_t v) { __sync_fetch_and_add(p, v); }
inline void _atomicSub32(volatile int32_t* p, int32_t v) { __sync_fetch_and_sub(p, v); }
inline void _atomicAnd32(volatile int32_t* p, int32_t v) { __sync_fetch_and_and(p, v); }
inline void _atomicOr32(volatile int32_t* p, int32_t v) { __sync_fetch_and_or(p, v); }
inline bool _atomicCompareExchange32(volatile int32_t* p, int32_t* expected, int32_t desired) {
  return _compareExchange(p, expected, desired);
}
inline int32_t _atomicExchange32(volatile int32_t* p, int32_t v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Built as a compare-exchange loop, as the original does: the old value is
// what the caller wants, and a plain locked OR does not return it.
inline int32_t _atomicFetchOr32(volatile int32_t* p, int32_t v) {
  int32_t seen = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!_atomicCompareExchange32(p, &seen, seen | v)) {
  }
  return seen;
}

// 64-bit
inline void _atomicInc64(volatile int64_t* p) { __sync_fetch_and_add(p, int64_t(1)); }
inline void _atomicDec64(volatile int64_t* p) { __sync_fetch_and_sub(p, int64_t(1)); }
inline void _atomicAdd64(volatile int64_t* p, int64_t v) { __sync_fetch_and_add(p, v); }
inline bool _atomicCompareExchange64(volatile int64_t* p, int64_t* expected, int64_t desired) {
  return _compareExchange(p, expected, desired);
}
inline int64_t _atomicExchange64(volatile int64_t* p, int64_t v) {
  return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

// 128-bit compare-exchange (CMPXCHG16B) on a 16-byte-aligned pair, the base of
// the tagged pointers of the lock-free stacks, queues and pools. Written out
// as the instruction, so that it is inlined into every caller: the compiler
// inlines its own 16-byte form only into code built for that instruction set,
// and every other caller would pay a call for each exchange. Under
// ThreadSanitizer the compiler's form is kept, which the sanitizer sees.
#if defined(__SANITIZE_THREAD__)
#define QXC_TSAN_CAS128 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QXC_TSAN_CAS128 1
#endif
#endif

#ifdef QXC_TSAN_CAS128
__attribute__((target("cx16"))) inline bool _atomicCompareExchange128(volatile void* p,
                                                                      void* expected,
                                                                      const void* desired) {
  unsigned __int128 e, d;
  __builtin_memcpy(&e, expected, 16);
  __builtin_memcpy(&d, desired, 16);
  unsigned __int128 old =
      __sync_val_compare_and_swap(static_cast<volatile unsigned __int128*>(p), e, d);
  __builtin_memcpy(expected, &old, 16);
  return old == e;
}
#else
inline bool _atomicCompareExchange128(volatile void* p, void* expected, const void* desired) {
  uint64_t low, high, newLow, newHigh;
  __builtin_memcpy(&low, expected, 8);
  __builtin_memcpy(&high, static_cast<const char*>(expected) + 8, 8);
  __builtin_memcpy(&newLow, desired, 8);
  __builtin_memcpy(&newHigh, static_cast<const char*>(desired) + 8, 8);
  bool ok;
  __asm__ __volatile__("lock cmpxchg16b %1"
                       : "=@ccz"(ok), "+m"(*static_cast<volatile unsigned __int128*>(p)), "+a"(low), "+d"(high)
                       : "b"(newLow), "c"(newHigh)
                       : "memory");
  __builtin_memcpy(expected, &low, 8);
  __builtin_memcpy(static_cast<char*>(expected) + 8, &high, 8);
  return ok;
}
#endif
#undef QXC_TSAN_CAS128

}  // namespace QXC
