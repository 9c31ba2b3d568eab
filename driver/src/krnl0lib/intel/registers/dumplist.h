// The list of a register map's named registers, in construction order: the
// place a register dump by name walks.
#pragma once

#include <cstdint>

namespace QXC {

class DumpObj;

// Circular doubly linked list with an embedded sentinel; one node per
// register, allocated when the register is linked and freed with the list.
class _DumpList {
 public:
  struct Node {
    Node* next;
    Node* previous;
    DumpObj* item;
  };

  _DumpList() { sentinel.next = sentinel.previous = &sentinel; }
  ~_DumpList();
  _DumpList(const _DumpList&) = delete;
  _DumpList& operator=(const _DumpList&) = delete;

  // Inserts a node before the sentinel (at the end).
  void append(DumpObj* item);

  // Walks the registers in list order; the visitor answers false to stop.
  template <typename Visitor>
  void forEach(Visitor&& visit) const {
    for (const Node* n = sentinel.next; n != &sentinel; n = n->next) {
      if (!visit(n->item)) return;
    }
  }

  // The sentinel's item is never used.
  Node sentinel{nullptr, nullptr, nullptr};
  uint32_t count = 0;
};

}  // namespace QXC
