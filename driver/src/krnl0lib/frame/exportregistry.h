// The ordinal registry of the driver's API as every library sees it: a module
// enters its QX_ functions through _registerExport, and the kernel-DLL service
// (a higher library) takes the records once it exists. The service installs
// itself here when it is created and removes itself when it goes, so the
// layers below it never name it.
#pragma once

#include "krnl0lib/frame/kernel.h"

#include <cstdint>

namespace QXC {

class ExportRegistry {
 public:
  // Enters one API function (ordinal, name, parameter count, address).
  virtual void registerExport(uint16_t ordinal, const char* name, int32_t argumentCount,
                              const void* function) = 0;

 protected:
  ~ExportRegistry() = default;
};

// Installs the registry (null removes it); removing succeeds only for the
// registry that is installed.
void _installExportRegistry(ExportRegistry* registry);
void _removeExportRegistry(ExportRegistry* registry);

// registerExport of the installed registry; nothing when there is none.
void _registerExport(uint16_t ordinal, const char* name, int32_t argumentCount, const void* function);

template <typename... P>
constexpr int32_t _apiParameterCount(int (*)(P...)) {
  return int32_t(sizeof...(P));
}

// Enters one API function of a module: its dispatch entry under code and,
// with an ordinal, its registry record with the function's parameter count.
template <typename... P>
void _registerApiFunction(int32_t code, uint16_t ordinal, const char* name, int (*function)(P...)) {
  _registerDispatchEntry(code, function);
  if (ordinal != 0) _registerExport(ordinal, name, int32_t(sizeof...(P)), reinterpret_cast<const void*>(function));
}

}  // namespace QXC
