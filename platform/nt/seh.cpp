#include "nt/seh.h"

void ExRaiseStatus(NTSTATUS status) {
  throw nt::RaisedStatus{status};
}
