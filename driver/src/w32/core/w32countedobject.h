// The base of every Win32 object that a HANDLE can stand for: reference
// counted, linked into its process's object list, and tagged with its kind,
// which every export that takes a HANDLE compares with the kind it needs.
#pragma once

#include "kptr.h"

#include <cstdint>

namespace QXC {

// The object kinds (kind 7 is not used).
enum W32ObjectKind : int32_t {
  kW32File = 1,
  kW32FileMapping = 2,
  kW32Semaphore = 3,
  kW32Event = 4,
  kW32CriticalSection = 5,
  kW32Mutex = 6,
  kW32VirtualModule = 8,
  kW32Thread = 9,
  kW32WindowsHandle = 10,
  kW32ConditionVariable = 11,
  kW32FilePointer = 12,
};

// The links of the process's counted-object list.
struct W32ListNode {
  W32ListNode* next = nullptr;
  W32ListNode* previous = nullptr;
};

class W32CountedObject : public SmartObj, public W32ListNode {
 public:
  explicit W32CountedObject(int32_t kind) : kind(kind) {}
  virtual bool isValid() { return true; }

  int32_t kind;
};

// The subclass base of one kind.
template <int32_t N>
class _W32CountedObject : public W32CountedObject {
 public:
  static constexpr int32_t kKind = N;
  _W32CountedObject() : W32CountedObject(N) {}
};

}  // namespace QXC
