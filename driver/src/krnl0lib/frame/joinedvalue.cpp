// Joined values: both layouts of an event record and the stores into every
// copy of it.
#include "kernel/joinedvalue.h"

#include "cpl/errorreport.h"
#include "kernel/krnlobject.h"

#include <cstring>

namespace QXC {

// Registration order matters: computeLayout places the values in the order in which they were
// appended here.
JoinedValue::JoinedValue(JoinedPtr* owner) : joined(owner) { owner->values.append(this); }

// Writes value into every record that has an address, at the width size() gives for that record's
// layout. The offsets must already have been set by computeLayout. Narrower widths keep the low
// bytes, so 0x1234 stored in one byte leaves 0x34.
void JoinedValue::_store(uint64_t value) {
  for (int32_t layout = kLayout32; layout <= kLayout64; ++layout) {
    const int32_t bytes = size(layout);
    for (int32_t i = 0; i < joined->fieldCount; ++i) {
      const JoinedField& field = joined->fields[i];
      if (field.layout != layout || field.address == 0) continue;
      void* target = reinterpret_cast<void*>(uintptr_t(field.address + uint64_t(offset[layout])));
      switch (bytes) {
        case 1: *static_cast<uint8_t*>(target) = uint8_t(value); break;
        case 2: std::memcpy(target, &value, 2); break;
        case 4: {
          const uint32_t low = uint32_t(value);
          std::memcpy(target, &low, 4);
          break;
        }
        case 8: std::memcpy(target, &value, 8); break;
        // Odd widths copy the low bytes of value; beyond 8 bytes only the first 8 are written, as
        // value holds no more.
        default: std::memcpy(target, &value, size_t(bytes) < sizeof value ? size_t(bytes) : sizeof value); break;
      }
    }
  }
}

// Unlike _store, the width follows the record's layout alone and not size(): 4 bytes for a 32-bit
// record, dropping the upper half, otherwise 8.
void JoinedValue::set(uint64_t value) {
  for (int32_t i = 0; i < joined->fieldCount; ++i) {
    const JoinedField& field = joined->fields[i];
    if (field.address == 0) continue;
    const int32_t layout = field.layout == kLayout32 ? kLayout32 : kLayout64;
    void* target = reinterpret_cast<void*>(uintptr_t(field.address + uint64_t(offset[layout])));
    if (layout == kLayout32) {
      const uint32_t low = uint32_t(value);
      std::memcpy(target, &low, 4);
    } else {
      std::memcpy(target, &value, 8);
    }
  }
}

JoinedBase::~JoinedBase() { _freeBlock(fields); }

// Offsets are a running sum without padding: sizes 4, 8 and 2 give offsets 0, 4 and 12 and a total
// of 14.
void JoinedBase::computeLayout(JoinedPtr* joined) {
  // All parts are in: their list keeps exactly their number from now on.
  _Vector<JoinedValue*>& parts = joined->values;
  if (parts.capacity > parts.count) {
    auto* exact = parts.count > 0
                      ? static_cast<JoinedValue**>(_allocBlock(sizeof(JoinedValue*) * size_t(parts.count)))
                      : nullptr;
    // If the exact allocation fails, the larger list simply stays in use; an empty list gives up
    // its block altogether.
    if (exact != nullptr || parts.count == 0) {
      if (parts.count > 0) std::memcpy(exact, parts.data, sizeof(JoinedValue*) * size_t(parts.count));
      _freeBlock(parts.data);
      parts.data = exact;
      parts.capacity = parts.count;
    }
  }
  for (int32_t layout = kLayout32; layout <= kLayout64; ++layout) {
    int32_t total = 0;
    for (JoinedValue* value : joined->values) {
      value->offset[layout] = total;
      total += value->size(layout);
    }
    joined->total[layout] = total;
  }
}

bool JoinedBase::addField(uint64_t address, int32_t layout) {
  if (fieldCount == fieldCapacity) {
    // Capacity grows 0, 2, 4, 8, doubling from 2 on.
    const int32_t capacity = fieldCapacity + (fieldCapacity > 1 ? fieldCapacity : 2);
    auto* grown = static_cast<JoinedField*>(_allocBlock(size_t(capacity) * sizeof(JoinedField)));
    // The old array and its count are still intact here, so a failed call changes nothing.
    if (grown == nullptr) return false;
    if (fieldCount != 0) std::memcpy(grown, fields, size_t(fieldCount) * sizeof(JoinedField));
    _freeBlock(fields);
    fields = grown;
    fieldCapacity = capacity;
  }
  fields[fieldCount].address = address;
  fields[fieldCount].layout = layout;
  ++fieldCount;
  return true;
}

int32_t _installJoined(OwnedCallContext* context, JoinedPtr* joined, KrnlObject* signal) {
  const int32_t code = SignalSlot::install(context, signal);
  if (code != 0) return code;
  const bool took = joined->writeLock.request();
  // Removing the signal only resets the count; the array is kept for the next addField.
  if (signal == nullptr) {
    joined->fieldCount = 0;
  } else if (!joined->addField(0, _receiverLayout(signal))) {
    // The lock is given back only if this call took it, and before the signal just installed is
    // removed again.
    if (took) joined->writeLock.release();
    SignalSlot::install(context, nullptr);
    return _reportError(QXERROR_NO_MEMORY, "No memory for the receiver's record", "krnl0lib\\krnlobject", __LINE__);
  }
  if (took) joined->writeLock.release();
  return 0;
}

// Only a KrnlSignal with a 32-bit target yields the 32-bit layout; null and other object types
// count as 64-bit.
int32_t _receiverLayout(KrnlObject* signal) {
  if (signal == nullptr) return kLayout64;
  auto* receiver = dynamic_cast<KrnlSignal*>(signal);
  if (receiver != nullptr) return receiver->isTarget32Bit() ? kLayout32 : kLayout64;
  return kLayout64;
}

}  // namespace QXC
