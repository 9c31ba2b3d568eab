// Joined values: an event record that the driver writes for a receiver
// exists in a 32-bit layout (0) and a 64-bit layout (1). The record is a list
// of parts in record order, packed without padding in each layout; every
// part writes itself into each copy of the record in that copy's layout.
#pragma once

#include "cpl/blockalloc.h"
#include "kvector.h"
#include "klock.h"

#include <cstdint>

namespace QXC {

class JoinedPtr;
class KrnlObject;
class OwnedCallContext;

constexpr int32_t kLayout32 = 0;
constexpr int32_t kLayout64 = 1;

// One copy of a record: where it lies and in which layout.
#pragma pack(push, 1)
struct JoinedField {
  uint64_t address;
  int32_t layout;
};
#pragma pack(pop)
static_assert(sizeof(JoinedField) == 12);

// One part of a record. It enters its record's part list at construction.
class JoinedValue {
 public:
  explicit JoinedValue(JoinedPtr* joined);
  virtual ~JoinedValue() = default;
  JoinedValue(const JoinedValue&) = delete;
  JoinedValue& operator=(const JoinedValue&) = delete;

  // Bytes the part takes in layout.
  virtual int32_t size(int32_t layout) const = 0;
  // Writes a pointer-sized value into every copy: the low 32 bits into a
  // 32-bit copy, all 64 into a 64-bit copy, each at this part's offset.
  void set(uint64_t value);
  // Stores the low size(layout) bytes of value into every copy of layout.
  void _store(uint64_t value);

  JoinedPtr* joined;
  int32_t offset[2] = {0, 0};
};

class JoinedBase {
 public:
  JoinedBase() = default;
  virtual ~JoinedBase();
  JoinedBase(const JoinedBase&) = delete;
  JoinedBase& operator=(const JoinedBase&) = delete;

  // Gives every part its offset in both layouts (the running sum of the
  // sizes before it) and stores both record sizes.
  static void computeLayout(JoinedPtr* joined);

  // Adds one copy; false when no memory was left for it.
  bool addField(uint64_t address, int32_t layout);

  JoinedField* fields = nullptr;
  int32_t fieldCount = 0;
  int32_t fieldCapacity = 0;
};

class JoinedPtr : public JoinedBase {
 public:
  _Vector<JoinedValue*> values;
  int32_t total[2] = {0, 0};
  // Serialises the writers of a receiver's record: a write points the joined
  // fields at that record for its duration.
  SpinLock writeLock;
};

template <typename T>
class _JoinedPtr : public JoinedPtr {};

// Pointer-sized in the receiver's layout.
struct ptr {
  uint64_t value;
};

template <typename T>
class _JoinedValue final : public JoinedValue {
 public:
  using JoinedValue::JoinedValue;
  int32_t size(int32_t) const override { return 4; }
  T write(T value) {
    _store(uint64_t(uint32_t(value)));
    return value;
  }
};

template <>
class _JoinedValue<ptr> final : public JoinedValue {
 public:
  using JoinedValue::JoinedValue;
  int32_t size(int32_t layout) const override { return layout == kLayout32 ? 4 : 8; }
  uint64_t write(uint64_t value) {
    _store(value);
    return value;
  }
};

// The layout in which signal receives its records: 0 for a receiver in a
// 32-bit process, 1 otherwise.
int32_t _receiverLayout(KrnlObject* signal);

// SignalSlot::install for a slot whose records are joined: an installed
// receiver adds its copy (address 0, its layout); uninstalling drops them.
int32_t _installJoined(OwnedCallContext* context, JoinedPtr* joined, KrnlObject* signal);

// Writes one record at out in the layout of the slot's receiver: the joined
// fields point at out while fill writes the parts, and at nothing after. A
// slot without a joined copy (a signal given without install) writes in
// layout.
template <typename Fill>
void _writeJoined(JoinedPtr* joined, void* out, int32_t layout, Fill fill) {
  const bool took = joined->writeLock.request();
  JoinedField single{0, layout};
  JoinedField* kept = joined->fields;
  const int32_t keptCount = joined->fieldCount;
  if (keptCount == 0) {
    joined->fields = &single;
    joined->fieldCount = 1;
  }
  for (int32_t i = 0; i < joined->fieldCount; ++i) joined->fields[i].address = uint64_t(uintptr_t(out));
  fill();
  for (int32_t i = 0; i < joined->fieldCount; ++i) joined->fields[i].address = 0;
  joined->fields = kept;
  joined->fieldCount = keptCount;
  if (took) joined->writeLock.release();
}

}  // namespace QXC
