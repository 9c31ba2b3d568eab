// The items the container tests keep: adapters known by an id, and the ids
// of a list in its order.
#pragma once

#include "kernel/krnlcontainer.h"

#include <vector>

namespace QXC {

struct Adapter {
  int id;
};
using Container = _KrnlContainer<Adapter, _OldList<Adapter*, _Allocator<Adapter*>>>;

inline std::vector<int> ids(const Container::List* list) {
  std::vector<int> out;
  for (Adapter* a : *list) out.push_back(a->id);
  return out;
}

}  // namespace QXC
