// Intrusive doubly linked lists over LIST_ENTRY, and the record-from-field
// helper used with them.
#pragma once

#include "nt/types.h"

// Steps back from a field's address by that field's offset: with field at offset 0x10, address
// 0x1010 gives the record at 0x1000. Nothing checks that address really points at that field.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// An empty list is a head linked to itself, so inserting and unlinking need no null checks.
inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }

inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

// Unlinks entry; true when the list is empty afterwards.
inline bool RemoveEntryList(LIST_ENTRY* entry) {
  LIST_ENTRY* next = entry->Flink;
  LIST_ENTRY* prev = entry->Blink;
  prev->Flink = next;
  next->Blink = prev;
  // Both neighbours are the same entry only when the head alone is left.
  return next == prev;
}

// On an empty list this returns head itself, so callers test IsListEmpty first.
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  LIST_ENTRY* entry = head->Flink;
  RemoveEntryList(entry);
  return entry;
}

inline LIST_ENTRY* RemoveTailList(LIST_ENTRY* head) {
  LIST_ENTRY* entry = head->Blink;
  RemoveEntryList(entry);
  return entry;
}

inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* last = head->Blink;
  entry->Flink = head;
  entry->Blink = last;
  last->Flink = entry;
  head->Blink = entry;
}

inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

inline void PushEntryList(SINGLE_LIST_ENTRY* head, SINGLE_LIST_ENTRY* entry) {
  entry->Next = head->Next;
  head->Next = entry;
}

// Returns null on an empty list and leaves head as it was.
inline SINGLE_LIST_ENTRY* PopEntryList(SINGLE_LIST_ENTRY* head) {
  SINGLE_LIST_ENTRY* first = head->Next;
  if (first != nullptr) head->Next = first->Next;
  return first;
}
