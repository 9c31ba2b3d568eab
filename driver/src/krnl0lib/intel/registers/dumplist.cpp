/*
 * Appending takes constant time through the sentinel; the destructor frees the nodes but leaves
 * the registers they point to alone.
 */
#include "krnl0lib/intel/registers/dumplist.h"

#include "cpl/blockalloc.h"

namespace QXC {

_DumpList::~_DumpList() {
  Node* n = sentinel.next;
  while (n != &sentinel) {
    // Fetched first, since n is gone after the free.
    Node* next = n->next;
    _freeBlock(n);
    n = next;
  }
  sentinel.next = sentinel.previous = &sentinel;
  count = 0;
}

void _DumpList::append(DumpObj* item) {
  Node* node = static_cast<Node*>(_allocBlock(sizeof(Node)));
  node->item = item;
  node->next = &sentinel;
  node->previous = sentinel.previous;
  sentinel.previous->next = node;
  sentinel.previous = node;
  ++count;
}

}  // namespace QXC
