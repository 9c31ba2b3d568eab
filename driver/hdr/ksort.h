// The one sort of the driver: quick steps with a median-of-three pivot while a
// range holds more than 16 elements, then a single insertion pass over the
// whole array. It recurses only on the smaller side, so its stack depth is
// logarithmic. Elements that do not come before each other keep no defined
// relative order.
#pragma once

#include <cstddef>
#include <utility>

namespace QXC {

// Ranges above this size are partitioned; the rest is left to the final
// insertion pass.
constexpr std::ptrdiff_t _sortThreshold = 16;

// Guarded insertion: an element that comes before the first moves straight
// to the front; any other shifts up past the elements it comes before.
template <typename T, typename ComesBefore>
void _insertionSort(T* first, T* last, ComesBefore comesBefore) {
  if (first == last) return;
  for (T* i = first + 1; i != last; ++i) {
    if (comesBefore(*i, *first)) {
      T v = *i;
      for (T* p = i; p != first; --p) *p = *(p - 1);
      *first = v;
    } else {
      T v = *i;
      T* p = i;
      while (comesBefore(v, *(p - 1))) {
        *p = *(p - 1);
        --p;
      }
      *p = v;
    }
  }
}

template <typename T, typename ComesBefore>
void _quickSort(T* first, T* last, ComesBefore comesBefore) {
  while (last - first > _sortThreshold) {
    T* mid = first + (last - first) / 2;
    T* hi = last - 1;
    const T* pick;
    if (comesBefore(*first, *mid)) {
      pick = comesBefore(*mid, *hi) ? mid : (comesBefore(*first, *hi) ? hi : first);
    } else {
      pick = comesBefore(*first, *hi) ? first : (comesBefore(*mid, *hi) ? hi : mid);
    }
    T pivot = *pick;
    T* i = first;
    T* j = last;
    for (;;) {
      while (comesBefore(*i, pivot)) ++i;
      --j;
      while (comesBefore(pivot, *j)) --j;
      if (!(i < j)) break;
      std::swap(*i, *j);
      ++i;
    }
    T* cut = i;
    if (cut - first < last - cut) {
      _quickSort(first, cut, comesBefore);
      first = cut;
    } else {
      _quickSort(cut, last, comesBefore);
      last = cut;
    }
  }
}

// The final pass is one guarded insertion over the whole range. A pass
// without the test for the start of the array is only safe while the order is
// consistent; with null entries (equivalent to everything) a median of two
// nulls makes a null pivot, the partition then leaves larger elements behind
// smaller ones, and an unguarded shift would run off the front of the array.
template <typename T, typename ComesBefore>
void _sort(T* first, T* last, ComesBefore comesBefore) {
  _quickSort(first, last, comesBefore);
  _insertionSort(first, last, comesBefore);
}

// Kernel objects by priority: the highest type first. A null pointer comes
// before nothing and nothing comes before it.
template <typename Object>
struct _ByPriority {
  bool operator()(const Object* a, const Object* b) const { return a && b && a->type > b->type; }
};

template <typename Object>
void _insertionSortByPriority(Object** first, Object** last) {
  _insertionSort(first, last, _ByPriority<Object>());
}

template <typename Object>
void _sortByPriority(Object** first, Object** last) {
  _sort(first, last, _ByPriority<Object>());
}

}  // namespace QXC
