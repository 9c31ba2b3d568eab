// The list of AddDevice handlers: the Kernel and the services register into it
// while the driver comes up, and the driver's AddDevice routine asks them.
#include "kksyslib/sysentry.h"

#include <new>

namespace QXC {

AddDeviceHandler* _addDeviceHandlers = nullptr;

AddDeviceHandler* _registerAddDeviceHandler(AddDeviceHandler* record,
                                            const _Delegate<bool(const _string<char>&)>& matcher,
                                            const _Delegate<int32_t(const _string<char>&, DEVICE_OBJECT*)>& adder) {
  new (&record->matcher) _Delegate<bool(const _string<char>&)>(matcher);
  new (&record->adder) _Delegate<int32_t(const _string<char>&, DEVICE_OBJECT*)>(adder);
  record->next = _addDeviceHandlers;
  _addDeviceHandlers = record;
  return record;
}

}  // namespace QXC
