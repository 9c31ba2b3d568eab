// The growable array. Elements are stored by value, back to back. Storage
// grows to count + max(n, count) when n elements do not fit (so one insert
// into a full vector doubles it) and never shrinks.
#pragma once

#include "kcontainer.h"
#include "kscopeguard.h"

#include <cstdint>
#include <new>
#include <type_traits>

namespace QXC {

template <typename T, int Own = 0>
class _Vector {
 public:
  // Fields in their order.
  T* data;
  int32_t count;
  int32_t capacity;
  uint8_t owns;     // owning pointer vectors: delete the elements at destruction
  uint8_t reverse;  // delete from the last element to the first

  explicit _Vector(bool ownsElements = false, bool reverseDelete = false)
      : data(nullptr), count(0), capacity(0), owns(ownsElements), reverse(reverseDelete) {}
  _Vector(const _Vector& other) : _Vector() { insertRange(end(), other.begin(), other.end()); }
  _Vector& operator=(const _Vector& other) {
    if (this != &other) {
      clear();
      insertRange(end(), other.begin(), other.end());
    }
    return *this;
  }
  ~_Vector() {
    if constexpr (std::is_pointer_v<T>) {
      if (owns) {
        if (reverse) {
          for (int32_t i = count; i-- > 0;) _deleteElement(data[i]);
        } else {
          for (int32_t i = 0; i < count; ++i) _deleteElement(data[i]);
        }
      }
    }
    clear();
    _freeBlock(data);
  }

  T* begin() const { return data; }
  T* end() const { return data + count; }
  int32_t size() const { return count; }
  bool empty() const { return count == 0; }
  T& operator[](int32_t index) const { return data[index]; }

  // A negative index counts from the end. Unchecked, as an index is.
  T* at(int32_t index) const { return data + (index < 0 ? count + index : index); }

  T* insert(T* position, const T& value) { return insertN(position, 1, value); }
  T* append(const T& value) { return insertN(end(), 1, value); }

  // A value or range that lies inside this vector would move under the
  // insert; it is copied out first.
  T* insertN(T* position, int32_t n, const T& value) {
    if (_inside(&value, &value + 1) && capacity - count >= n) {
      T copy(value);
      return insertN(position, n, copy);
    }
    return _insert(position, n, [&value](int32_t) -> const T& { return value; });
  }

  T* insertRange(T* position, const T* first, const T* last) {
    int32_t n = static_cast<int32_t>(last - first);
    if (_inside(first, last) && capacity - count >= n) {
      _Vector copy;
      copy.insertRange(copy.end(), first, last);
      return insertRange(position, copy.data, copy.data + n);
    }
    return _insert(position, n, [first](int32_t i) -> const T& { return first[i]; });
  }

  T* erase(T* position) { return erase(position, position + 1); }

  // Closes the gap by assigning the tail downwards in ascending order, then
  // destroys the now unused slots at the end.
  T* erase(T* first, T* last) {
    if (first == last) return first;
    T* out = first;
    for (T* in = last; in != end(); ++in, ++out) *out = *in;
    for (T* p = out; p != end(); ++p) p->~T();
    count -= static_cast<int32_t>(last - first);
    return first;
  }

  // Releases the elements; the storage is kept.
  void clear() {
    for (int32_t i = 0; i < count; ++i) data[i].~T();
    count = 0;
  }

 private:
  bool _inside(const T* first, const T* last) const { return first < data + count && last > data; }

  // Inserts n elements given by src(0..n-1) before position. On growth the
  // source is copied out of the old storage before that storage goes; in
  // place, the source must not lie inside the vector.
  template <typename Source>
  T* _insert(T* position, int32_t n, Source src) {
    int32_t index = static_cast<int32_t>(position - data);
    if (n <= 0) return position;
    if (capacity - count < n) {
      int32_t newCapacity = count + (n > count ? n : count);
      T* fresh = static_cast<T*>(_allocBlock(sizeof(T) * static_cast<size_t>(newCapacity)));
      int32_t built = 0;
      ScopeGuard dropFresh([fresh, &built] {
        for (int32_t i = 0; i < built; ++i) fresh[i].~T();
        _freeBlock(fresh);
      });
      for (int32_t i = 0; i < index; ++i, ++built) new (fresh + built) T(data[i]);
      for (int32_t i = 0; i < n; ++i, ++built) new (fresh + built) T(src(i));
      for (int32_t i = index; i < count; ++i, ++built) new (fresh + built) T(data[i]);
      dropFresh.dismiss();
      // The new values were copied out of the old storage before it goes.
      clear();
      _freeBlock(data);
      data = fresh;
      capacity = newCapacity;
      count = built;
      return data + index;
    }
    T* oldEnd = end();
    int32_t k = count - index;
    if (k >= n) {
      for (int32_t i = 0; i < n; ++i) new (oldEnd + i) T(oldEnd[i - n]);
      for (T* p = oldEnd - n; p-- > position;) p[n] = *p;
      for (int32_t i = 0; i < n; ++i) position[i] = src(i);
    } else {
      for (int32_t i = 0; i < k; ++i) new (position + n + i) T(position[i]);
      for (int32_t i = k; i < n; ++i) new (position + i) T(src(i));
      for (int32_t i = 0; i < k; ++i) position[i] = src(i);
    }
    count += n;
    return position;
  }
};

}  // namespace QXC
