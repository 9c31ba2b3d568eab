// iphlpapi.dll for kernel DLLs: the adapter list holds the real-time
// adapters open in the driver's network stack, then the application's
// Windows adapters.
#pragma once

#include "w32/core/w32exports.h"

#include <cstdint>

namespace QXC::W32 {

class ApiIphlpApi : public ExportProvider {
 public:
  static constexpr FixedText kLibrary{"iphlpapi.dll"};
  const char* dllName() const override { return kLibrary.text; }
  void registerExports() override;

  static QXC_W32_MS uint32_t GetAdaptersInfo(void* adapterInfo, uint32_t* sizePointer);
  static QXC_W32_MS uint32_t GetAdaptersAddresses(uint32_t family, uint32_t flags, void* reserved,
                                                  void* adapterAddresses, uint32_t* sizePointer);
};

}  // namespace QXC::W32
