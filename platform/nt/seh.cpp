#include "nt/seh.h"

void ExRaiseStatus(NTSTATUS status) {
  throw nt::RaisedStatus{status, reinterpret_cast<ULONG_PTR>(__builtin_return_address(0))};
}
