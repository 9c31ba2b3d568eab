// The system device node of the Kernel's AddDevice.
#include "root/composition.h"

#include "cpl/errorreport.h"
#include "krnl0lib/devices/systemdevicenode.h"

namespace QXC {

namespace {
constexpr const char* kSource = "krnl0lib\\kernel";
}  // namespace

int32_t _createSystemDevice(Kernel* kernel, DEVICE_OBJECT* physicalDeviceObject) {
  auto* node = new SystemDeviceNode(physicalDeviceObject);
  node->name = _string<char>("\\Device\\") + kernel->longName + "-System-Device";
  // Device control is for the system and administrators only.
  node->securityDescriptor = _string<char16_t>(u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)");
  node->removal = _Delegate<void()>([kernel] { kernel->systemDeviceNode = nullptr; });
  kernel->systemDeviceNode = node;
  int32_t code = node->create();
  if (code != 0) return _reportError(code, "SystemDeviceNode node creation failed", kSource, __LINE__);
  return 0;
}

}  // namespace QXC
