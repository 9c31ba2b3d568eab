// Named registers of a register map, one type per register, and arrays of
// them. A map class declares its registers as members in table order:
//
//   struct Mac_PFGEN_CTRL {};
//   _Register<Mac_PFGEN_CTRL> PFGEN_CTRL{this, 0x92400, "PFGEN_CTRL"};
//   _RegisterArray<Mac_DEFAULT, 4> GLPRT_CRCERRS{this, 0x300080, "GLPRT_CRCERRS", _ArrayStride::kAtLeastEight};
//
// The layout type only makes each register a type of its own; a layout that
// declares `static constexpr uint32_t kValueSize = 8` makes a 64-bit counter
// (value size 8, accessed 8 bytes wide).
#pragma once

#include "cpl/string.h"
#include "krnl0lib/intel/registers/dumpobj.h"
#include "krnl0lib/intel/registers/registermap.h"
#include "machine/mmio.h"

#include <cstdint>
#include <type_traits>

namespace QXC {

template <typename T>
constexpr uint32_t _registerValueSize() {
  if constexpr (requires { T::kValueSize; }) {
    return T::kValueSize;
  } else {
    return 4;
  }
}

constexpr const char* kUninitializedArrayElement = "{uninitialized array element}";

template <typename T>
class _Register : public DumpObj {
 public:
  static constexpr uint32_t kValueSize = _registerValueSize<T>();
  static_assert(kValueSize == 4 || kValueSize == 8);
  using Value = std::conditional_t<kValueSize == 8, uint64_t, uint32_t>;

  // An unlinked placeholder (array elements before they are named).
  _Register() : DumpObj(nullptr, 0, kValueSize, uint32_t(-1), kUninitializedArrayElement) {}
  // A register of map, linked into its dump list.
  _Register(_RegisterMap* map, int32_t offset, const char* name)
      : DumpObj(map, offset, kValueSize, _widthFor(map), name) {
    _link();
  }
  ~_Register() override = default;

  // Makes a placeholder the linked register (map, offset, name).
  void _assign(_RegisterMap* owner, int32_t at, const _string<char>& text) {
    map = owner;
    offset = at;
    name = text;
    valueSize = kValueSize;
    accessWidth = _widthFor(owner);
    value = 0;
    address = nullptr;
    _link();
  }

  // The 32-bit word at the register's mapped address, without the access
  // object (poll conditions and interrupt handlers); a register access as the
  // platform defines one, a plain load or store on ordinary memory. It still
  // passes the node's gate: an interrupt or poll that runs after the node
  // stopped reads all ones (a device that is gone) and writes nothing,
  // instead of reaching a mapping that was released.
  uint32_t readDirect() const {
    if (map != nullptr && !map->_enterGate()) return 0xFFFFFFFFu;
    const uint32_t word = machine::readRegister32(address);
    if (map != nullptr) map->_leaveGate();
    return word;
  }
  void writeDirect(uint32_t word) const {
    if (map != nullptr && !map->_enterGate()) return;
    machine::writeRegister32(address, word);
    if (map != nullptr) map->_leaveGate();
  }
  // A register of a map without hardware has no mapped address.
  bool isMapped() const { return address != nullptr; }

  _Register* self = this;
  Value value = 0;  // the cached value
  volatile uint32_t* address = nullptr;

 private:
  static uint32_t _widthFor(const _RegisterMap* owner) {
    if (kValueSize == 8) return 8;
    return owner != nullptr ? uint32_t(owner->accessWidth()) : uint32_t(-1);
  }
  void _link() {
    self = this;
    value = 0;
    address = nullptr;
    if (map == nullptr) return;
    map->dumpList.append(this);
    const uint64_t mapped = map->accessBase();
    if (mapped != 0) address = reinterpret_cast<volatile uint32_t*>(mapped + uint64_t(int64_t(map->base) + offset));
  }
};

// How far apart the elements of an array lie.
enum class _ArrayStride {
  kAccessWidth,   // the map's access width; every element at the base when it is negative
  kEight,         // 8 bytes (64-bit counters)
  kAtLeastEight,  // the larger of 8 and the access width
};

inline int32_t _arrayStride(const _RegisterMap* map, _ArrayStride rule) {
  const int32_t width = map != nullptr ? map->accessWidth() : -1;
  switch (rule) {
    case _ArrayStride::kAccessWidth: return width < 0 ? 0 : width;
    case _ArrayStride::kEight: return 8;
    case _ArrayStride::kAtLeastEight: return width > 8 ? width : 8;
  }
  return 0;
}

template <typename T, int N>
class _RegisterArray {
 public:
  static_assert(N > 0);

  // All elements are built as placeholders first, then named NAME[i] and
  // linked in index order.
  _RegisterArray(_RegisterMap* map, int32_t base, const char* name, _ArrayStride rule) {
    const int32_t stride = _arrayStride(map, rule);
    const _string<char> arrayName(name);
    for (int i = 0; i < N; ++i) {
      _string<char> elementName(arrayName);
      elementName.append(_string<char>::format("[%d]", i));
      elements[i]._assign(map, base + i * stride, elementName);
    }
  }
  _RegisterArray(const _RegisterArray&) = delete;
  _RegisterArray& operator=(const _RegisterArray&) = delete;

  static constexpr int size() { return N; }
  _Register<T>& operator[](int i) { return elements[i]; }
  const _Register<T>& operator[](int i) const { return elements[i]; }

  _Register<T> elements[N];
};

}  // namespace QXC
