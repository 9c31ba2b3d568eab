// The real-time claim of the hardware (see hardware.h).
#include "hw/hardware.h"

#include "cpl/errorreport.h"
#include "hw/hwcomponent.h"
#include "hw/percpu.h"
#include "hw/sysreg.h"
#include "nt/hal_vector.h"
#include "nt/registry.h"

#include <strings.h>

namespace QXC {

namespace {

constexpr const char* kSource = "krnl0lib\\hardwaresvc";
// Where the legacy PIC puts interrupt line 9.
constexpr ULONG kPicVectorOfLine9 = 0x39;
constexpr const char* kDriverName = "OrvaneDrv";

bool _isStringType(uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The driver name real time is allowed for: the value AllowedForDriverWithName
// of the module key RealTime; the driver's own name when key or value is
// missing, an empty name when the value is not a string.
_string<char> _allowedDriverName(const char* ownName) {
  RegistryKey* product = RegistryKey::fromShortcut(0);
  const _string<char> module("RealTime");
  RegistryKey* key = new RegistryKey(product, _string<char>::format("Modules\\%S", module.rep()), true);
  _string<char> allowed(ownName);
  if (key->handle(false) != nullptr) {
    RegistryValue* value = new RegistryValue(key, _string<char>("AllowedForDriverWithName"));
    value->read();
    if ((value->flags & RegistryValue::kLoaded) != 0) {
      // The data ends at its first NUL, which also picks the first string of
      // a multi-string.
      allowed = _isStringType(value->type) && value->data != nullptr
                    ? _string<char>(reinterpret_cast<const char*>(value->data))
                    : _string<char>("");
    }
    delete value;
  }
  delete key;
  return allowed;
}

}  // namespace

int32_t _claimRealTime() {
  if (HalGetInterruptVector(Internal, 0, 9, 9, nullptr, nullptr) == kPicVectorOfLine9)
    return _reportError(qxErrorCode(QXERROR_NO_REALTIME, 0xB), "Windows is not using the APIC", kSource, __LINE__);

  const int noValue = 0;
  bool allowed = _readModuleDword(_string<char>("RealTime"), _string<char>("DisableRealTime"), &noValue) == 0;
  if (allowed) {
    const char* ownName = kDriverName;
    allowed = strcasecmp(_allowedDriverName(ownName).c_str(), ownName) == 0;
  }
  if (!allowed) return _reportError(qxErrorCode(QXERROR_NO_REALTIME, 0xD), "Real-Time not allowed", kSource, __LINE__);

  // Without the machine-wide record there is no other instance to share with.
  if (_systemStatus != nullptr &&
      (__atomic_fetch_or(&_systemStatus->flags, kRealTimeClaimed, __ATOMIC_ACQ_REL) & kRealTimeClaimed) != 0)
    return _reportError(QXERROR_REALTIME_CLAIMED, "Real-Time used by another Kernel", kSource, __LINE__);
  return 0;
}

}  // namespace QXC
