// iphlpapi.dll for kernel DLLs: the adapter list holds the real-time
// adapters open in the driver's network stack, then the application's
// Windows adapters; interface rows, the interface table and the network
// parameters are the application's, the table copied into driver memory.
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
  // row: a MIB_IF_ROW2 (1352 bytes) naming the interface, filled in.
  static QXC_W32_MS uint32_t GetIfEntry2(void* row);
  // *table receives a driver copy of the application's MIB_IF_TABLE2 (null
  // when there is none), to be given back to FreeMibTable.
  static QXC_W32_MS uint32_t GetIfTable2Ex(uint32_t level, void** table);
  // Frees a table of GetIfTable2Ex and the application's one behind it;
  // anything else is refused.
  static QXC_W32_MS void FreeMibTable(void* memory);
  static QXC_W32_MS uint32_t GetNetworkParams(void* fixedInfo, uint32_t* outBufLen);
};

}  // namespace QXC::W32
