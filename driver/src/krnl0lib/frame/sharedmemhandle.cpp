// The lookup of a shared-memory handle (see sharedmemhandle.h).
#include "krnl0lib/frame/sharedmemhandle.h"

namespace QXC {

_Held<KrnlSharedMem> _sharedMemOf(int32_t handle) {
  if (_handleSvc() == nullptr || handle == 0) return {};
  _HandleRef held = _referenceHandle(handle);
  // A pipe shares the type code: only the class tells them apart.
  auto* object = dynamic_cast<KrnlSharedMem*>(held.get());
  if (object == nullptr || object->type != kTypeSharedMem) return {};
  return _Held<KrnlSharedMem>(static_cast<_HandleRef&&>(held), object);
}

}  // namespace QXC
