#include "krnl0lib/frame/exportregistry.h"

namespace QXC {

namespace {
// Set and cleared while the Kernel creates and deletes its services.
ExportRegistry* installedRegistry = nullptr;
}  // namespace

void _installExportRegistry(ExportRegistry* registry) { installedRegistry = registry; }

void _removeExportRegistry(ExportRegistry* registry) {
  if (installedRegistry == registry) installedRegistry = nullptr;
}

void _registerExport(uint16_t ordinal, const char* name, int32_t argumentCount, const void* function) {
  if (ExportRegistry* registry = installedRegistry) registry->registerExport(ordinal, name, argumentCount, function);
}

}  // namespace QXC
